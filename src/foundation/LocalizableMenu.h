// What the localiser needs of a menu, so that menus of any toolkit can be
// localised by the foundation. The user-interface layer implements these on
// its own menu classes; the objects stay owned by that layer.
//
// No locks: menus are touched on the user-interface thread only.
#pragma once

#include <string>
#include <vector>

namespace korimo {

class LocalizableMenu;

class LocalizableMenuItem {
 public:
  virtual ~LocalizableMenuItem() = default;

  virtual std::string title() const = 0;
  virtual void setTitle(const std::string& title) = 0;
  // The menu this item opens, or null. Owned by the item's menu tree.
  virtual LocalizableMenu* submenu() const = 0;
  // True when the item's action goes to the application delegate and the
  // delegate validates menu items.
  virtual bool isTargetApplicationDelegate() const = 0;
  // Lets the application delegate validate (enable, check) the item.
  virtual void validate() = 0;
};

class LocalizableMenu {
 public:
  virtual ~LocalizableMenu() = default;

  virtual std::string title() const = 0;
  virtual void setTitle(const std::string& title) = 0;
  // The items in display order. Owned by the menu.
  virtual std::vector<LocalizableMenuItem*> items() const = 0;
};

}  // namespace korimo

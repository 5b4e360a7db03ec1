// The foundation's LocalizableMenu / LocalizableMenuItem on Qt menus, so the
// Localizer can retitle a QMenu tree. Titles cross as plain text: "&" in a
// title shows as itself (doubled for Qt), and a Qt mnemonic marker is
// dropped when a title is read.
//
// The wrappers do not own the Qt objects; a menu wrapper owns the wrappers of
// its items (made on demand, kept until it goes), and an item wrapper owns
// the wrapper of its submenu. The Qt menus must outlive the wrappers.
//
// No locks: user-interface thread only.
#pragma once

#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/LocalizableMenu.h"

class QAction;
class QMenu;

namespace korimo {

// Marks an action whose handler is the application delegate: set the
// dynamic property of this name to true.
inline constexpr const char* delegateTargetProperty = "korimoDelegateTarget";

// Enables / checks one action the way the application delegate validates it.
using MenuValidator = std::function<void(QAction*)>;

// Qt text with mnemonic markers → plain text, and back.
std::string plainMenuText(const QString& qtText);
QString qtMenuText(const std::string& plain);

class QtLocalizableMenu;

class QtLocalizableMenuItem final : public LocalizableMenuItem {
 public:
  QtLocalizableMenuItem(QAction* action, MenuValidator validator);
  ~QtLocalizableMenuItem() override;

  std::string title() const override;
  void setTitle(const std::string& title) override;
  LocalizableMenu* submenu() const override;
  bool isTargetApplicationDelegate() const override;
  void validate() override;

 private:
  QPointer<QAction> action_;
  MenuValidator validator_;
  mutable std::unique_ptr<QtLocalizableMenu> submenu_;
};

class QtLocalizableMenu final : public LocalizableMenu {
 public:
  QtLocalizableMenu(QMenu* menu, MenuValidator validator);
  ~QtLocalizableMenu() override;

  std::string title() const override;
  void setTitle(const std::string& title) override;
  std::vector<LocalizableMenuItem*> items() const override;

 private:
  QPointer<QMenu> menu_;
  MenuValidator validator_;
  mutable std::map<QAction*, std::unique_ptr<QtLocalizableMenuItem>> items_;
};

}  // namespace korimo

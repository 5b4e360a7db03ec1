// One saved connection entry ("MountFSClassName", "MountFSOptions",
// "MountFSLabel", ...) as a list item of the connections window and the
// status menu: its title, icon, class, options and whether it is mounted.
// Two items are equal when they name the same connection class and their
// options denote the same connection by that class's judgement; labels do
// not count.
//
// Immutable; the mount state and the icon are read at each call. Safe to
// copy between threads; icon() makes a QPixmap and belongs on the GUI thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <QPixmap>
#include <nlohmann/json.hpp>

namespace korimo {

class ConnectionClass;

class AvailableRootItem {
 public:
  explicit AvailableRootItem(nlohmann::json itemDictionary);

  const nlohmann::json& itemDictionary() const { return itemDictionary_; }
  // The label when the entry has one as text (possibly empty), else the
  // class name.
  std::string description() const;
  // The class's icon; a null pixmap without a class or a readable file.
  QPixmap icon() const;
  // "MountFSClassName" when it is text, else "".
  std::string connectionClassName() const;
  // "MountFSOptions"; none when missing or null.
  std::optional<nlohmann::json> options() const;
  // True when the class is known, there are options and the connection is
  // not mounted.
  bool disabled() const;
  // Consistent with isEqual: equal items hash alike.
  std::size_t hash() const;
  bool isEqual(const AvailableRootItem& other) const;
  bool operator==(const AvailableRootItem& other) const { return isEqual(other); }

 private:
  const ConnectionClass* connectionClass() const;

  nlohmann::json itemDictionary_;
};

}  // namespace korimo

#include "windows/AvailableRootItem.h"

#include <functional>
#include <utility>

#include <QString>

#include "engine/ConnectionClass.h"
#include "foundation/Constants.h"

namespace korimo {

AvailableRootItem::AvailableRootItem(nlohmann::json itemDictionary)
    : itemDictionary_(itemDictionary.is_object() ? std::move(itemDictionary) : nlohmann::json::object()) {}

std::string AvailableRootItem::connectionClassName() const {
  auto it = itemDictionary_.find(mountClassNameKey);
  return it != itemDictionary_.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string AvailableRootItem::description() const {
  auto it = itemDictionary_.find(mountLabelKey);
  if (it != itemDictionary_.end() && it->is_string()) return it->get<std::string>();
  return connectionClassName();
}

std::optional<nlohmann::json> AvailableRootItem::options() const {
  auto it = itemDictionary_.find(mountOptionsKey);
  if (it == itemDictionary_.end() || it->is_null()) return std::nullopt;
  return *it;
}

const ConnectionClass* AvailableRootItem::connectionClass() const {
  const std::string name = connectionClassName();
  return name.empty() ? nullptr : connectionClassNamed(name);
}

QPixmap AvailableRootItem::icon() const {
  const ConnectionClass* cls = connectionClass();
  if (!cls) return {};
  QPixmap pixmap;
  if (!pixmap.load(QString::fromStdString(cls->iconPath()))) return {};
  return pixmap;
}

bool AvailableRootItem::disabled() const {
  const ConnectionClass* cls = connectionClass();
  auto opts = options();
  if (!cls || !opts) return false;
  return !cls->isMounted(*opts);
}

std::size_t AvailableRootItem::hash() const {
  // Equality looks at the class and at the options only as the class judges
  // them, so only the class name can go into the hash.
  return std::hash<std::string>{}(connectionClassName());
}

bool AvailableRootItem::isEqual(const AvailableRootItem& other) const {
  if (this == &other) return true;
  if (connectionClassName() != other.connectionClassName()) return false;
  auto mine = options();
  auto theirs = other.options();
  // Without options nothing says which connection an entry is; only the
  // very same entry is the same item.
  if (!mine || !theirs) return !mine && !theirs && itemDictionary_ == other.itemDictionary_;
  if (const ConnectionClass* cls = connectionClass()) return cls->optionsEqual(*mine, *theirs);
  return *mine == *theirs;
}

}  // namespace korimo

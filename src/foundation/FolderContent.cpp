/*
 * Keeps a listing as a linked list for the order plus a hash index of iterators into it for lookup
 * by name. List iterators survive insertion and removal of other elements, so the index stays
 * valid as long as both containers change together.
 */
#include "foundation/FolderContent.h"

namespace korimo {

folderContent::folderContent(FolderEntries content) {
  // Pairs [a:1, b:2, a:3] end up as a:3, b:2, and a later null pointer drops an earlier entry of
  // that name.
  for (auto& [name, attributes] : content) _store(name, std::move(attributes));
}

void folderContent::_store(const std::string& name, std::shared_ptr<fileAttributes> attributes) {
  if (!attributes) {
    _remove(name);
    return;
  }
  auto found = index_.find(name);
  if (found != index_.end()) {
    found->second->second = std::move(attributes);
    return;
  }
  order_.emplace_back(name, std::move(attributes));
  index_.emplace(name, std::prev(order_.end()));
}

void folderContent::_remove(const std::string& name) {
  auto found = index_.find(name);
  if (found == index_.end()) return;
  // The list node goes first, because its iterator is read from the index entry erased next.
  order_.erase(found->second);
  index_.erase(found);
}

void folderContent::setEntry(const std::string& name, std::shared_ptr<fileAttributes> attributes) {
  synchronizedOn(*this, [&] { _store(name, std::move(attributes)); });
}

void folderContent::removeEntry(const std::string& name) {
  synchronizedOn(*this, [&] { _remove(name); });
}

std::shared_ptr<fileAttributes> folderContent::entry(const std::string& name) {
  return synchronizedOn(*this, [&]() -> std::shared_ptr<fileAttributes> {
    auto found = index_.find(name);
    if (found == index_.end()) return nullptr;
    return found->second->second;
  });
}

std::vector<std::string> folderContent::names() {
  return synchronizedOn(*this, [&] {
    std::vector<std::string> result;
    result.reserve(order_.size());
    for (const auto& item : order_) result.push_back(item.first);
    return result;
  });
}

std::size_t folderContent::count() {
  return synchronizedOn(*this, [&] { return order_.size(); });
}

FolderEntries folderContent::content() {
  // Copies names and pointers only; the attribute objects stay shared with the listing.
  return synchronizedOn(*this, [&] { return FolderEntries(order_.begin(), order_.end()); });
}

}  // namespace korimo

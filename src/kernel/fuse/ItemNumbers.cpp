#include "kernel/fuse/ItemNumbers.h"

#include <mutex>
#include <string_view>

#include "foundation/Unicode.h"

namespace korimo::platform {

namespace {

// The names of a volume path, in order ("/" has none).
std::vector<std::string_view> componentsOf(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// The key of a path or name: its decomposed form (as the volume looks items
// up), or the bytes as given when they are not UTF-8.
std::string keyOf(const std::string& text) {
  auto normal = unicode::decomposed(text);
  return normal ? std::move(*normal) : text;
}

}  // namespace

ItemNumbers::ItemNumbers() { root_.number = rootNumber; }

ItemNumbers::~ItemNumbers() = default;

void ItemNumbers::touch(Node& node) { node.used = ++clock_; }

std::uint64_t ItemNumbers::begin() {
  std::lock_guard lock(mu_);
  return ++clock_;
}

ItemNumbers::Node* ItemNumbers::find(const std::string& path) {
  Node* node = &root_;
  for (std::string_view part : componentsOf(path)) {
    auto it = node->children.find(std::string(part));
    if (it == node->children.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

ItemNumbers::Node* ItemNumbers::findOrMake(const std::string& path) {
  Node* node = &root_;
  for (std::string_view part : componentsOf(path)) {
    auto& child = node->children[std::string(part)];
    if (!child) {
      child = std::make_unique<Node>();
      child->number = nextNumber_++;
    }
    node = child.get();
  }
  return node;
}

std::unique_ptr<ItemNumbers::Node> ItemNumbers::detach(const std::string& path) {
  std::vector<std::string_view> parts = componentsOf(path);
  if (parts.empty()) return nullptr;  // the root stays
  Node* parent = &root_;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = parent->children.find(std::string(parts[i]));
    if (it == parent->children.end()) return nullptr;
    parent = it->second.get();
  }
  auto it = parent->children.find(std::string(parts.back()));
  if (it == parent->children.end()) return nullptr;
  std::unique_ptr<Node> node = std::move(it->second);
  parent->children.erase(it);
  return node;
}

std::uint64_t ItemNumbers::numberOf(const std::string& path) { return lookUp(path).number; }

ItemNumbers::Lookup ItemNumbers::lookUp(const std::string& path) {
  const std::string key = keyOf(path);
  std::lock_guard lock(mu_);
  const std::uint64_t before = nextNumber_;
  Node* node = findOrMake(key);
  touch(*node);
  return Lookup{node->number, node->used, node->number >= before};
}

void ItemNumbers::moved(const std::string& fromPath, const std::string& toPath) {
  const std::string from = keyOf(fromPath);
  const std::string to = keyOf(toPath);
  if (from == to) return;
  std::lock_guard lock(mu_);
  std::unique_ptr<Node> item = detach(from);
  (void)detach(to);
  if (!item) return;  // never numbered: it gets one at its next lookup
  std::vector<std::string_view> parts = componentsOf(to);
  if (parts.empty()) return;
  const std::string name(parts.back());
  const std::size_t cut = to.size() - name.size();
  Node* parent = findOrMake(to.substr(0, cut));
  touch(*item);
  parent->children[name] = std::move(item);
}

void ItemNumbers::removed(const std::string& path) {
  const std::string key = keyOf(path);
  std::lock_guard lock(mu_);
  (void)detach(key);
}

void ItemNumbers::notFound(const std::string& path, const Lookup& lookup) {
  // A number the item had before this lookup stays: the item may have been
  // renamed while it was looked up, and the rename takes the number along.
  if (!lookup.given) return;
  const std::string key = keyOf(path);
  std::lock_guard lock(mu_);
  Node* node = find(key);
  if (node == nullptr || node == &root_ || node->number != lookup.number || node->used != lookup.stamp) return;
  (void)detach(key);
}

std::vector<std::uint64_t> ItemNumbers::listed(const std::string& folder, const std::vector<std::string>& names,
                                               std::uint64_t mark, bool (*keep)(const std::string& name)) {
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (const std::string& name : names) keys.push_back(keyOf(name));
  const std::string folderKey = keyOf(folder);
  std::lock_guard lock(mu_);
  Node* parent = findOrMake(folderKey);
  touch(*parent);
  std::unordered_map<std::string, bool> shown;
  shown.reserve(keys.size());
  std::vector<std::uint64_t> numbers;
  numbers.reserve(keys.size());
  for (const std::string& name : keys) {
    shown.emplace(name, true);
    auto& child = parent->children[name];
    if (!child) {
      child = std::make_unique<Node>();
      child->number = nextNumber_++;
    }
    touch(*child);
    numbers.push_back(child->number);
  }
  for (auto it = parent->children.begin(); it != parent->children.end();) {
    const bool gone = !shown.count(it->first) && it->second->used <= mark && !(keep && keep(it->first));
    it = gone ? parent->children.erase(it) : std::next(it);
  }
  return numbers;
}

std::size_t ItemNumbers::countBelow(const Node& node) {
  std::size_t n = 1;
  for (const auto& [name, child] : node.children) n += countBelow(*child);
  return n;
}

std::size_t ItemNumbers::count() const {
  std::lock_guard lock(mu_);
  return countBelow(root_);
}

}  // namespace korimo::platform

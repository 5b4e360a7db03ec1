#include "kernel/fuse/ItemNumbers.h"

#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "foundation/Unicode.h"

namespace korimo::platform {

namespace {

// The key of a name: its decomposed form (as the volume looks items up), or
// the bytes as given when they are not UTF-8.
std::string keyOf(const std::string& text) {
  auto normal = unicode::decomposed(text);
  return normal ? std::move(*normal) : text;
}

// The key of a volume path: decomposed, "/" followed by its names joined
// with single slashes ("/" for the root).
std::string pathKeyOf(const std::string& path) {
  const std::string text = keyOf(path);
  std::string key;
  key.reserve(text.size() + 1);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    if (slash > start) key.append("/").append(text, start, slash - start);
    start = slash + 1;
  }
  return key.empty() ? "/" : key;
}

// `origin` followed by the name `name` ("/" has no trailing slash to drop).
std::string childOrigin(const std::string& origin, const std::string& name) {
  return origin == "/" ? "/" + name : origin + "/" + name;
}

// The first key after every key that starts with `prefix` (which ends in
// "/"): the prefix with its slash raised to the next character.
std::string pastPrefix(std::string prefix) {
  prefix.back() = static_cast<char>('/' + 1);
  return prefix;
}

}  // namespace

ItemNumbers::ItemNumbers() = default;

ItemNumbers::~ItemNumbers() = default;

std::uint64_t ItemNumbers::numberFor(const std::string& origin) {
  if (origin == "/") return rootNumber;
  // The library's string hash, spread once more (splitmix64's finish), kept
  // below 2^63 for programs that take numbers as signed.
  std::uint64_t h = std::hash<std::string_view>{}(origin);
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
  h ^= h >> 31;
  h &= 0x7fffffffffffffffULL;
  return h <= rootNumber ? h + 2 : h;
}

std::string ItemNumbers::originOf(const std::string& key) const {
  // The nearest of the item and its folders that has an entry decides; the
  // root never has one.
  std::size_t end = key.size();
  while (end > 1) {
    auto it = entries_.find(std::string_view(key).substr(0, end));
    if (it != entries_.end()) return it->second.origin + key.substr(end);
    end = key.rfind('/', end - 1);
    if (end == std::string::npos || end == 0) break;
  }
  return key;
}

std::string ItemNumbers::freshOrigin() {
  // Never a path (paths begin with "/"), never given twice.
  return "\x01" + std::to_string(++nextOrigin_);
}

void ItemNumbers::eraseFrom(const std::string& key) {
  entries_.erase(key);
  const std::string below = key + "/";
  entries_.erase(entries_.lower_bound(below), entries_.lower_bound(pastPrefix(below)));
}

std::uint64_t ItemNumbers::begin() {
  std::lock_guard lock(mu_);
  return ++clock_;
}

std::uint64_t ItemNumbers::numberOf(const std::string& path) {
  const std::string key = pathKeyOf(path);
  std::lock_guard lock(mu_);
  // A listing read meanwhile keeps the entry (of an item made at a removed
  // item's name, say) that this lookup answers by.
  if (auto it = entries_.find(key); it != entries_.end()) it->second.used = ++clock_;
  return numberFor(originOf(key));
}

void ItemNumbers::moved(const std::string& fromPath, const std::string& toPath) {
  const std::string from = pathKeyOf(fromPath);
  const std::string to = pathKeyOf(toPath);
  if (from == to || from == "/" || to == "/" || to.starts_with(from + "/")) return;
  std::lock_guard lock(mu_);
  const std::string origin = originOf(from);
  eraseFrom(to);
  // The entries below the item go along with it, keeping their origins.
  const std::string below = from + "/";
  auto first = entries_.lower_bound(below);
  auto last = entries_.lower_bound(pastPrefix(below));
  std::vector<std::pair<std::string, Entry>> carried;
  for (auto it = first; it != last; ++it) carried.emplace_back(to + it->first.substr(from.size()), it->second);
  entries_.erase(first, last);
  for (auto& [key, entry] : carried) entries_[key] = std::move(entry);
  const std::uint64_t used = ++clock_;
  entries_[to] = Entry{origin, used, false};
  entries_[from] = Entry{freshOrigin(), used, true};
}

void ItemNumbers::removed(const std::string& path) {
  const std::string key = pathKeyOf(path);
  if (key == "/") return;
  std::lock_guard lock(mu_);
  eraseFrom(key);
  entries_[key] = Entry{freshOrigin(), ++clock_, true};
}

std::vector<std::uint64_t> ItemNumbers::listed(const std::string& folder, const std::vector<std::string>& names,
                                               std::uint64_t mark, bool (*keep)(const std::string& name)) {
  const std::string folderKey = pathKeyOf(folder);
  const std::string prefix = folderKey == "/" ? "/" : folderKey + "/";
  std::unordered_set<std::string> shown;
  shown.reserve(names.size());
  std::vector<std::uint64_t> numbers;
  numbers.reserve(names.size());
  std::lock_guard lock(mu_);
  const std::string base = originOf(folderKey);
  for (const std::string& name : names) {
    const std::string& key = *shown.insert(keyOf(name)).first;
    auto it = entries_.find(prefix + key);
    numbers.push_back(numberFor(it != entries_.end() ? it->second.origin : childOrigin(base, key)));
  }
  // What the folder no longer holds goes, with all below it, unless a change
  // or a lookup used it after the listing began.
  auto it = entries_.lower_bound(prefix);
  const auto last = entries_.lower_bound(pastPrefix(prefix));
  while (it != last) {
    const std::string_view rest = std::string_view(it->first).substr(prefix.size());
    const std::string name(rest.substr(0, rest.find('/')));
    const bool kept = keep && !it->second.vacant && keep(name);
    const bool gone = !shown.count(name) && it->second.used <= mark && !kept;
    it = gone ? entries_.erase(it) : std::next(it);
  }
  return numbers;
}

std::size_t ItemNumbers::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace korimo::platform

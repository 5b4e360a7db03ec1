#include "kernel/fuse/ItemNumbers.h"

#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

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

void ItemNumbers::put(const std::string& key, Entry entry) {
  if (auto it = entries_.find(key); it != entries_.end()) drop(it);
  if (entry.origin.starts_with("/")) ++originsInUse_[entry.origin];
  if (!entry.guards.empty()) guards_.emplace(entry.guards, key);
  entries_.emplace(key, std::move(entry));
}

void ItemNumbers::drop(std::map<std::string, Entry, std::less<>>::iterator it) {
  const Entry& entry = it->second;
  if (!entry.guards.empty()) {
    auto [first, last] = guards_.equal_range(entry.guards);
    for (auto g = first; g != last; ++g) {
      if (g->second == it->first) {
        guards_.erase(g);
        break;
      }
    }
  }
  if (entry.origin.starts_with("/")) {
    auto used = originsInUse_.find(entry.origin);
    if (used != originsInUse_.end() && --used->second == 0) {
      wentOutOfUse_.push_back(used->first);
      originsInUse_.erase(used);
    }
  }
  entries_.erase(it);
}

void ItemNumbers::eraseFrom(const std::string& key) {
  if (auto it = entries_.find(key); it != entries_.end()) drop(it);
  const std::string below = key + "/";
  auto it = entries_.lower_bound(below);
  const std::string past = pastPrefix(below);
  while (it != entries_.end() && it->first < past) drop(it++);
}

bool ItemNumbers::inUseAtOrBelow(const std::string& origin) const {
  if (originsInUse_.count(origin) != 0) return true;
  const std::string below = origin + "/";
  auto it = originsInUse_.lower_bound(below);
  return it != originsInUse_.end() && it->first.starts_with(below);
}

bool ItemNumbers::guardNeeded(const Entry& entry) const {
  return !entry.guards.empty() && inUseAtOrBelow(entry.guards);
}

void ItemNumbers::vacate(const std::string& key, std::uint64_t used, bool always) {
  // What a new item at the name would be numbered by, were nothing kept.
  const std::string taken = originOf(key);
  const bool guards = taken.starts_with("/") && inUseAtOrBelow(taken);
  if (!guards && !always) return;
  put(key, Entry{freshOrigin(), used, true, guards ? taken : std::string(), used});
}

void ItemNumbers::dropIdleGuards() {
  std::vector<std::string> went;
  went.swap(wentOutOfUse_);
  for (const std::string& origin : went) {
    // A guard of the origin or of a folder of it may be idle now.
    for (std::string guarded = origin; guarded.size() > 1; guarded.resize(guarded.rfind('/'))) {
      if (inUseAtOrBelow(guarded)) break;
      auto [first, last] = guards_.equal_range(guarded);
      std::vector<std::string> keys;
      for (auto g = first; g != last; ++g) keys.push_back(g->second);
      for (const std::string& key : keys) {
        auto it = entries_.find(key);
        // Something was looked up there since (an item made at the name):
        // it keeps its number, and a listing decides about the entry.
        if (it == entries_.end() || !it->second.vacant || it->second.used != it->second.made) continue;
        drop(it);
      }
      if (guarded.rfind('/') == 0) break;
    }
  }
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
  moveGenerations(from, to);
  const std::string origin = originOf(from);
  eraseFrom(to);
  // The entries below the item go along with it, keeping their origins.
  const std::string below = from + "/";
  std::vector<std::pair<std::string, Entry>> carried;
  for (auto it = entries_.lower_bound(below); it != entries_.end() && it->first < pastPrefix(below);) {
    carried.emplace_back(to + it->first.substr(from.size()), it->second);
    drop(it++);
  }
  for (auto& [key, entry] : carried) put(key, std::move(entry));
  const std::uint64_t used = ++clock_;
  put(to, Entry{origin, used, false, std::string(), used});
  if (auto it = entries_.find(from); it != entries_.end()) drop(it);
  vacate(from, used, false);
  dropIdleGuards();
}

std::uint64_t ItemNumbers::generationOf(const std::string& path) const {
  const std::string key = pathKeyOf(path);
  std::lock_guard lock(mu_);
  auto it = generations_.find(key);
  return it == generations_.end() ? 0 : it->second.number;
}

void ItemNumbers::renewed(const std::string& path, const std::string& gone) {
  const std::string key = pathKeyOf(path);
  if (key == "/") return;
  std::lock_guard lock(mu_);
  Generation& generation = generations_[key];
  if (!gone.empty() && generation.gone == gone) return;
  ++generation.number;
  generation.gone = gone;
}

void ItemNumbers::eraseGenerationsFrom(const std::string& key) {
  generations_.erase(key);
  const std::string below = key + "/";
  generations_.erase(generations_.lower_bound(below), generations_.lower_bound(pastPrefix(below)));
}

void ItemNumbers::moveGenerations(const std::string& from, const std::string& to) {
  eraseGenerationsFrom(to);
  std::vector<std::pair<std::string, Generation>> carried;
  const std::string below = from + "/";
  if (auto it = generations_.find(from); it != generations_.end()) carried.emplace_back(to, it->second);
  for (auto it = generations_.lower_bound(below); it != generations_.end() && it->first < pastPrefix(below); ++it) {
    carried.emplace_back(to + it->first.substr(from.size()), it->second);
  }
  eraseGenerationsFrom(from);
  for (auto& [key, generation] : carried) generations_[key] = std::move(generation);
}

void ItemNumbers::removed(const std::string& path) {
  const std::string key = pathKeyOf(path);
  if (key == "/") return;
  std::lock_guard lock(mu_);
  eraseGenerationsFrom(key);
  eraseFrom(key);
  vacate(key, ++clock_, true);
  dropIdleGuards();
}

std::vector<std::uint64_t> ItemNumbers::listed(const std::string& folder, const std::vector<std::string>& names,
                                               std::uint64_t mark, bool (*keep)(const std::string& name),
                                               bool complete) {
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
  if (!complete) return numbers;
  // What the folder no longer holds goes, with all below it, unless a change
  // or a lookup used it after the listing began, or it guards an origin
  // still in use.
  const std::string past = pastPrefix(prefix);
  std::vector<std::string> gone;
  for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first < past; ++it) {
    const std::string_view rest = std::string_view(it->first).substr(prefix.size());
    const std::string name(rest.substr(0, rest.find('/')));
    const bool kept = keep && !it->second.vacant && keep(name);
    if (!shown.count(name) && it->second.used <= mark && !kept) gone.push_back(it->first);
  }
  for (const std::string& key : gone) {
    auto it = entries_.find(key);
    if (it != entries_.end() && !(it->second.vacant && guardNeeded(it->second))) drop(it);
  }
  dropIdleGuards();
  return numbers;
}

std::size_t ItemNumbers::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace korimo::platform

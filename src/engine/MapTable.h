// A map from path text to a value that is also the lock of its own contents:
// every access to `entries` runs inside synchronizedOn(table, ...).
#pragma once

#include <string>
#include <unordered_map>

#include "foundation/Monitor.h"

namespace korimo {

template <class V>
class MapTable : public Monitor {
 public:
  MapTable(int rank, const char* name) : Monitor(rank, name) {}

  // Guarded by this table's monitor.
  std::unordered_map<std::string, V> entries;

  // Convenience accessors that take the monitor themselves.
  V get(const std::string& key) {
    return synchronizedOn(*this, [&] {
      auto it = entries.find(key);
      return it == entries.end() ? V{} : it->second;
    });
  }
  void set(const std::string& key, V value) {
    synchronizedOn(*this, [&] { entries[key] = std::move(value); });
  }
  void remove(const std::string& key) {
    synchronizedOn(*this, [&] { entries.erase(key); });
  }
  std::size_t count() {
    return synchronizedOn(*this, [&] { return entries.size(); });
  }
};

}  // namespace korimo

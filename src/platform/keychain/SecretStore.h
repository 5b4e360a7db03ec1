// The secret store: password items addressed by (service, key), kept by the
// desktop's Secret Service (libsecret) under a schema of this program's own,
// so no other program's items are read or changed. Values never reach the
// settings file or the log.
//
// Every call blocks for one D-Bus exchange with a deadline. Thread-safe; no
// lock of our own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/Result.h"

namespace korimo::platform {

class SecretStore {
 public:
  // The value, or none when there is no such item.
  static Result<std::optional<std::string>> get(const std::string& service, const std::string& key);
  // Creates or replaces the item.
  static Status set(const std::string& service, const std::string& key, const std::string& value);
  // Removing an item that does not exist succeeds.
  static Status remove(const std::string& service, const std::string& key);
  // The keys of every item of a service.
  static Result<std::vector<std::string>> keys(const std::string& service);
};

}  // namespace korimo::platform

// The secret store: password items addressed by (service, key), kept by the
// desktop's Secret Service (libsecret) under a schema of this program's own,
// so no other program's items are read or changed. Values never reach the
// settings file or the log.
//
// Every call blocks for one D-Bus exchange with a deadline (real time, not
// the process clock: the peer is another process). Thread-safe; no lock of
// our own. Texts handed in must be UTF-8 (D-Bus carries nothing else);
// others are refused with EILSEQ before anything is sent.
//
// Failures of the store itself (no session bus, no Secret Service on it, a
// locked keyring, no answer in time) come back in secretStoreErrorDomain with
// a description that says what is missing; nothing ever falls back to files.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Result.h"

namespace korimo::platform {

// The schema name every item of this program carries; items of other
// programs never match it.
inline constexpr const char* secretStoreSchemaName = "org.korimo.client.Secret";

inline constexpr const char* secretStoreErrorDomain = "SecretStore";
enum SecretStoreErrorCode {
  secretStoreUnavailable = 1,  // no session bus or no Secret Service on it
  secretStoreTimedOut = 2,     // no answer before the deadline
  secretStoreFailed = 3,       // the service refused (locked, dismissed, ...)
};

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

  // How long one call may wait for the service (15 s unless changed).
  static std::chrono::milliseconds deadline();
  static void setDeadline(std::chrono::milliseconds deadline);

  // Tests only: from now on every item this process stores, reads, lists or
  // removes carries the extra attribute "scope" with this value (none when
  // empty), so test processes sharing one keyring never see each other's
  // items.
  static void setScopeForTesting(const std::string& scope);
};

}  // namespace korimo::platform

// The account's e-mail address and password and the temporary access keys of
// the last login, kept as one record in the secret store between runs.
//
// The process has one instance, sharedCredentials(), made on first use, which
// loads the stored record. Lock: availableBucketsLock() (BackendState.h)
// guards the shared instance: key readers, relogin() and the logout take it.
// The login's reply handler writes the fields while the thread that called the
// login (possibly holding that lock) waits for it.
#pragma once

#include <optional>
#include <string>

#include "foundation/Clock.h"
#include "foundation/Result.h"

namespace korimo {

// Service name and key of the secret-store item holding the record.
inline constexpr const char* credentialsKeychainService = "Korimo Cloud Storage Client";
inline constexpr const char* credentialsKeychainKey = "credentials";

class KorimoCredentials {
 public:
  std::optional<std::string> Email;
  std::optional<std::string> Password;
  std::optional<std::string> AccessKeyId;
  std::optional<std::string> SecretAccessKey;
  std::optional<Time> Expires;

  // An empty record, nothing loaded.
  KorimoCredentials() = default;
  // Loads the stored record; an undecodable one is replaced by the empty
  // record.
  static KorimoCredentials loadFromStore();

  // Expires absent, or less than 60 s ahead on the process clock.
  bool isExpired() const;
  // Writes the record to the secret store; a failed write is logged, not
  // reported.
  void save() const;
  // Empties everything but Email, then saves.
  void clear();
  // Logs in again with the stored e-mail and password; true on success.
  bool relogin();

  // The stored record: pretty-printed JSON, empty fields left out, Expires as
  // seconds since 2001-01-01 UTC.
  std::string encodeRecord() const;
  static Result<KorimoCredentials> decodeRecord(const std::string& text);
};

// The one instance, loaded on first use.
KorimoCredentials& sharedCredentials();

}  // namespace korimo

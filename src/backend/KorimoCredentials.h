// The account's e-mail address and password and the temporary access keys of
// the last login, kept as one record in the secret store between runs.
//
// The process has one instance, sharedCredentials(), made on first use, which
// loads the stored record. Lock: availableBucketsLock() (BackendState.h)
// guards the shared instance: key readers, relogin() and the logout take it.
// The login handles its reply on the thread that called it and writes the
// five fields and saves them under that lock, so readers see either the old
// or the complete new record. relogin() takes the lock only to read the
// e-mail and password and to store the outcome: the login exchange runs
// without it, so the windows and other readers never wait for the network.
// Its reply is dropped when the record changed hands meanwhile (a logout or
// another login, see credentialsGeneration()). Callers may still hold the
// lock (the monitor is recursive); the secret-store writes happen under it,
// bounded by the store's own deadline.
#pragma once

#include <cstdint>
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
  // Logs in again with the stored e-mail and password; true on success. A
  // refusal for an unknown account or a wrong password clears the record and
  // the stored bucket list. "AttachedPluginsDidChange" is posted on the main
  // queue 1 s later whatever happens. Meant for sharedCredentials(): the
  // login writes there.
  bool relogin();
  // What a refusal of the account or the password does to the record.
  enum class Refusal {
    clearRecord,  // as relogin(): the record and the stored bucket list go
    keepRecord,   // everything stays for the next attempt
  };
  // relogin() with the reason of a failure: the login's error, or EACCES
  // when no e-mail address and password are stored (nothing is sent then).
  // With keepRecord a refusal leaves the record as it is: the key renewal
  // of a running program tries the same login again after its pause, since
  // a refusal may be lifted again, and a login through a window replaces
  // the record anyway.
  Status loginAgain(Refusal refusal = Refusal::clearRecord);

  // The stored record: pretty-printed JSON, empty fields left out, Expires as
  // seconds since 2001-01-01 UTC.
  std::string encodeRecord() const;
  static Result<KorimoCredentials> decodeRecord(const std::string& text);
};

// The one instance, loaded on first use.
KorimoCredentials& sharedCredentials();

// Counts the times the shared record changed hands: every login that stores
// keys and every clear() adds one. Read and advanced under
// availableBucketsLock().
std::uint64_t credentialsGeneration();
void advanceCredentialsGeneration();

// The expiry date of a login reply, format yyyy-MM-dd'T'HH:mm:ss.SSS followed
// by a zone: fixed-width date and time fields, a "." and at least one digit
// of fractional seconds (kept to the millisecond), then one of
//   "Z"; an ISO 8601 offset "+HH", "+HHMM", "+HH:MM", "+HHMMSS", "+HH:MM:SS";
//   "GMT", "UTC" or "UT" alone or followed by "+H", "+HH", "+H:MM",
//   "+HH:MM", "+HH:MM:SS", "+HHMM" or "+HHMMSS" (either sign).
// Nothing may follow the zone. Zone names ("CET") are not accepted.
std::optional<Time> parseCredentialsDate(const std::string& text);

// Seconds since 2001-01-01 00:00:00 UTC, the unit of the stored "Expires".
double secondsSinceReferenceDate(Time t);
Time dateFromReferenceSeconds(double seconds);

}  // namespace korimo

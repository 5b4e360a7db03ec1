// Error values shared by every subsystem. Filesystem paths never throw: an
// operation answers a success flag or a value and fills an Error.
#pragma once

#include <cerrno>
#include <map>
#include <ostream>
#include <string>

namespace korimo {

// Domain of errors whose code is an errno value of this platform.
inline constexpr const char* posixErrorDomain = "NSPOSIXErrorDomain";
// Domain of the one cancel error; callers show no alert for it.
inline constexpr const char* canceledByUserDomain = "Canceled by user";

struct Error {
  std::string domain;
  int code = 0;
  std::map<std::string, std::string> userInfo;

  // Human-readable text: the "NSLocalizedDescription" entry when present,
  // otherwise "<domain> error <code>" (with strerror for POSIX codes).
  std::string localizedDescription() const;

  // Whether any error is set (a default-constructed Error is none).
  bool isSet() const { return !domain.empty() || code != 0; }
  bool isPosix() const { return domain == posixErrorDomain; }
  bool isCancel() const { return domain == canceledByUserDomain; }

  friend bool operator==(const Error&, const Error&) = default;
};

// Whether an error says the item is not there, or not the version asked for.
inline bool isNotFound(const Error& error) { return error.isPosix() && error.code == ENOENT; }
inline bool isStale(const Error& error) { return error.isPosix() && error.code == ESTALE; }

std::ostream& operator<<(std::ostream& os, const Error& e);

// A new error in the POSIX domain with the given errno code and no user
// information. Use the symbolic errno names (ENOENT, EIO, ...).
Error posixError(int code);

// An error of any domain carrying a description for the user.
Error makeError(std::string domain, int code, std::string description = {});

// EIO with a description of what failed and why.
Error inputOutputError(std::string reason);

// What went wrong, for a log line: the description when the error has one,
// the system's text for a POSIX code, the domain alone for an error whose
// domain is a message (code -1, as the service's replies become), else
// "<domain> error <code>".
std::string errorReason(const Error& error);

// The one shared cancel error (domain "Canceled by user", code -1, no user
// information). Every call answers the very same object.
const Error& canceledByUserError();

}  // namespace korimo

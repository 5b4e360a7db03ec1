/*
 * Builds Error values and turns them into text. Descriptions travel in userInfo under one key,
 * which takes precedence over text derived from domain and code.
 */
#include "foundation/Error.h"

#include <cerrno>
#include <cstring>

namespace korimo {

std::string Error::localizedDescription() const {
  if (auto it = userInfo.find("NSLocalizedDescription"); it != userInfo.end()) {
    return it->second;
  }
  // Zero and negative codes are not errno values, so they fall through to the generic text.
  if (isPosix() && code > 0) {
    return std::strerror(code);
  }
  return domain + " error " + std::to_string(code);
}

std::string errorReason(const Error& error) {
  if (error.userInfo.count("NSLocalizedDescription") != 0 || error.isPosix()) return error.localizedDescription();
  // Domain "Quota full" with code -1 gives "Quota full", not "Quota full error -1".
  if (error.code == -1 && !error.domain.empty()) return error.domain;
  return error.localizedDescription();
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << e.domain << "(" << e.code << "): " << e.localizedDescription();
}

Error posixError(int code) { return Error{posixErrorDomain, code, {}}; }

Error makeError(std::string domain, int code, std::string description) {
  Error e{std::move(domain), code, {}};
  // An empty description leaves the key out, so the fallback texts still apply.
  if (!description.empty()) e.userInfo["NSLocalizedDescription"] = std::move(description);
  return e;
}

Error inputOutputError(std::string reason) { return makeError(posixErrorDomain, EIO, std::move(reason)); }

const Error& canceledByUserError() {
  static const Error shared{canceledByUserDomain, -1, {}};
  return shared;
}

}  // namespace korimo

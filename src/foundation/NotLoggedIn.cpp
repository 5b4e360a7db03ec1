/*
 * Marks an input/output error with a userInfo entry; the check looks only for that entry's
 * presence, not its value.
 */
#include "foundation/NotLoggedIn.h"

#include <utility>

namespace korimo {

namespace {
constexpr const char* notLoggedInKey = "KorimoNotLoggedIn";
}

Error notLoggedInError(std::string reason) {
  Error error = inputOutputError(std::move(reason));
  error.userInfo[notLoggedInKey] = "1";
  return error;
}

bool isNotLoggedIn(const Error& error) { return error.userInfo.count(notLoggedInKey) != 0; }

}  // namespace korimo

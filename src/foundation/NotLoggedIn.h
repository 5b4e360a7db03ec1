// The error of a request that found no login holding usable keys (logged
// out, or logging in again failed and its next attempt is still ahead): EIO
// with a description, marked in its user information, so that a caller may
// simply wait for the next login instead of giving up.
#pragma once

#include <string>

#include "foundation/Error.h"

namespace korimo {

Error notLoggedInError(std::string reason);
bool isNotLoggedIn(const Error& error);

}  // namespace korimo

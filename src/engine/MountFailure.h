// The error of a mount that did not come up, in words a user can act on:
// when FUSE cannot be used on this machine it says why and what to do (the
// package fuse3 to install, the module to load, the permission on
// /dev/fuse); otherwise it says the volume did not come up.
//
// No state, no locks; any thread.
#pragma once

#include <optional>
#include <string>

#include "foundation/Error.h"

namespace korimo {

// The text telling the user why FUSE cannot be used and what to do; none
// when FUSE is usable here.
std::optional<std::string> fuseMissingText();

// The error a failed mount answers (domain "Mount failed", code -1, with
// one of the two texts above as its description).
Error mountFailureError();

}  // namespace korimo

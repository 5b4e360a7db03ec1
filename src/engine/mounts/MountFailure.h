// The error of a mount that did not come up, in words a user can act on:
// when FUSE cannot be used on this machine it says why and what to do (the
// package fuse3 to install, the module to load, the device node to pass in,
// the permission on /dev/fuse); otherwise it names the volume and the cause
// seen, or says the volume did not come up.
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
// one of the two texts above, or why the program's private folders cannot
// be had, as its description).
Error mountFailureError();

// What the user is told when the volume named `volume` did not come up:
// its name and `cause` when one is known (without one, why the program's
// private folders cannot be had, when they cannot), FUSE's own problem and
// what to do when FUSE cannot be used here.
std::string mountFailureText(const std::string& volume, const std::optional<std::string>& cause);

// Tells the user, in an alert queued on the main queue, that `volume` did
// not come up and why (mountFailureText). For the failures no caller sees:
// a mount the layer gave up on after it started, an automatic mount.
void tellMountFailure(const std::string& volume, const std::optional<std::string>& cause);

}  // namespace korimo

// The settings of a test connection: the remote folder it shows.
#pragma once

#include <string>

#include "engine/ConnectionOptions.h"

namespace korimo::test {

// A connection to the remote folder `path` ("/bucket" or "/bucket/folder").
inline ConnectionOptions remote(const std::string& path) { return {{"remotePath", path}}; }

// A connection to the whole of `bucket`.
inline ConnectionOptions bucketRemote(const std::string& bucket) { return remote("/" + bucket); }

}  // namespace korimo::test

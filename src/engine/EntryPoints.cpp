// The release request. The FUSE layer and the HVD bridge call the requests
// on their request threads; the native form is the request itself, so there
// is nothing to convert. The bodies of the other requests have files of
// their own (ReadFile.cpp, WriteFile.cpp, CreateFile.cpp, ...).
#include <cerrno>

#include "engine/baseConnection.h"

namespace korimo {

// Releasing a file flushes, uploads, closes and unlocks nothing: uploads of
// written files are driven by their own schedule, not by the release.
void baseConnection::releaseFile(const OptionalPath& /*path*/, const UserData* /*userData*/) {}

}  // namespace korimo

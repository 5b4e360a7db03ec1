// The filesystem requests that the file operations answer. The FUSE layer
// and the HVD bridge call these on their request threads; the native form is
// the request itself, so there is nothing to convert here.
//
// Until the file operations (open, read, write, create, set attributes,
// links, move, remove) replace the bodies below, a volume refuses every
// change of file data and answers reads with EIO: nothing is ever reported
// as done that was not done.
#include <cerrno>

#include "engine/baseConnection.h"

namespace korimo {

// Releasing a file flushes, uploads, closes and unlocks nothing: uploads of
// written files are driven by their own schedule, not by the release.
void baseConnection::releaseFile(const OptionalPath& /*path*/, const UserData* /*userData*/) {}

Status baseConnection::setAttributes(const std::optional<FileAttributeDict>& attributes,
                                     const OptionalPath& /*path*/, const UserData* /*userData*/) {
  // A truncation changes file data, which cannot be done yet; dates and
  // permissions stay local as with a backend that keeps none of them.
  if (attributes && attributes->size) return posixError(EPERM);
  return {};
}

Status baseConnection::openFile(const OptionalPath&, int, UserData*) { return posixError(EPERM); }

long baseConnection::readFile(const OptionalPath&, const UserData*, char*, std::size_t, off_t, Error* error) {
  if (error) *error = posixError(EIO);
  return -1;
}

long baseConnection::writeFile(const OptionalPath&, const UserData*, const char*, std::size_t, off_t,
                               Error* error) {
  if (error) *error = posixError(EIO);
  return -1;
}

Status baseConnection::createFile(const OptionalPath&, const std::optional<FileAttributeDict>&, int,
                                  UserData*) {
  return posixError(EPERM);
}

Status baseConnection::createSymbolicLink(const OptionalPath&, const OptionalPath&) { return posixError(ENOTSUP); }

Result<std::string> baseConnection::destinationOfSymbolicLink(const OptionalPath&) { return posixError(ENOTSUP); }

Status baseConnection::moveItem(const OptionalPath&, const OptionalPath&) { return posixError(EIO); }

Status baseConnection::removeDirectory(const OptionalPath&) { return posixError(EPERM); }

Status baseConnection::removeItem(const OptionalPath&) { return posixError(EPERM); }

}  // namespace korimo

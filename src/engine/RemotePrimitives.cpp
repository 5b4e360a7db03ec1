// The remote primitives as a connection class without a backend answers
// them: nothing can be listed, made, moved or removed, transfers and
// attribute changes are accepted and do nothing, and links are refused.
#include <cerrno>

#include "engine/baseConnection.h"

namespace korimo {

Result<std::shared_ptr<fileAttributes>> baseConnection::remoteUpload(const std::string&, const std::string&,
                                                                     TransferProgress) {
  // Success with a null pointer: a caller must test the pointer as well as the error before it
  // reads attributes.
  return std::shared_ptr<fileAttributes>();
}

// The call is virtual, so a backend that overrides only remoteUpload still uploads through here.
// Nothing looks for an existing object first: EEXIST comes only from an override that checks the
// condition itself.
Result<std::shared_ptr<fileAttributes>> baseConnection::remoteUploadIfAbsent(const std::string& localFile,
                                                                             const std::string& remotePath,
                                                                             TransferProgress progress) {
  return remoteUpload(localFile, remotePath, std::move(progress));
}

Result<std::shared_ptr<fileAttributes>> baseConnection::remoteUploadOverVersion(const std::string& localFile,
                                                                                const std::string& remotePath,
                                                                                const std::string&,
                                                                                TransferProgress progress) {
  // The expected version is dropped here, so a change made by another client meanwhile goes
  // unnoticed unless a backend overrides this.
  return remoteUpload(localFile, remotePath, std::move(progress));
}

Status baseConnection::remoteDownload(const std::string&, const std::string&, TransferProgress, VersionPin*) {
  // Success, though localFile is neither made nor filled and the pin stays as it was.
  return {};
}

Result<std::size_t> baseConnection::remoteReadRange(const std::string&, std::int64_t, std::size_t, char*,
                                                    VersionPin*) {
  return posixError(ENOTSUP);
}

Result<std::shared_ptr<fileSystemAttributes>> baseConnection::remoteFileSystemAttributes(const std::string&) {
  return posixError(EPERM);
}

Result<std::shared_ptr<folderContent>> baseConnection::remoteContentsOfDirectory(const std::string&) {
  // An error rather than an empty listing, which would pass for a folder that exists and holds
  // nothing.
  return posixError(ENOENT);
}

// A backend that overrides remoteRemoveItem must override this too, or its folder removals still
// end in EPERM.
Status baseConnection::remoteRemoveDirectory(const std::string& path) {
  // The base answer itself, even when a subclass replaced remoteRemoveItem.
  return baseConnection::remoteRemoveItem(path);
}

Status baseConnection::remoteRemoveItem(const std::string&) { return posixError(EPERM); }

Status baseConnection::remoteRemoveItemIfVersion(const std::string& path, const std::string&) {
  // Virtual, unlike the call in remoteRemoveDirectory: a backend's own removal runs, whatever
  // version is there.
  return remoteRemoveItem(path);
}

Result<std::shared_ptr<fileAttributes>> baseConnection::remoteMoveItem(const std::string&, const std::string&) {
  // The base remoteMoveAsPlanned reports a failure of this call as having moved nothing, so an
  // override that can fail halfway needs its own version of that method too.
  return posixError(EPERM);
}

Result<std::shared_ptr<fileAttributes>> baseConnection::remoteCreateDirectory(
    const std::string&, const std::optional<FileAttributeDict>&) {
  return posixError(EPERM);
}

Result<std::shared_ptr<fileAttributes>> baseConnection::remoteSetAttributes(
    const std::optional<FileAttributeDict>&, const std::string&) {
  // Null here means accepted without new attributes, not a missing item.
  return std::shared_ptr<fileAttributes>();
}

Result<std::string> baseConnection::remoteDestinationOfSymbolicLink(const std::string&) {
  return posixError(ENOTSUP);
}

Result<std::shared_ptr<fileAttributes>> baseConnection::remoteCreateSymbolicLink(const OptionalPath&,
                                                                                 const OptionalPath&) {
  return posixError(ENOTSUP);
}

Status baseConnection::remoteAbortMultipartUpload(const std::string&, const std::string&, const std::string&) {
  return posixError(ENOTSUP);
}

}  // namespace korimo

// The remote primitives that move data and change objects: upload,
// download, removal, move and folder creation. An object that is not there
// is answered with ENOENT, as a file system answers for a missing item, and
// a download without room on the local disk with ENOSPC; every other
// failure is EIO with a description of what failed and why.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "backend/CompositeEtag.h"
#include "backend/DownloadCheck.h"
#include "backend/KorimoConnection.h"
#include "engine/cache/CopyCheck.h"
#include "engine/cache/VersionPin.h"
#include "foundation/FileNameHelpers.h"
#include "foundation/Log.h"
#include "foundation/OwnFile.h"
#include "foundation/PathHelpers.h"
#include "platform/mime/MimeTypes.h"
#include "platform/s3/S3Errors.h"
#include "platform/s3/S3Xml.h"

namespace korimo {

namespace {

S3ProgressBlock wrapProgress(const TransferProgress& progress) {
  if (!progress) return nullptr;
  return [progress](std::uint64_t done, std::uint64_t total) {
    return progress(static_cast<std::int64_t>(done), static_cast<std::int64_t>(total));
  };
}

// The version check of a request tied to `pin`: If-Match with the pinned
// version, and a reply of another version (when none was pinned yet and
// another request pinned one meanwhile), or one naming no version while one
// is pinned, refused before any of its bytes is taken; `conflict` tells
// that another version was pinned. `size` is the pinned version's, where
// known: a reply of another length is refused too.
platform::S3VersionCheck versionCheck(VersionPin* pin, bool& conflict, std::optional<std::uint64_t> size) {
  platform::S3VersionCheck check;
  if (!pin) return check;
  check.ifMatch = pin->etag();
  check.size = size;
  check.accept = [pin, &conflict](const std::string& etag) {
    // A reply that names no version is taken only where none is pinned
    // (a service that names none): else it may be any reply at all.
    if (etag.empty()) return pin->etag().empty();
    if (pin->pin(etag)) return true;
    conflict = true;
    return false;
  };
  // Every reply of the version tells what its bytes can be checked against.
  check.seen = [pin](const std::string& etag, const platform::S3ContentTags& tags) {
    pin->noteContent(etag, tags.encryptedWithKeys, tags.storedMd5);
  };
  return check;
}

// What a read tied to a version answers when the object is not (or no
// longer) that version; the version it found gone is dropped from the pin.
Error versionLost(const std::string& what, VersionPin* pin, const platform::S3VersionCheck& check,
                  bool conflict) {
  if (conflict) return makeError(posixErrorDomain, ESTALE, what + ": another version of the object is being read");
  if (pin) pin->drop(check.ifMatch);
  return makeError(posixErrorDomain, ESTALE, what + ": the object changed since its version was pinned");
}

// The answer of a primitive that failed because of `cause`: "not there"
// stays ENOENT, no room on the local disk stays ENOSPC (or EDQUOT), anything
// else becomes EIO saying what failed and why.
Error failure(const std::string& what, const Error& cause) {
  if (isNotFound(cause)) return cause;
  if (cause.isPosix() && (cause.code == ENOSPC || cause.code == EDQUOT)) {
    return makeError(posixErrorDomain, cause.code, what + ": " + errorReason(cause));
  }
  return inputOutputError(what + ": " + errorReason(cause));
}

// failure(), except that a request the user may not make (403, also once
// reworded) answers EACCES, what a file system answers a user it does not
// let in. For the requests that stand for one file call (a download, a new
// folder); a move or a removal refused for good answers EIO as a whole.
Error failureOrAccessRefusal(const std::string& what, const Error& cause) {
  const auto status = cause.userInfo.find("HTTPStatus");
  const bool forbidden = status != cause.userInfo.end() ? status->second == "403"
                                                         : cause.domain == platform::kS3ErrorDomain && cause.code == 403;
  if (forbidden) return makeError(posixErrorDomain, EACCES, what + ": " + errorReason(cause));
  return failure(what, cause);
}

Error refusal(const std::string& what) { return inputOutputError(what); }

// Ties `pin`, when it is tied to no version yet, to the one `object` was
// listed as, so that even the first request reads only the version whose
// size the volume shows. Answers the size of the pinned version where the
// listing tells it (it listed the pinned ETag).
std::optional<std::uint64_t> pinListedVersion(VersionPin& pin, const S3FileObject& object) {
  const std::string listed = VersionPin::quoted(object.etag);
  if (listed.empty() || object.isDirectory) return std::nullopt;
  if (pin.etag().empty()) pin.pin(listed);
  if (VersionPin::quoted(pin.etag()) != listed) return std::nullopt;
  return object.fileSize;
}

std::shared_ptr<fileAttributes> attributesOf(S3FileObject entry) {
  return std::make_shared<KorimoFileAttributes>(std::make_shared<S3FileObject>(std::move(entry)));
}

}  // namespace

std::string mimeTypeForPath(const std::string& path) {
  return platform::mimeTypeForFileName(lastPathComponent(path));
}

Result<std::shared_ptr<fileAttributes>> KorimoConnection::remoteUpload(const std::string& localFile,
                                                                       const std::string& remotePath,
                                                                       TransferProgress progress) {
  return uploadFile(localFile, remotePath, progress, platform::S3PutCondition::none);
}

Result<std::shared_ptr<fileAttributes>> KorimoConnection::remoteUploadIfAbsent(const std::string& localFile,
                                                                               const std::string& remotePath,
                                                                               TransferProgress progress) {
  return uploadFile(localFile, remotePath, progress, platform::S3PutCondition::keyAbsent);
}

Result<std::shared_ptr<fileAttributes>> KorimoConnection::remoteUploadOverVersion(const std::string& localFile,
                                                                                  const std::string& remotePath,
                                                                                  const std::string& etag,
                                                                                  TransferProgress progress) {
  return uploadFile(localFile, remotePath, progress, platform::S3PutCondition::versionMatches(etag));
}

Result<std::shared_ptr<fileAttributes>> KorimoConnection::uploadFile(const std::string& localFile,
                                                                     const std::string& remotePath,
                                                                     const TransferProgress& progress,
                                                                     const platform::S3PutCondition& condition) {
  auto parent = entryForPath(deletingLastPathComponent(remotePath));
  if (!parent) return parent.error();
  const std::string bucket = (*parent)->bucket;
  // An existing object keeps its own key, which the name the volume shows
  // may spell differently (decomposed, control characters dropped): saving
  // it must not make a second object or overwrite another one.
  auto key = uploadKey(*parent, remotePath);
  if (!key) return key.error();
  const std::string destination = *key;
  const std::string mimeType = mimeTypeForPath(remotePath);
  const S3ProgressBlock block = wrapProgress(progress);
  platform::S3PutAnswer stored;
  auto put = withBucketAdapter(bucket, [&](AS3Connection& adapter) -> Status {
    auto answer = adapter.putFileAtPath(localFile, mimeType, destination, block, condition);
    if (!answer) return answer.error();
    stored = std::move(answer).value();
    return Status::success();
  });
  if (!put) return put.error();
  // The object as the upload's answer tells it: the bytes sent, its ETag
  // and the service's date of the answer. A listing of the new key would
  // cost a request for the same; a later listing that shows this ETag and
  // size shows this very object.
  return attributesOf(S3FileObject(bucket, destination, stored.date.value_or(Clock::shared().now()), false,
                                   stored.size, stored.etag));
}

Status KorimoConnection::remoteDownload(const std::string& remotePath, const std::string& localFile,
                                        TransferProgress progress, VersionPin* version) {
  namespace fs = std::filesystem;
  // Without a pin of the caller's, one of its own: a download cut midway
  // still goes on only with the version it began with.
  VersionPin own;
  VersionPin* pin = version ? version : &own;
  const std::uint64_t drops = pin->drops();
  std::error_code ec;
  std::uint64_t s0 = fs::file_size(localFile, ec);
  if (ec) {
    // Made only as a regular file of this user, never through a link.
    const int made = openOwnRegularFile(localFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (made < 0) return posixError(made == -ELOOP || made == -EPERM ? EIO : -made);
    ::close(made);
    s0 = 0;
  } else if (!version) {
    // Without a pin of the caller's, the whole object into an emptied file
    // (a resume counts from the length it had).
    const int emptied = openOwnRegularFile(localFile, O_WRONLY | O_TRUNC);
    if (emptied < 0) return posixError(emptied == -ELOOP || emptied == -EPERM ? EIO : -emptied);
    ::close(emptied);
  }
  auto entry = entryForPath(remotePath);
  if (!entry) return entry.error();
  S3FileObjectPtr object = *entry;
  bool lookupFailed = false;
  bool conflict = false;
  const std::optional<std::uint64_t> size = pinListedVersion(*pin, *object);
  const platform::S3VersionCheck check = versionCheck(pin, conflict, size);
  auto readObject = [&] {
    return withBucketAdapter(
        object->bucket,
        [&](AS3Connection& adapter) {
          return adapter.readFileAtPath(object->realPath, localFile, wrapProgress(progress), check);
        },
        &lookupFailed);
  };
  auto read = readObject();
  // A folder move may have taken the object to its new key since it was
  // listed: read where a fresh listing finds it.
  if (!read && !lookupFailed && isNotFound(read.error())) {
    if (auto moved = freshEntryForPath(remotePath); moved && (*moved)->realPath != object->realPath) {
      object = *moved;
      read = readObject();
    }
  }
  const std::string what = "Downloading " + remotePath + " failed";
  // A copy that disagrees with its version (a reply cut short or padded,
  // other bytes under the same ETag) is no copy of the object.
  if (read) {
    Status checked = checkCopyOfVersion(*object, localFile, size, *pin);
    if (!checked) return copyDisagreement(what + ": " + errorReason(checked.error()));
    return {};
  }
  if (lookupFailed) return read.error();
  if (conflict || isStale(read.error())) return versionLost(what, pin, check, conflict);
  if (read.error() == canceledByUserError()) return refusal(what + ": the download was stopped");
  // The object went away since it was listed: nothing to resume.
  if (isNotFound(read.error())) return read.error();
  const std::uint64_t s1 = fs::file_size(localFile, ec);
  if (ec) return posixError(ec.value());
  // The bytes in the file are taken up again only as the version they are
  // of: a caller's pin that lost its version (or never got one) ends here,
  // and the caller starts over.
  const bool resumable = pin->drops() == drops && (!version || !pin->etag().empty());
  if (resumable && s1 > s0 + object->fileSize / 100) {
    writeLog("resume from position " + std::to_string(s1));
    return remoteDownload(remotePath, localFile, progress, pin);
  }
  return failureOrAccessRefusal(what, read.error());
}

Status KorimoConnection::checkCopyOfVersion(const S3FileObject& object, const std::string& localFile,
                                            std::optional<std::uint64_t> size, VersionPin& pin) {
  // The MD5 of the version's bytes where there is one: the ETag of an object
  // stored whole (unless encryption with keys makes it none), else the one
  // this client stored with the object.
  const std::string md5 = pin.contentMd5();
  Status checked = checkDownloadedCopy(localFile, size, md5);
  if (!checked || !md5.empty()) {
    pin.noteLengthOnlyCopy(false);
    return checked;
  }
  std::error_code ec;
  const std::uint64_t held = std::filesystem::file_size(localFile, ec);
  if (ec) return posixError(ec.value());
  const std::string etag = pin.etag();
  const std::optional<std::uint64_t> parts = compositePartCount(etag);
  // An empty copy holds nothing its length does not tell.
  if (held == 0 || !parts) {
    // Encryption with keys and no stored MD5: nothing to check the bytes
    // against. An ETag of no known form (no service of ours makes one) is
    // taken as today, for its length.
    const bool lengthOnly = held > 0 && pin.etagIsNoDigest();
    if (lengthOnly) writeLog("the copy of " + object.realPath + " is checked for its length only: its ETag is no digest");
    pin.noteLengthOnlyCopy(lengthOnly);
    return {};
  }
  // An object uploaded in parts by another client: its ETag is the digest
  // of its parts' digests, which the copy gives back once the part size is
  // known (the length of its first part).
  std::optional<platform::S3PartHead> first;
  auto looked = withBucketAdapter(object.bucket, [&](AS3Connection& adapter) -> Status {
    auto head = adapter.headPartAtPath(object.realPath, 1, etag);
    if (!head) return head.error();
    first = std::move(head).value();
    return Status::success();
  });
  std::string why;
  if (!looked) {
    why = "its first part could not be looked at: " + errorReason(looked.error());
  } else if (platform::unquotedETag(first->etag) != platform::unquotedETag(etag)) {
    why = "the look at its first part named another version";
  } else if (first->partsCount && *first->partsCount != *parts) {
    why = "the service names " + std::to_string(*first->partsCount) + " parts, its ETag " + std::to_string(*parts);
  } else if (first->length == 0 || (held + first->length - 1) / first->length != *parts) {
    why = "its " + std::to_string(*parts) + " parts cannot all be of the first part's " +
          std::to_string(first->length) + " bytes";
  }
  if (!why.empty()) {
    writeLog("the copy of " + object.realPath + " is checked for its length only: " + why);
    pin.noteLengthOnlyCopy(true);
    return {};
  }
  auto computed = compositeEtagOfFile(localFile, first->length);
  if (!computed) return computed.error();
  if (!compositeEtagIs(*computed, etag)) {
    return inputOutputError("the copy's bytes are not those of the object's ETag " + etag);
  }
  pin.noteLengthOnlyCopy(false);
  return {};
}

Result<std::size_t> KorimoConnection::remoteReadRange(const std::string& remotePath, std::int64_t offset,
                                                      std::size_t length, char* buffer, VersionPin* version) {
  if (offset < 0) return posixError(EINVAL);
  auto entry = entryForPath(remotePath);
  if (!entry) return entry.error();
  S3FileObjectPtr object = *entry;
  if (object->isDirectory) return posixError(EISDIR);
  bool conflict = false;
  const std::optional<std::uint64_t> size = version ? pinListedVersion(*version, *object) : std::nullopt;
  const platform::S3VersionCheck check = versionCheck(version, conflict, size);
  std::string bytes;
  auto readObject = [&] {
    return withBucketAdapter(object->bucket, [&](AS3Connection& adapter) -> Status {
      auto range = adapter.readRangeAtPath(object->realPath, static_cast<std::uint64_t>(offset), length, check);
      if (!range) return range.error();
      bytes = std::move(range).value();
      return Status::success();
    });
  };
  auto read = readObject();
  // Moved to its new key since it was listed (see remoteDownload).
  if (!read && isNotFound(read.error())) {
    if (auto moved = freshEntryForPath(remotePath); moved && (*moved)->realPath != object->realPath) {
      object = *moved;
      read = readObject();
    }
  }
  const std::string what = "Reading bytes of " + remotePath + " failed";
  if (!read && (conflict || isStale(read.error()))) return versionLost(what, version, check, conflict);
  if (!read) return failure(what, read.error());
  if (Status counted = checkRangeCount(bytes.size(), static_cast<std::uint64_t>(offset), length, size); !counted) {
    return inputOutputError(what + ": " + errorReason(counted.error()));
  }
  const std::size_t count = std::min(bytes.size(), length);
  std::memcpy(buffer, bytes.data(), count);
  return count;
}

Status KorimoConnection::removeObject(const std::string& path) {
  // The volume root (also of a connection narrowed to a folder) and a
  // bucket are never removed.
  if (path.empty() || path == "/" || slashSeparatedPartCount(remotePathFor(path)) == 2) {
    return refusal("The volume's root or a bucket is never removed (" + path + ")");
  }
  // An object that is not there (one removed elsewhere) answers ENOENT. A
  // file made here whose upload never started has no object: the engine
  // asks for no removal of it (cacheObj::onlyHere), so no listing is read
  // for it.
  auto entry = entryForPath(path);
  if (!entry) return failure("Looking up " + path + " for removal failed", entry.error());
  const S3FileObjectPtr object = *entry;
  auto removed = withBucketAdapter(object->bucket, [&](AS3Connection& adapter) {
    return object->isDirectory ? adapter.removeDirectoryAtPath(object->realPath)
                               : adapter.removeFileAtPath(object->realPath);
  });
  if (!removed) return failure("Removing " + path + " failed", removed.error());
  return {};
}

Status KorimoConnection::remoteRemoveItem(const std::string& path) { return removeObject(path); }

Status KorimoConnection::remoteRemoveItemIfVersion(const std::string& path, const std::string& etag) {
  const std::string wanted = platform::unquotedETag(etag);
  if (wanted.empty()) return makeError(posixErrorDomain, ESTALE, "No version of " + path + " to remove was given");
  auto entry = entryForPath(path);
  if (!entry) return failure("Looking up " + path + " for removal failed", entry.error());
  const S3FileObjectPtr object = *entry;
  if (object->isDirectory) return posixError(EISDIR);
  // The object's version as the service holds it now: another client's
  // newer version is never removed with the one that was read.
  bool changed = false;
  auto removed = withBucketAdapter(object->bucket, [&](AS3Connection& adapter) -> Status {
    auto head = adapter.headAtPath(object->realPath);
    if (!head) return head.error();
    if (platform::unquotedETag(head->etag) != wanted) {
      changed = true;
      return Status::success();
    }
    return adapter.removeFileAtPath(object->realPath);
  });
  if (!removed) return failure("Removing " + path + " failed", removed.error());
  if (changed) return makeError(posixErrorDomain, ESTALE, path + " changed since it was read: it is not removed");
  return {};
}

Status KorimoConnection::remoteRemoveDirectory(const std::string& path) {
  // A folder the volume shows empty may still hold keys it cannot show, or
  // a marker with bytes: removing the marker would answer success and leave
  // the folder (or lose the bytes).
  auto entry = entryForPath(path);
  if (entry && (*entry)->isDirectory && slashSeparatedPartCount(remotePathFor(path)) > 2) {
    auto more = withBucketAdapter((*entry)->bucket, [&](AS3Connection& adapter) -> Status {
      auto holds = adapter.holdsMoreThanAnEmptyMarker((*entry)->realPath);
      if (!holds) return holds.error();
      if (*holds) return posixError(ENOTEMPTY);
      return Status::success();
    });
    if (!more && more.error().isPosix() && more.error().code == ENOTEMPTY) {
      // The folder looks empty: the error says why it is not removed.
      const std::string why = "The folder " + path +
                              " is not empty on the service: it holds objects the volume cannot show (such as "
                              "names with an empty or \".\" part, \"a//b\"); remove them with another client";
      writeLog("Not removing " + path + ": the service holds more in it than the volume shows");
      return makeError(posixErrorDomain, ENOTEMPTY, why);
    }
    if (!more) return failure("Checking that " + path + " is empty failed", more.error());
  }
  return removeObject(path);
}

Result<std::shared_ptr<fileAttributes>> KorimoConnection::replicateAndRemove(const S3FileObjectPtr& entry,
                                                                             const std::string& sourcePath,
                                                                             const std::string& destinationRealPath) {
  const std::string bucket = entry->bucket;
  if (destinationRealPath == entry->realPath) {
    // The same object under another spelling of its name: a copy onto
    // itself followed by the delete would lose it.
    return attributesOf(*entry);
  }
  if (!entry->isDirectory) {
    auto copied = withBucketAdapter(bucket, [&](AS3Connection& adapter) {
      return adapter.replicateItemAtPath(entry->realPath, bucket, destinationRealPath, false);
    });
    if (!copied) return failure("Copying " + sourcePath + " failed", copied.error());
    auto answer = attributesOf(S3FileObject(bucket, destinationRealPath, entry->lastModified, false, entry->fileSize));
    auto removed = withBucketAdapter(bucket, [&](AS3Connection& adapter) {
      return adapter.removeFileAtPath(entry->realPath);
    });
    if (!removed) return failure("Removing " + sourcePath + " after copying it failed", removed.error());
    return answer;
  }

  const Time d = defaultModificationDate();
  // Every child as the service names it: the volume's listing may show two
  // of them under one name, and the destination must keep the real names.
  bool unshown = false;
  auto children = listFolderItems(entry, &unshown);
  if (!children) return failure("Listing " + sourcePath + " to move it failed", children.error());
  // Keys the volume cannot show ("f//x", "f/../x") are moved by no child:
  // moving the rest would answer success and leave the folder behind.
  if (unshown) {
    return refusal("Not moving " + sourcePath + ": it holds keys the volume cannot show, which cannot be moved");
  }
  for (const S3FileObjectPtr& child : *children) {
    const std::string name = lastPathComponent(child->realPath);
    const std::string childPath = appendingPathComponent(sourcePath, sanitizedFileName(name));
    auto moved = replicateAndRemove(child, childPath, appendingPathComponent(destinationRealPath, name));
    // A child removed elsewhere since the listing has nothing left to move.
    if (!moved && !isNotFound(moved.error())) return failure("Moving " + childPath + " failed", moved.error());
  }
  // A folder need not have a marker object: both answers are ignored.
  (void)withBucketAdapter(bucket, [&](AS3Connection& adapter) {
    return adapter.replicateItemAtPath(entry->realPath, bucket, destinationRealPath, true);
  });
  (void)withBucketAdapter(bucket, [&](AS3Connection& adapter) {
    return adapter.removeDirectoryAtPath(entry->realPath);
  });
  return attributesOf(S3FileObject(bucket, destinationRealPath, d, true, 0));
}

Result<std::shared_ptr<fileAttributes>> KorimoConnection::remoteCreateDirectory(
    const std::string& path, const std::optional<FileAttributeDict>& /*attributes*/) {
  if (path.empty() || path == "/" || slashSeparatedPartCount(remotePathFor(path)) < 3) {
    return refusal("A folder is made only inside a bucket (" + path + ")");
  }
  auto parent = entryForPath(deletingLastPathComponent(path));
  if (!parent) return failure("Looking up the folder that holds " + path + " failed", parent.error());
  auto adapter = bucketConnection((*parent)->bucket);
  if (!adapter) return failure("No connection to the bucket of " + path, adapter.error());
  if (auto existing = entryForPath(path); existing && (*existing)->isDirectory) {
    return std::shared_ptr<fileAttributes>();
  }
  const std::string newRealPath = appendingPathComponent((*parent)->realPath, lastPathComponent(path));
  auto created = withBucketAdapter((*parent)->bucket, [&](AS3Connection& a) {
    return a.createDirectoryAtPath(newRealPath);
  });
  if (!created) return failureOrAccessRefusal("Making the folder " + path + " failed", created.error());
  return attributesOf(S3FileObject((*parent)->bucket, newRealPath, defaultModificationDate(), true, 0));
}

}  // namespace korimo

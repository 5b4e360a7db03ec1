// The remote primitives that move data and change objects: upload,
// download, removal, move and folder creation.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "backend/KorimoConnection.h"
#include "foundation/FileNameHelpers.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"
#include "platform/mime/MimeTypes.h"

namespace korimo {

namespace {

std::size_t partCount(const std::string& path) {
  std::size_t n = 1;
  for (char c : path) n += c == '/' ? 1 : 0;
  return n;
}

S3ProgressBlock wrapProgress(const TransferProgress& progress) {
  if (!progress) return nullptr;
  return [progress](std::uint64_t done, std::uint64_t total) {
    return progress(static_cast<std::int64_t>(done), static_cast<std::int64_t>(total));
  };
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
  auto parent = entryForPath(deletingLastPathComponent(remotePath));
  if (!parent) return parent.error();
  const std::string bucket = (*parent)->bucket;
  // An existing object keeps its own key, which the name the volume shows
  // may spell differently (decomposed, control characters dropped): saving
  // it must not make a second object or overwrite another one.
  std::string destination = appendingPathComponent((*parent)->realPath, lastPathComponent(remotePath));
  if (auto existing = entryForPath(remotePath)) {
    if (!(*existing)->isDirectory) destination = (*existing)->realPath;
  } else if (!(existing.error().isPosix() && existing.error().code == ENOENT)) {
    return existing.error();
  }
  const std::string mimeType = mimeTypeForPath(remotePath);
  const S3ProgressBlock block = wrapProgress(progress);
  auto put = withBucketAdapter(bucket, [&](AS3Connection& adapter) {
    return adapter.putFileAtPath(localFile, mimeType, destination, block);
  });
  if (!put) return put.error();

  std::shared_ptr<fileAttributes> answer;
  auto listed = withBucketAdapter(bucket, [&](AS3Connection& adapter) {
    return adapter.objectAtPath(
        destination,
        [&](const std::string& name, bool isFolder, std::uint64_t size, Time date) {
          if (name.empty() || isFolder || name == "/") return true;
          answer = attributesOf(S3FileObject(bucket, destination, date, false, size));
          return true;
        });
  });
  if (!listed) return listed.error();
  return answer;
}

Status KorimoConnection::remoteDownload(const std::string& remotePath, const std::string& localFile,
                                        TransferProgress progress) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::uint64_t s0 = fs::file_size(localFile, ec);
  if (ec) {
    std::ofstream create(localFile, std::ios::binary | std::ios::trunc);
    if (!create) return posixError(errno != 0 ? errno : EIO);
    s0 = 0;
  }
  auto entry = entryForPath(remotePath);
  if (!entry) return entry.error();
  const S3FileObjectPtr object = *entry;
  bool lookupFailed = false;
  auto read = withBucketAdapter(
      object->bucket,
      [&](AS3Connection& adapter) {
        return adapter.readFileAtPath(object->realPath, localFile, wrapProgress(progress));
      },
      &lookupFailed);
  if (read) return {};
  if (lookupFailed) return read.error();
  if (read.error() == canceledByUserError()) return posixError(EIO);
  const std::uint64_t s1 = fs::file_size(localFile, ec);
  if (ec) return posixError(ec.value());
  if (s1 > s0 + object->fileSize / 100) {
    writeLog("resume from position " + std::to_string(s1));
    return remoteDownload(remotePath, localFile, progress);
  }
  return posixError(EIO);
}

Status KorimoConnection::removeObject(const std::string& path) {
  // The volume root (also of a connection narrowed to a folder) and a
  // bucket are never removed.
  if (path.empty() || path == "/" || partCount(remotePathFor(path)) == 2) return posixError(EIO);
  auto entry = entryForPath(path);
  if (!entry) return posixError(EIO);
  const S3FileObjectPtr object = *entry;
  auto removed = withBucketAdapter(object->bucket, [&](AS3Connection& adapter) {
    return object->isDirectory ? adapter.removeDirectoryAtPath(object->realPath)
                               : adapter.removeFileAtPath(object->realPath);
  });
  if (!removed) return posixError(EIO);
  return {};
}

Status KorimoConnection::remoteRemoveItem(const std::string& path) { return removeObject(path); }

Status KorimoConnection::remoteRemoveDirectory(const std::string& path) { return removeObject(path); }

Result<std::shared_ptr<fileAttributes>> KorimoConnection::remoteMoveItem(const std::string& source,
                                                                         const std::string& destination) {
  if (source.empty() || source == "/" || partCount(remotePathFor(source)) == 2) return posixError(EIO);
  auto sourceEntry = entryForPath(source);
  if (!sourceEntry) return sourceEntry.error();
  auto destinationParent = entryForPath(deletingLastPathComponent(destination));
  if (!destinationParent) return destinationParent.error();
  if ((*sourceEntry)->bucket != (*destinationParent)->bucket) return posixError(EXDEV);
  const std::string destinationRealPath =
      appendingPathComponent((*destinationParent)->realPath, lastPathComponent(destination));
  // The adapter is looked up first so that its error reaches the caller
  // unchanged.
  auto adapter = bucketConnection((*sourceEntry)->bucket);
  if (!adapter) return adapter.error();
  return replicateAndRemove(*sourceEntry, source, destinationRealPath);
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
    if (!copied) return posixError(EIO);
    auto answer = attributesOf(S3FileObject(bucket, destinationRealPath, entry->lastModified, false, entry->fileSize));
    auto removed = withBucketAdapter(bucket, [&](AS3Connection& adapter) {
      return adapter.removeFileAtPath(entry->realPath);
    });
    if (!removed) return posixError(EIO);
    return answer;
  }

  const Time d = defaultModificationDate();
  // Every child as the service names it: the volume's listing may show two
  // of them under one name, and the destination must keep the real names.
  auto children = listFolderItems(entry);
  if (!children) return posixError(EIO);
  for (const S3FileObjectPtr& child : *children) {
    const std::string name = lastPathComponent(child->realPath);
    auto moved = replicateAndRemove(child, appendingPathComponent(sourcePath, sanitizedFileName(name)),
                                    appendingPathComponent(destinationRealPath, name));
    if (!moved) return posixError(EIO);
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
  if (path.empty() || path == "/" || partCount(remotePathFor(path)) < 3) return posixError(EIO);
  auto parent = entryForPath(deletingLastPathComponent(path));
  if (!parent) return posixError(EIO);
  auto adapter = bucketConnection((*parent)->bucket);
  if (!adapter) return posixError(EIO);
  if (auto existing = entryForPath(path); existing && (*existing)->isDirectory) {
    return std::shared_ptr<fileAttributes>();
  }
  const std::string newRealPath = appendingPathComponent((*parent)->realPath, lastPathComponent(path));
  auto created = withBucketAdapter((*parent)->bucket, [&](AS3Connection& a) {
    return a.createDirectoryAtPath(newRealPath);
  });
  if (!created) return posixError(EIO);
  return attributesOf(S3FileObject((*parent)->bucket, newRealPath, defaultModificationDate(), true, 0));
}

}  // namespace korimo

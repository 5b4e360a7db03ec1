#include "backend/KorimoConnection.h"

#include <cerrno>
#include <limits>

#include "foundation/PathHelpers.h"

namespace korimo {

namespace {

// The "/"-separated parts of a path, empty parts kept ("/a/" -> "", "a", "").
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

}  // namespace

KorimoConnection::KorimoConnection(const ConnectionOptions& options, std::string base)
    : baseConnection(options), basePath(std::move(base)), fsoptions(options) {}

std::shared_ptr<KorimoConnection> KorimoConnection::make(const ConnectionOptions& options) {
  return std::dynamic_pointer_cast<KorimoConnection>(korimoConnectionClass().makeConnection(options));
}

ConnectionPtr KorimoConnectionClass::makeConnection(const ConnectionOptions& options) const {
  std::string base = "/";
  if (options.is_object()) {
    auto it = options.find(remotePathKey);
    if (it != options.end() && it->is_string()) base = it->get<std::string>();
  }
  std::optional<std::string> bucket;
  if (base != "/") {
    auto parts = splitPath(base);
    // No bucket component ("photos", "") or an empty one ("//x"): no
    // connection, since every request would address a nameless bucket.
    if (parts.size() < 2 || parts[1].empty()) return nullptr;
    bucket = parts[1];
  }
  auto connection = newConnection(options, base);
  if (!bucket) {
    if (options.is_object()) {
      FileAttributeDict root;
      root.posixPermissions = 0555;
      connection->setRootAttributes(std::make_shared<fileAttributes>(root));
    }
  } else {
    synchronizedOn(connection->bucketsLock, [&] { connection->buckets.insert(*bucket); });
  }
  connection->bucketsLoaded.store(true);
  return finishConstruction(connection);
}

std::shared_ptr<KorimoConnection> KorimoConnectionClass::newConnection(const ConnectionOptions& options,
                                                                     std::string basePath) const {
  return std::shared_ptr<KorimoConnection>(new KorimoConnection(options, std::move(basePath)));
}

const ConnectionClass& KorimoConnection::connectionClass() const { return korimoConnectionClass(); }

ConnectionOptions KorimoConnection::options() const { return {{remotePathKey, basePath}}; }

std::string KorimoConnection::volumeName() const {
  if (auto hook = korimoShellHooks().connectionLabel) {
    if (auto label = hook(options(), korimoClassName); label && !label->empty()) return *label;
  }
  return lastPathComponent(basePath);
}

bool KorimoConnection::canEncryptPath(const std::string& path) const {
  return !(path == "/" && basePath == "/");
}

std::string KorimoConnection::remotePathFor(const std::string& path) const {
  return appendingPathComponent(basePath, path);
}

Status KorimoConnection::checkRemotePath() {
  if (secretKey().empty()) return canceledByUserError();
  auto parts = splitPath(basePath);
  // The account's root: its buckets.
  if (parts.size() < 2 || parts[1].empty()) {
    auto listing = listDirectory("/");
    if (!listing) return listing.error();
    return {};
  }
  // One page proves that the bucket (or folder) is there and answers: a
  // whole listing of a big folder on a slow service could take minutes,
  // and one slow page of it would fail the mount for no fault of the
  // volume.
  const bool bucketRoot = parts.size() == 2 || (parts.size() == 3 && parts[2].empty());
  auto entry = entryForPath("/");
  if (!entry) return entry.error();
  const std::string realPath = (*entry)->realPath;
  // A folder that does not exist answers the adapter's "... not found" error.
  return withBucketAdapter((*entry)->bucket, [&](AS3Connection& adapter) {
    return bucketRoot ? adapter.folderAnswers(realPath) : adapter.objectIsExist(realPath);
  });
}

Result<std::shared_ptr<fileSystemAttributes>> KorimoConnection::remoteFileSystemAttributes(
    const std::string& /*path*/) {
  if (!fsChecked.load()) {
    // A service that answered nothing in time is slow, not wrong: the
    // volume's size is no reason to wait for it, and the next call looks
    // again. An answer that the folder is not there, or refused, fails.
    if (auto status = checkRemotePath(); status) {
      fsChecked.store(true);
    } else if (!(status.error().isPosix() && status.error().code == ETIMEDOUT)) {
      return status.error();
    }
  }
  if (secretKey().empty()) return posixError(EPERM);
  FileSystemAttributeDict d;
  d.size = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  d.freeSize = d.size;
  return std::make_shared<fileSystemAttributes>(d);
}

void KorimoConnection::askService() {
  const std::string access = accessKey();
  if (access.empty() || secretKey().empty()) return;
  auto adapter = accountAdapter(access);
  auto parts = splitPath(basePath);
  if (parts.size() >= 2 && !parts[1].empty()) {
    (void)adapter->locationWithBucketName(parts[1]);
  } else {
    (void)adapter->buckets(nullptr, nullptr);
  }
}

Result<S3FileObjectPtr> KorimoConnection::entryStub(const std::string& /*path*/) { return posixError(ENOENT); }

}  // namespace korimo

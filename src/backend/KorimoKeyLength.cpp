// The longest key the service holds. A file, folder or move whose key would
// be longer is refused with ENAMETOOLONG before anything is written: the
// service would refuse every upload of it (KeyTooLongError) and the data
// would never get there. A folder's key is its marker's, with the "/".
#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "backend/AS3Connection.h"
#include "backend/KorimoConnection.h"
#include "foundation/Log.h"

namespace korimo {

namespace {

// Bytes of the key behind `realPath` ("/key", as S3FileObject holds it).
std::size_t keyBytes(const std::string& realPath, bool isFolder) {
  std::string_view key(realPath);
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  return key.size() + (isFolder ? 1 : 0);
}

}  // namespace

Status KorimoConnection::storageHoldsPath(const std::string& realPath, bool isFolder) {
  // "/bucket/key...": the bucket, then the key.
  const std::string remote = remotePathFor(realPath);
  const std::size_t slash = remote.find('/', 1);
  if (slash == std::string::npos) return {};  // the root or a bucket
  if (keyBytes(remote.substr(slash), isFolder) <= maxObjectKeyBytes) return {};
  writeLog("Refused " + realPath + ": its key would be longer than the service's " +
           std::to_string(maxObjectKeyBytes) + " bytes");
  return posixError(ENAMETOOLONG);
}

Result<std::size_t> KorimoConnection::longestKeyBelow(const S3FileObjectPtr& folder) {
  // Every key below it, those no name of the volume shows included: a move
  // takes them along too.
  const std::size_t folderKey = keyBytes(folder->realPath, false);
  const std::size_t folderBytes = folderKey == 0 ? 0 : folderKey + 1;  // with its "/"
  std::size_t longest = 0;
  Status listed = withBucketAdapter(folder->bucket, [&](AS3Connection& adapter) {
    longest = 0;  // a retried listing starts again
    return adapter.objectsBelowPath(folder->realPath, [&](const platform::S3ObjectEntry& object) {
      if (!object.key.empty()) longest = std::max(longest, folderBytes + object.key.size());
    });
  });
  if (!listed) return listed.error();
  return longest;
}

}  // namespace korimo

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

}  // namespace korimo

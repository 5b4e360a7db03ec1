/*
 * Lists the cache folder in full, gathers the files that pending uploads name, then unlinks each
 * remaining regular file of the running user that has no part in an upload record.
 */
#include "engine/uploads/CacheLeftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <vector>

#include "engine/cache/cacheObj.h"
#include "engine/uploads/UploadRecordFile.h"
#include "foundation/Log.h"

namespace korimo {

int sweepCacheLeftovers(const std::string& cacheFolder, const std::string& className) {
  if (cacheFolder.empty()) return 0;
  std::error_code ec;
  std::vector<std::filesystem::path> items;
  for (std::filesystem::directory_iterator it(cacheFolder, ec), end; !ec && it != end; it.increment(ec)) {
    items.push_back(it->path());
  }
  // A listing that broke off midway deletes nothing.
  if (ec || items.empty()) return 0;
  std::set<std::string> recorded;
  if (auto records = cacheObj::loadPendingUploads(className)) {
    // Matched later as exact strings, so cacheFolder must be spelled as in these keys.
    for (const auto& [file, record] : records->items()) recorded.insert(file);
  }
  int deleted = 0;
  for (const auto& item : items) {
    const std::string file = item.string();
    struct stat st {};
    // lstat judges a link itself, not its target, so links fail S_ISREG.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Any state but missing keeps the file, an unreadable record included.
    if (recorded.count(file) || uploadrecord::uploadFileOf(file) ||
        uploadrecord::isTemporaryName(item.filename().string()) ||
        uploadrecord::read(file).state != uploadrecord::State::missing) {
      continue;
    }
    if (::unlink(file.c_str()) == 0) ++deleted;
  }
  if (deleted > 0) writeLog("removed " + std::to_string(deleted) + " cached copies left by an earlier run");
  return deleted;
}

}  // namespace korimo

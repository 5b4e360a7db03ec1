#include "engine/uploads/UploadSweep.h"

#include <filesystem>
#include <set>

#include "engine/cache/cacheObj.h"
#include "engine/uploads/PendingUploadStore.h"
#include "engine/moves/MoveJournal.h"
#include "engine/uploads/UploadRecordFile.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"
#include "platform/settings/JsonSettingsStore.h"

namespace korimo {

namespace {

// Whether the pending-upload records of `className` can be trusted: the
// settings file was read, and the class's entry, when there is one, is a
// map whose values are all records.
bool recordStoreReadable(const std::string& className) {
  auto& defaults = standardUserDefaults();
  if (auto* store = dynamic_cast<platform::JsonSettingsStore*>(&defaults); store && store->loadError()) return false;
  std::optional<nlohmann::json> raw = defaults.objectForKey(className + ".uploads");
  if (!raw) return true;
  if (!raw->is_object()) return false;
  for (const auto& [file, record] : raw->items()) {
    if (!record.is_object()) return false;
  }
  return true;
}

}  // namespace

UploadSweepReport sweepStrayUploads(const std::string& uploadsFolder, const std::string& className) {
  UploadSweepReport report;
  // Judged before the rebuild mends the entry: a damaged store is not
  // trusted in this run, whatever could be rebuilt.
  const bool readable = recordStoreReadable(className);
  report.unplaced = rebuildPendingUploadRecordsOnce(uploadsFolder);
  if (!readable) {
    writeLog("pending-upload records unreadable: the uploads folder is left as it is");
    report.skipped = true;
    return report;
  }
  std::error_code ec;
  std::vector<std::filesystem::path> items;
  for (std::filesystem::directory_iterator it(uploadsFolder, ec), end; !ec && it != end; it.increment(ec)) {
    items.push_back(it->path());
  }
  if (ec) {
    report.skipped = true;
    return report;
  }
  std::set<std::string> recorded;
  if (auto records = cacheObj::loadPendingUploads(className)) {
    for (const auto& [file, record] : records->items()) recorded.insert(file);
  }
  for (const auto& item : items) {
    const std::string file = item.string();
    if (uploadrecord::uploadFileOf(file) || uploadrecord::isTemporaryName(item.filename().string())) continue;
    // A record of a move being written when the program ended is never
    // read; the record it was to replace (if any) still is.
    if (MoveJournal::isTemporaryRecordName(item.filename().string())) {
      writeLog("drop the unfinished record of a move " + file);
      std::error_code removeError;
      if (std::filesystem::remove(item, removeError)) ++report.deleted;
      continue;
    }
    // The record of an unfinished folder move is the engine's.
    if (MoveJournal::isRecordName(item.filename().string())) continue;
    if (recorded.count(file) || uploadrecord::read(file).state != uploadrecord::State::missing) {
      ++report.kept;
      continue;
    }
    writeLog("drop lost upload " + file);
    std::error_code removeError;
    if (std::filesystem::remove(item, removeError)) ++report.deleted;
  }
  return report;
}

}  // namespace korimo

#include "engine/uploads/DurableUploads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "engine/uploads/KeptUploadsNotice.h"
#include "engine/uploads/UploadRecordFile.h"
#include "foundation/Log.h"
#include "foundation/Monitor.h"
#include "foundation/PathHelpers.h"
#include "foundation/UserDefaults.h"

namespace korimo {

namespace {

using json = nlohmann::json;

// The settings key of the run that uses the uploads folder now (or last):
// {"boot": the system's boot id then, "clean": whether it ended with every
// upload file flushed}.
constexpr const char* lastRunKey = "PendingUploadsLastRun";

// The system's boot id; KORIMO_BOOT_ID_FILE names another file to read it
// from (tests stand a reboot in with it). "" when it cannot be read.
std::string currentBootId() {
  const char* override = std::getenv("KORIMO_BOOT_ID_FILE");
  std::ifstream in(override != nullptr && *override != '\0' ? override : "/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

std::int64_t modifiedNsOf(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Whether the flush noted in `record` is of the file as `st` shows it now.
bool flushedAsItIs(const json& record, const struct stat& st) {
  if (!record.contains("flushed") || !record["flushed"].is_object()) return false;
  const json& mark = record["flushed"];
  return mark.value("size", std::uint64_t{0}) == static_cast<std::uint64_t>(st.st_size) &&
         mark.value("mtimeNs", std::int64_t{-1}) == modifiedNsOf(st);
}

// Marks every upload file of `folder` that a power loss may have cut short
// (no flush noted since its last change) as unsure: decided now, while it is
// known that the run before ended so, for every start after this one too.
void markUnflushedUploads(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> uploadFiles;
  while (const dirent* item = ::readdir(dir)) {
    if (auto owner = uploadrecord::uploadFileOf(item->d_name)) uploadFiles.push_back(folder + "/" + *owner);
  }
  ::closedir(dir);
  std::vector<std::string> marked;
  for (const std::string& file : uploadFiles) {
    synchronizedOn(standardUserDefaults(), [&] {
      uploadrecord::Read read = uploadrecord::read(file);
      if (read.state != uploadrecord::State::readable || read.record.value("unsure", false)) return;
      struct stat st {};
      if (::lstat(file.c_str(), &st) == 0 && flushedAsItIs(read.record, st)) return;
      read.record["unsure"] = true;
      if (uploadrecord::write(file, read.record)) marked.push_back(read.record.value("path", file));
    });
  }
  tellAboutUnsureUploads(marked);
}

}  // namespace

void judgeEarlierRun(const std::string& folder) {
  static std::once_flag once;
  std::call_once(once, [&] {
    UserDefaults& defaults = standardUserDefaults();
    const std::string boot = currentBootId();
    const std::optional<json> last = synchronizedOn(defaults, [&] { return defaults.objectForKey(lastRunKey); });
    if (boot.empty()) {
      writeLog("the system's boot id cannot be read: pending uploads are taken as the last run left them");
    } else if (last && last->is_object() && last->value("boot", "") != boot && !last->value("clean", false)) {
      writeLog("the last run ended without a quit in an earlier boot of the system: only pending uploads "
               "flushed since their last change are sent");
      markUnflushedUploads(folder);
    }
    synchronizedOn(defaults, [&] {
      defaults.setObject(json{{"boot", boot}, {"clean", false}}, lastRunKey);
      (void)defaults.synchronize();
    });
  });
}

namespace {

// Flushes the file or folder at `path`; errno on failure.
int flushPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  const int rc = ::fsync(fd);
  const int failure = rc == 0 ? 0 : errno;
  ::close(fd);
  return failure;
}

}  // namespace

Status noteUploadDataDurable(const std::string& uploadFile, std::uint64_t size, std::int64_t modifiedNs) {
  return synchronizedOn(standardUserDefaults(), [&]() -> Status {
    uploadrecord::Read file = uploadrecord::read(uploadFile);
    if (file.state != uploadrecord::State::readable) return {};
    const json mark{{"size", size}, {"mtimeNs", modifiedNs}};
    // Noted before: the record as it is now (rewritten since, unflushed,
    // by a rename) is flushed.
    if (file.record.contains("flushed") && file.record["flushed"] == mark) {
      const int failure = flushPath(uploadrecord::recordFileFor(uploadFile), 0);
      if (failure != 0) return posixError(failure);
      return {};
    }
    file.record["flushed"] = mark;
    return uploadrecord::write(uploadFile, file.record);
  });
}

Status flushUploadData(const std::string& uploadFile) {
  const int fd = ::open(uploadFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return posixError(errno);
  struct stat st {};
  int failure = ::fstat(fd, &st) == 0 ? 0 : errno;
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  ::close(fd);
  if (failure == 0) failure = flushPath(deletingLastPathComponent(uploadFile), O_DIRECTORY);
  if (failure != 0) {
    writeLog("the pending upload " + uploadFile + " could not be flushed: " + std::strerror(failure));
    return posixError(failure);
  }
  return noteUploadDataDurable(uploadFile, static_cast<std::uint64_t>(st.st_size), modifiedNsOf(st));
}

bool uploadDataTrusted(const std::string& uploadFile) {
  judgeEarlierRun(deletingLastPathComponent(uploadFile));
  return !uploadDataMarkedUnsure(uploadFile);
}

bool uploadDataMarkedUnsure(const std::string& uploadFile) {
  const uploadrecord::Read file = synchronizedOn(standardUserDefaults(), [&] { return uploadrecord::read(uploadFile); });
  return file.state == uploadrecord::State::readable && file.record.value("unsure", false);
}

void noteRunEndedDurably(const std::string& uploadsFolder) {
  judgeEarlierRun(uploadsFolder);  // this run is the one noted
  const int fd = ::open(uploadsFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  const int rc = ::syncfs(fd);
  const int failure = rc == 0 ? 0 : errno;
  ::close(fd);
  if (failure != 0) {
    writeLog(std::string("the uploads folder could not be flushed at quit: ") + std::strerror(failure));
    return;
  }
  UserDefaults& defaults = standardUserDefaults();
  synchronizedOn(defaults, [&] {
    defaults.setObject(json{{"boot", currentBootId()}, {"clean", true}}, lastRunKey);
    (void)defaults.synchronize();
  });
}

}  // namespace korimo

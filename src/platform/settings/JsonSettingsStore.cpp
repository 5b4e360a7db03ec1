#include "platform/settings/JsonSettingsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <string_view>
#include <system_error>
#include <utility>

#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "foundation/OwnFile.h"
#include "platform/settings/AtomicFile.h"
#include "platform/xdg/PrivateFolder.h"
#include "platform/xdg/XdgPaths.h"

namespace korimo::platform {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF), the only text a JSON file can hold.
bool isUtf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (n - i < length) return false;
    if (byte(i + 1) < low || byte(i + 1) > high) return false;
    for (size_t k = 2; k < length; ++k) {
      if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

// Why `value` cannot be written to JSON and read back unchanged, or empty.
std::string unstorableReason(const json& value) {
  switch (value.type()) {
    case json::value_t::binary:
      return "binary values cannot be stored";
    case json::value_t::discarded:
      return "invalid value";
    case json::value_t::number_float:
      if (!std::isfinite(value.get<double>())) return "NaN and infinite numbers cannot be stored";
      return {};
    case json::value_t::string:
      if (!isUtf8(value.get_ref<const std::string&>())) return "texts must be valid UTF-8";
      return {};
    case json::value_t::array:
      for (const auto& element : value) {
        std::string why = unstorableReason(element);
        if (!why.empty()) return why;
      }
      return {};
    case json::value_t::object:
      for (const auto& [key, element] : value.items()) {
        if (!isUtf8(key)) return "texts must be valid UTF-8";
        std::string why = unstorableReason(element);
        if (!why.empty()) return why;
      }
      return {};
    default:
      return {};
  }
}

// The same for a value stored under `key`.
std::string unstorableReason(const std::string& key, const json& value) {
  if (!isUtf8(key)) return "texts must be valid UTF-8";
  return unstorableReason(value);
}

Error withDescription(Error error, const std::string& description) {
  error.userInfo["NSLocalizedDescription"] = description;
  return error;
}

std::string errnoText(int code) { return std::error_code(code, std::generic_category()).message(); }

// Replaces `file` with `bytes` so that a crash leaves the old or the new
// content (see AtomicFile.h).
Status writeAtomically(const fs::path& file, const std::string& bytes) {
  fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  if (Status st = makePrivateFolder(dir, 1); !st) return st;
  return replaceFileAtomically(file.string(), bytes, 0600);
}

// "20240131T120000Z" for `when`, by default the current time of the process
// clock.
std::string utcStamp(std::optional<std::chrono::system_clock::time_point> when = std::nullopt) {
  std::time_t t = std::chrono::system_clock::to_time_t(when.value_or(Clock::shared().now()));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// Reads `file` as a settings object. Answers none when the file is missing;
// otherwise the object or why it cannot be one. Only a regular file of this
// user is read, reached without a link and without waiting: a link, a fifo
// or another user's file planted there could steer the program (share its
// volumes with everyone, say) or hold its start for good.
std::optional<Result<json>> readSettings(const fs::path& file) {
  const int fd = openOwnRegularFile(file.string(), O_RDONLY);
  if (fd < 0) {
    if (-fd == ENOENT || -fd == ENOTDIR) return std::nullopt;
    if (-fd == ELOOP || -fd == EPERM) {
      return Result<json>(withDescription(posixError(-fd), "it is not a regular file of this user (a link, a fifo "
                                                           "or another user's file is never read)"));
    }
    return Result<json>(posixError(-fd));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return Result<json>(posixError(code));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  try {
    json parsed = json::parse(text);
    if (parsed.is_object()) return Result<json>(std::move(parsed));
    return Result<json>(Error{settingsErrorDomain, settingsFileUnparsable,
                              {{"NSLocalizedDescription", "the settings file is not a JSON object"}}});
  } catch (const json::exception& e) {
    return Result<json>(Error{settingsErrorDomain, settingsFileUnparsable,
                              {{"NSLocalizedDescription", std::string("the settings file is not valid JSON: ") + e.what()}}});
  }
}

// A name beside `file` that nothing holds yet, for setting it aside:
// "<file>.corrupt-<UTC time>", with "-2", "-3", ... after it when taken.
fs::path asideName(const fs::path& file) {
  std::string base = file.string() + ".corrupt-" + utcStamp();
  fs::path aside = base;
  struct stat st {};
  for (int n = 2; ::lstat(aside.c_str(), &st) == 0 && n < 1000; ++n) {
    aside = base + "-" + std::to_string(n);
  }
  return aside;
}

// Whether the read of a settings file failed because what is at its name
// is no regular file of this user.
bool refusedAsNotOwn(const Error& error) { return error.isPosix() && (error.code == ELOOP || error.code == EPERM); }

}  // namespace

fs::path JsonSettingsStore::lastGoodPath(const fs::path& file) { return file.string() + ".last-good"; }

JsonSettingsStore::JsonSettingsStore(fs::path file) : file_(std::move(file)) { load(); }

void JsonSettingsStore::load() {
  // Temporary files of a save that never finished are not settings.
  const std::string tempPrefix = file_.filename().string() + ".tmp-";
  const std::string goodTempPrefix = lastGoodPath(file_).filename().string() + ".tmp-";
  fs::path dir = file_.has_parent_path() ? file_.parent_path() : fs::path(".");
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    const bool temporary = name.rfind(tempPrefix, 0) == 0 || name.rfind(goodTempPrefix, 0) == 0;
    if (temporary && ::unlink(it->path().c_str()) != 0) {
      writeLog("Could not remove the leftover settings file " + it->path().string() + ": " +
               errnoText(errno));
    }
  }

  std::optional<Error> problem;
  {
    auto read = readSettings(file_);
    if (!read) return;  // nothing saved yet
    if (*read) {
      values_ = std::move(read->value());
      return;
    }
    problem = read->error();
  }
  loadError_ = problem;
  const fs::path aside = asideName(file_);
  if (::rename(file_.c_str(), aside.c_str()) == 0) {
    keptAside_ = aside;
    writeLog("Could not load the settings file " + file_.string() + " (" +
             problem->localizedDescription() + "); kept it as " + aside.string() +
             " and started from the default settings");
  } else {
    std::string why = errnoText(errno);
    saveBlocked_ = withDescription(
        Error{settingsErrorDomain, settingsFileKeptAside, {}},
        "the unreadable settings file " + file_.string() + " could not be moved aside (" + why +
            "); settings are not saved until it is removed");
    writeLog("Could not load the settings file " + file_.string() + " (" +
             problem->localizedDescription() + ") nor move it aside (" + why +
             "); settings changes of this run stay in memory only");
  }

  // The copy the last good save left beside it takes its place.
  const fs::path good = lastGoodPath(file_);
  auto backup = readSettings(good);
  if (!backup || !*backup) {
    if (!backup) return;
    writeLog("The last good copy " + good.string() + " cannot be read either: " +
             backup->error().localizedDescription());
    // Not a copy this program saved: set aside too, so that no later start
    // meets it (the next save would replace it in any case).
    if (refusedAsNotOwn(backup->error())) {
      const fs::path goodAside = asideName(good);
      if (::rename(good.c_str(), goodAside.c_str()) == 0) {
        writeLog("Kept what was at " + good.string() + " as " + goodAside.string());
      }
    }
    return;
  }
  struct stat goodStat {};
  if (::lstat(good.c_str(), &goodStat) != 0) return;
  values_ = std::move(backup->value());
  restoredFrom_ = std::chrono::system_clock::from_time_t(goodStat.st_mtim.tv_sec) +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      std::chrono::nanoseconds(goodStat.st_mtim.tv_nsec));
  writeLog("Restored the settings from " + good.string() + ", saved at " + utcStamp(*restoredFrom_));
  if (saveBlocked_) return;
  // Written back at once, so that the next start finds them in place. The
  // store is not shared yet (its caller may hold any lock): no lock here.
  std::string bytes = values_.dump(2, ' ', false, json::error_handler_t::replace);
  bytes += '\n';
  if (Status written = writeAtomically(file_, bytes); !written) {
    writeLog("Could not save the restored settings to " + file_.string() + ": " +
             written.error().localizedDescription() + "; they are kept in memory");
    ++generation_;  // the next save writes them
  }
}

std::optional<json> JsonSettingsStore::objectForKey(const std::string& key) const {
  std::lock_guard guard(mutex_);
  if (auto it = values_.find(key); it != values_.end()) return *it;
  if (auto it = registered_.find(key); it != registered_.end()) return *it;
  return std::nullopt;
}

void JsonSettingsStore::setObject(const json& value, const std::string& key) {
  if (value.is_null()) {
    removeObjectForKey(key);
    return;
  }
  if (std::string why = unstorableReason(key, value); !why.empty()) {
    writeLog("Settings: refused the value for key \"" + key + "\": " + why);
    return;
  }
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(mutex_);
    values_[key] = value;
    generation = ++generation_;
  }
  (void)persistThrough(generation, false);
}

void JsonSettingsStore::setObjectUnsaved(const json& value, const std::string& key) {
  if (std::string why = unstorableReason(key, value); !why.empty()) {
    writeLog("Settings: refused the value for key \"" + key + "\": " + why);
    return;
  }
  std::lock_guard guard(mutex_);
  if (value.is_null()) {
    if (values_.erase(key) != 0) ++generation_;
    return;
  }
  values_[key] = value;
  ++generation_;
}

bool JsonSettingsStore::setEntryUnsaved(const json& value, const std::string& entry, const std::string& key) {
  if (std::string why = unstorableReason(key, value); !why.empty() || !isUtf8(entry)) {
    writeLog("Settings: refused an entry of the value for key \"" + key + "\": " +
             (why.empty() ? std::string("texts must be valid UTF-8") : why));
    return false;
  }
  std::lock_guard guard(mutex_);
  auto stored = values_.find(key);
  if (value.is_null()) {
    if (stored == values_.end() || !stored->is_object() || stored->erase(entry) == 0) return false;
    ++generation_;
    return true;
  }
  if (stored == values_.end() || !stored->is_object()) {
    // Starting from what objectForKey answers: a registered default's copy.
    auto registered = stored == values_.end() ? registered_.find(key) : registered_.end();
    values_[key] = registered != registered_.end() && registered->is_object() ? *registered : json::object();
    stored = values_.find(key);
  }
  auto at = stored->find(entry);
  if (at != stored->end() && *at == value) return false;
  (*stored)[entry] = value;
  ++generation_;
  return true;
}

void JsonSettingsStore::removeObjectForKey(const std::string& key) {
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(mutex_);
    if (values_.erase(key) == 0) return;
    generation = ++generation_;
  }
  (void)persistThrough(generation, false);
}

void JsonSettingsStore::registerDefaults(const json& defaults) {
  if (!defaults.is_object()) {
    writeLog("Settings: ignored a registration of defaults that is not a dictionary");
    return;
  }
  std::lock_guard guard(mutex_);
  for (const auto& [key, value] : defaults.items()) {
    if (value.is_null()) {
      registered_.erase(key);
    } else {
      registered_[key] = value;
    }
  }
}

Status JsonSettingsStore::synchronize() {
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(mutex_);
    generation = generation_;
  }
  return persistThrough(generation, true);
}

json JsonSettingsStore::dictionaryRepresentation() const {
  std::lock_guard guard(mutex_);
  json all = registered_;
  all.update(values_);
  return all;
}

std::optional<Error> JsonSettingsStore::loadError() const {
  std::lock_guard guard(mutex_);
  return loadError_;
}

std::optional<fs::path> JsonSettingsStore::keptAsidePath() const {
  std::lock_guard guard(mutex_);
  return keptAside_;
}

std::optional<std::chrono::system_clock::time_point> JsonSettingsStore::restoredFrom() const {
  std::lock_guard guard(mutex_);
  return restoredFrom_;
}

std::optional<Error> JsonSettingsStore::lastSaveError() const {
  std::lock_guard guard(mutex_);
  return lastSaveError_;
}

Status JsonSettingsStore::persistThrough(std::uint64_t wanted, bool force) {
  std::string bytes;
  std::uint64_t snapshotGeneration = 0;
  std::optional<Error> refused;
  {
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + saveLockTimeout;
    if (!saveDone_.wait_until(lock, deadline, [this] { return !saving_; })) {
      refused = withDescription(posixError(ETIMEDOUT),
                                "another save of the settings did not finish in time");
    } else if (saveBlocked_) {
      refused = saveBlocked_;
    } else if (!force && savedGeneration_ >= wanted) {
      return {};  // another thread's save already carried this change
    } else {
      saving_ = true;
      snapshotGeneration = generation_;
      bytes = values_.dump(2, ' ', false, json::error_handler_t::replace);
      bytes += '\n';
    }
    if (refused) lastSaveError_ = refused;
  }
  if (refused) {
    writeLog("Could not save the settings to " + file_.string() + ": " +
             refused->localizedDescription());
    return *refused;
  }

  Status written = writeAtomically(file_, bytes);
  if (written) {
    // The copy a damaged file is replaced with. Not flushed: it serves when
    // the settings file was damaged later, not after a crash in this save.
    const fs::path good = lastGoodPath(file_);
    if (Status copied = replaceFileAtomically(good.string(), bytes, 0600, false); !copied) {
      writeLog("Could not keep the last good settings in " + good.string() + ": " +
               copied.error().localizedDescription());
    }
  }

  bool recovered = false;
  {
    std::lock_guard guard(mutex_);
    saving_ = false;
    if (written) {
      savedGeneration_ = std::max(savedGeneration_, snapshotGeneration);
      recovered = lastSaveError_.has_value();
      lastSaveError_.reset();
    } else {
      lastSaveError_ = written.error();
    }
  }
  saveDone_.notify_all();
  if (!written) {
    writeLog("Could not save the settings to " + file_.string() + ": " +
             written.error().localizedDescription() + "; the changes are kept in memory");
  } else if (recovered) {
    writeLog("Saved the settings to " + file_.string() + " again");
  }
  return written;
}

std::filesystem::path standardSettingsFile() {
  return std::filesystem::path(configHome()) / applicationFolderName / "defaults.json";
}

}  // namespace korimo::platform

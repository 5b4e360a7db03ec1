// UserDefaults kept in one JSON file (an object of key -> value).
//
// Every change is written to disk before the setter returns: the whole
// object goes to a temporary file in the same folder (mode 0600, folder
// 0700), which is flushed, renamed over the settings file, and the folder is
// flushed. A crash at any moment leaves either the old file or the new one.
// Temporary files left by a crash are removed when the store loads.
//
// Every successful save also leaves a copy of what it wrote beside the file,
// "<name>.last-good" (written whole or not at all, but not flushed). A
// settings file that cannot be read or parsed is never replaced silently:
// it is renamed aside to "<name>.corrupt-<UTC time>", the problem is logged
// and kept in loadError(), and the store starts from that last good copy
// when it reads as settings (restoredFrom() tells when it was saved; the
// file is written again from it at once), else from the registered
// defaults. When even the renaming fails, saving is refused so the file
// stays as it is. Either file is read only as a regular file of this user,
// reached without a link and without waiting: anything else at its name (a
// link, a fifo, another user's file) is never read and counts as a file
// that cannot be read; at the last good copy it is renamed aside the same
// way.
//
// A failing save (full disk, folder not writable) is logged and remembered in
// lastSaveError(); the values stay in memory and synchronize() answers the
// error. The next successful save writes everything.
//
// Locks: mutex_ guards all the data below; it is held only briefly and never
// across disk I/O or logging. Saves take turns through the `saving_` flag
// (guarded by mutex_, waited for on saveDone_ with a deadline), so snapshots
// reach the disk in the order they were taken and an older snapshot never
// replaces a newer one. Group commit: a setter remembers the generation its
// change produced; when its turn comes and that generation is already on
// disk (another thread's save carried it), it writes nothing.
// Callers may hold the Monitor of the base class around any of this.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/Error.h"
#include "foundation/RankedMutex.h"
#include "foundation/UserDefaults.h"

namespace korimo::platform {

// Domain of the errors about the content of a settings file.
inline constexpr const char* settingsErrorDomain = "KorimoSettingsErrorDomain";
// Codes of settingsErrorDomain.
inline constexpr int settingsFileUnparsable = 1;  // not JSON, or not a JSON object
inline constexpr int settingsFileKeptAside = 2;   // saving refused: bad file still in place

class JsonSettingsStore final : public UserDefaults {
 public:
  // Loads `file` (a missing file is an empty store). Never fails: problems
  // are reported through loadError() and the log.
  explicit JsonSettingsStore(std::filesystem::path file);

  std::optional<json> objectForKey(const std::string& key) const override;
  void setObject(const json& value, const std::string& key) override;
  void setObjectUnsaved(const json& value, const std::string& key) override;
  // In place: its cost does not grow with the object's entries.
  bool setEntryUnsaved(const json& value, const std::string& entry, const std::string& key) override;
  void removeObjectForKey(const std::string& key) override;
  void registerDefaults(const json& defaults) override;
  Status synchronize() override;
  json dictionaryRepresentation() const override;

  // What went wrong reading the file at construction, or none.
  std::optional<Error> loadError() const;
  // Where an unreadable file was moved, or none.
  std::optional<std::filesystem::path> keptAsidePath() const;
  // After an unreadable file: when the last good copy that replaced it was
  // saved (its modification time), or none when none could be read.
  std::optional<std::chrono::system_clock::time_point> restoredFrom() const;
  // The last good copy beside `file`.
  static std::filesystem::path lastGoodPath(const std::filesystem::path& file);
  // The error of the most recent save when it failed, none after a success.
  std::optional<Error> lastSaveError() const;
  const std::filesystem::path& path() const { return file_; }

  // Longest wait for another thread's save to finish.
  static constexpr std::chrono::seconds saveLockTimeout{30};

 private:
  void load();
  // Saves the current values unless generation `wanted` is already on disk
  // (always saves when `force`). Waits at most saveLockTimeout for its turn.
  Status persistThrough(std::uint64_t wanted, bool force);

  const std::filesystem::path file_;

  mutable RankedMutex mutex_{lockRank::settingsStore, "JsonSettingsStore::mutex_"};
  // protects the following
  json values_ = json::object();      // stored values
  json registered_ = json::object();  // registered defaults, never saved
  std::uint64_t generation_ = 0;      // bumped by every change of values_
  std::uint64_t savedGeneration_ = 0; // newest generation known on disk
  bool saving_ = false;               // a thread is writing the file
  std::optional<Error> loadError_;
  std::optional<std::filesystem::path> keptAside_;
  std::optional<std::chrono::system_clock::time_point> restoredFrom_;
  std::optional<Error> saveBlocked_;  // set when a bad file could not be moved aside
  std::optional<Error> lastSaveError_;
  std::condition_variable_any saveDone_;  // signalled when saving_ becomes false
};

// The settings file of the program, $XDG_CONFIG_HOME/korimo-client/defaults.json
// (read from the environment when called).
std::filesystem::path standardSettingsFile();

}  // namespace korimo::platform

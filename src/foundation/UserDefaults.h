// The program's global settings: a key-value store of JSON values in two
// layers. Values written by the user or the program persist across runs;
// registered defaults live in memory only and answer keys never written.
//
// Locks:
// - The Monitor base is for callers only: code that reads and rewrites a
//   group of related records takes synchronizedOn(standardUserDefaults(), ...)
//   so that such groups do not interleave. The store never takes it itself.
// - Each implementation guards its data with its own internal lock, distinct
//   from the monitor, so every method below is safe to call from any thread
//   without outside locking. Lock order: docs/locking.md.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/Monitor.h"
#include "foundation/Result.h"

namespace korimo {

class UserDefaults : public Monitor {
 public:
  using json = nlohmann::json;

  UserDefaults() : Monitor(lockRank::userDefaults, "UserDefaults") {}
  ~UserDefaults() override = default;

  // The value stored under `key`, else the registered default, else none.
  virtual std::optional<json> objectForKey(const std::string& key) const = 0;

  // Stores `value` under `key` and saves. A null value removes the key. A
  // value that cannot be stored faithfully (text that is not UTF-8, NaN or
  // infinite numbers, binary values) is refused with a log line and nothing
  // changes. A failing save is logged; the value stays in memory and goes to
  // disk with the next successful save.
  virtual void setObject(const json& value, const std::string& key) = 0;

  // Stores `value` under `key` like setObject, but only in memory: it
  // reaches the disk with the next save (any setter's, or synchronize()).
  // For a value that is kept durably elsewhere as well, whose copy here may
  // lag behind on disk for a moment.
  virtual void setObjectUnsaved(const json& value, const std::string& key) = 0;

  // Changes one entry of the JSON object stored under `key`, in memory only
  // (as setObjectUnsaved): `value` is stored under `entry`, a null value
  // removes it. A stored value that is no object counts as an empty one.
  // Answers whether the stored object changed (false also for a value that
  // cannot be stored, refused as setObject refuses it). Its cost does not
  // grow with the number of entries where the implementation keeps the
  // values in memory (the settings file does).
  virtual bool setEntryUnsaved(const json& value, const std::string& entry, const std::string& key);

  // Removes the stored value of `key` (the registered default answers again)
  // and saves.
  virtual void removeObjectForKey(const std::string& key) = 0;

  // Adds the entries of a JSON object to the registered defaults (in memory,
  // never saved). A later registration of a key replaces the registered
  // value; stored values are never touched. A non-object is logged and
  // ignored.
  virtual void registerDefaults(const json& defaults) = 0;

  // Writes the current stored values to disk now and answers whether that
  // worked.
  virtual Status synchronize() = 0;

  // Every key with its current answer: registered defaults overlaid with the
  // stored values.
  virtual json dictionaryRepresentation() const = 0;

  // true for a Boolean true, a non-zero number, or a text "YES"/"true" (any
  // case) or a non-zero integer text; false otherwise, and when absent.
  bool boolForKey(const std::string& key) const;
  // The text stored under `key`; none when absent or not a text.
  std::optional<std::string> stringForKey(const std::string& key) const;
  // The array stored under `key`; none when absent or not an array.
  std::optional<json> arrayForKey(const std::string& key) const;
  // The JSON object stored under `key`; none when absent or not an object.
  std::optional<json> dictionaryForKey(const std::string& key) const;

  void setBool(bool value, const std::string& key) { setObject(json(value), key); }
  // Stores `value`, or removes the key when it is none.
  void setValue(const std::optional<json>& value, const std::string& key);
};

// How the standard object is made. The program plugs in the platform layer's
// settings file ($XDG_CONFIG_HOME/korimo-client/defaults.json) at start,
// before the first standardUserDefaults() call. Thread-safe.
using UserDefaultsFactory = std::function<std::unique_ptr<UserDefaults>()>;
void setStandardUserDefaultsFactory(UserDefaultsFactory factory);

// The one settings object of the process, made on first use by the plugged-in
// factory and kept for the life of the process. Thread-safe. Calling it with
// no factory plugged in is a fault of the program: it is logged to stderr and
// the process aborts.
UserDefaults& standardUserDefaults();

// Tests only: puts `replacement` in place of the standard object and hands
// back the previous one (keep it alive while references to it may still be
// in use). A null replacement makes the next standardUserDefaults() call open
// the file again from the current environment.
std::unique_ptr<UserDefaults> replaceStandardUserDefaultsForTesting(
    std::unique_ptr<UserDefaults> replacement);

}  // namespace korimo

/*
 * Keeps one JSON array of connection records in memory and in the user defaults, and reads or
 * changes single values in it. Value access goes through findSavedConnection, which identifies a
 * record by class name and options and appends a bare one when none matches, so even a read can
 * write to the defaults. The typed getters and setters add a type check or turn an absent value
 * into an erase. One recursive lock guards the array, and each change is saved before the lock is
 * released.
 */
#include "engine/ConnectionSettings.h"

#include "engine/ConnectionClass.h"
#include "foundation/Constants.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/UserDefaults.h"

namespace korimo {

namespace {

using json = nlohmann::json;

struct SettingsState {
  Monitor lock{lockRank::connectionSettings, "connectionSettingsLock"};
  // guarded by lock
  bool loaded = false;
  json list = json::array();
};

SettingsState& state() {
  static auto* s = new SettingsState;
  return *s;
}

const std::string& settingsKey() { return rawValue(MountPreferencesKeys::CustomPluginSettings); }

// The list, loaded on first use; the caller holds the lock.
json& list() {
  auto& s = state();
  if (!s.loaded) {
    // Set before the read, so a missing or non-array stored value counts as an empty list and is
    // not looked up again.
    s.loaded = true;
    s.list = json::array();
    std::optional<json> stored = standardUserDefaults().objectForKey(settingsKey());
    if (stored && stored->is_array()) {
      for (const auto& record : *stored) {
        // Entries that are not objects are skipped, and indexes count only the kept ones: from a
        // stored [{..}, 5, {..}] the second object gets index 1. The next save writes the list
        // without the skipped entry.
        if (record.is_object()) s.list.push_back(record);
      }
    }
  }
  return s.list;
}

// Writes the list and synchronises; the caller holds the lock.
void save() {
  auto& defaults = standardUserDefaults();
  // The whole array is written each time. The outcome of synchronize() is dropped, so callers do
  // not learn of a failure.
  defaults.setObject(list(), settingsKey());
  (void)defaults.synchronize();
}

}  // namespace

Monitor& ConnectionSettings::connectionSettingsLock() { return state().lock; }

json ConnectionSettings::savedConnectionSettings() {
  // The lambda returns by value, so the caller gets a copy that later changes do not touch.
  return synchronizedOn(state().lock, [] { return list(); });
}

bool ConnectionSettings::isEmpty() {
  return synchronizedOn(state().lock, [] { return list().empty(); });
}

bool ConnectionSettings::recordMatches(const json& record, const ConnectionOptions& options,
                                       const std::string& className) {
  if (!record.is_object()) return false;
  auto cls = record.find(mountClassNameKey);
  auto opts = record.find(mountOptionsKey);
  if (cls == record.end() || !cls->is_string() || cls->get<std::string>() != className) return false;
  if (opts == record.end()) return false;
  // A known class decides by its own rule when two option values are equal; for a name without a
  // class, plain JSON equality is used.
  if (const ConnectionClass* connectionClass = connectionClassNamed(className)) {
    return connectionClass->optionsEqual(options, *opts);
  }
  return options == *opts;
}

// Returns a copy of the record and its index. The index holds only while the caller keeps the
// lock, because a removal shifts the records behind it.
std::pair<json, std::size_t> ConnectionSettings::findSavedConnection(const ConnectionOptions& options,
                                                                     const std::string& className) {
  return synchronizedOn(state().lock, [&] {
    json& records = list();
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (recordMatches(records[i], options, className)) return std::make_pair(records[i], i);
    }
    json record = {{mountClassNameKey, className}, {mountOptionsKey, options}};
    records.push_back(record);
    save();
    // With three records and no match, the new one is the fourth and its index is 4 - 1 = 3.
    return std::make_pair(record, records.size() - 1);
  });
}

std::optional<json> ConnectionSettings::connectionValue(const std::string& key, const ConnectionOptions& options,
                                                        const std::string& className) {
  json record = findSavedConnection(options, className).first;
  auto it = record.find(key);
  // An absent key gives nullopt, but a stored JSON null comes back as a value.
  if (it == record.end()) return std::nullopt;
  return *it;
}

void ConnectionSettings::setConnectionValue(const std::optional<json>& value, const std::string& key,
                                            const ConnectionOptions& options, const std::string& className) {
  // The lock spans the lookup and the write-back, so the index still names the same record. For a
  // connection without a record this saves twice: once when the bare record is appended and once
  // with the value.
  synchronizedOn(state().lock, [&] {
    auto [record, index] = findSavedConnection(options, className);
    if (value) {
      record[key] = *value;
    } else {
      // Erasing a key that is not there does nothing; the record itself stays.
      record.erase(key);
    }
    list()[index] = record;
    save();
  });
}

std::optional<std::string> ConnectionSettings::connectionLabel(const ConnectionOptions& options,
                                                               const std::string& className) {
  auto value = connectionValue(mountLabelKey, options, className);
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

void ConnectionSettings::setConnectionLabel(const std::optional<std::string>& label,
                                            const ConnectionOptions& options, const std::string& className) {
  // An empty label is stored as a string; only nullopt erases the key.
  setConnectionValue(label ? std::optional<json>(*label) : std::nullopt, mountLabelKey, options, className);
}

bool ConnectionSettings::connectionAutoMount(const ConnectionOptions& options, const std::string& className) {
  // Unset and non-boolean values both read as false here, while connectionFlag keeps them apart
  // from a stored false.
  return connectionFlag(mountAutoMountKey, options, className).value_or(false);
}

void ConnectionSettings::setConnectionAutoMount(bool on, const ConnectionOptions& options,
                                                const std::string& className) {
  setConnectionValue(json(on), mountAutoMountKey, options, className);
}

std::optional<bool> ConnectionSettings::connectionFlag(const std::string& key, const ConnectionOptions& options,
                                                       const std::string& className) {
  auto value = connectionValue(key, options, className);
  // Only a JSON boolean counts: a stored number 1 gives nullopt, not true.
  if (value && value->is_boolean()) return value->get<bool>();
  return std::nullopt;
}

void ConnectionSettings::setConnectionFlag(const std::string& key, std::optional<bool> value,
                                           const ConnectionOptions& options, const std::string& className) {
  setConnectionValue(value ? std::optional<json>(*value) : std::nullopt, key, options, className);
}

std::optional<bool> ConnectionSettings::connectionAppleDouble(const ConnectionOptions& options,
                                                              const std::string& className) {
  // Nullopt means that no choice is stored, which leaves the default to the caller.
  return connectionFlag(mountAppleDoubleKey, options, className);
}

void ConnectionSettings::setConnectionAppleDouble(std::optional<bool> value, const ConnectionOptions& options,
                                                  const std::string& className) {
  setConnectionFlag(mountAppleDoubleKey, value, options, className);
}

std::optional<bool> ConnectionSettings::connectionEncrypt(const ConnectionOptions& options,
                                                          const std::string& className) {
  return connectionFlag(mountEncryptKey, options, className);
}

void ConnectionSettings::setConnectionEncrypt(std::optional<bool> value, const ConnectionOptions& options,
                                              const std::string& className) {
  setConnectionFlag(mountEncryptKey, value, options, className);
}

void ConnectionSettings::removeConnectionSettings(const ConnectionOptions& options, const std::string& className) {
  synchronizedOn(state().lock, [&] {
    // A connection without a record gets one appended here and erased again below, so the list
    // ends as it began.
    std::size_t index = findSavedConnection(options, className).second;
    json& records = list();
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(index));
    save();
  });
}

void ConnectionSettings::resetForTesting() {
  synchronizedOn(state().lock, [] {
    // Only the memory copy is dropped; the stored list stays and is loaded again on the next use.
    state().loaded = false;
    state().list = json::array();
  });
}

}  // namespace korimo

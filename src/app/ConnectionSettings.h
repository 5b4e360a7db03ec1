// The saved per-connection settings: one record per connection (class name,
// options, label and the switches "MountFSAutoMount", "MountFSAppleDouble",
// "MountFSEncrypt"), kept in order under "CustomPluginSettings" in the
// standard user defaults and mirrored in memory. A record is addressed by
// (class name, options); every lookup creates the record it does not find.
//
// Lock: connectionSettingsLock() (recursive) guards the in-memory list; each
// setter holds it across lookup, change, write and synchronize. Callers may
// take it around several calls. Lock order: docs/locking.md.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/ConnectionOptions.h"
#include "foundation/Monitor.h"

namespace korimo {

class ConnectionSettings {
 public:
  ConnectionSettings() = delete;
  using json = nlohmann::json;

  static Monitor& connectionSettingsLock();
  // A copy of the list (loaded from the user defaults on first use; a
  // stored value that is not a list of objects counts as empty).
  static json savedConnectionSettings();
  static bool isEmpty();

  // The matching record and its index; a new record is appended and saved
  // when none matches.
  static std::pair<json, std::size_t> findSavedConnection(const ConnectionOptions& options,
                                                          const std::string& className);
  static std::optional<json> connectionValue(const std::string& key, const ConnectionOptions& options,
                                             const std::string& className);
  // An absent value removes the key.
  static void setConnectionValue(const std::optional<json>& value, const std::string& key,
                                 const ConnectionOptions& options, const std::string& className);
  static std::optional<std::string> connectionLabel(const ConnectionOptions& options, const std::string& className);
  static void setConnectionLabel(const std::optional<std::string>& label, const ConnectionOptions& options,
                                 const std::string& className);
  static bool connectionAutoMount(const ConnectionOptions& options, const std::string& className);
  static void setConnectionAutoMount(bool on, const ConnectionOptions& options, const std::string& className);
  static std::optional<bool> connectionFlag(const std::string& key, const ConnectionOptions& options,
                                            const std::string& className);
  static void setConnectionFlag(const std::string& key, std::optional<bool> value,
                                const ConnectionOptions& options, const std::string& className);
  static std::optional<bool> connectionAppleDouble(const ConnectionOptions& options, const std::string& className);
  static void setConnectionAppleDouble(std::optional<bool> value, const ConnectionOptions& options,
                                       const std::string& className);
  static std::optional<bool> connectionEncrypt(const ConnectionOptions& options, const std::string& className);
  static void setConnectionEncrypt(std::optional<bool> value, const ConnectionOptions& options,
                                   const std::string& className);
  static void removeConnectionSettings(const ConnectionOptions& options, const std::string& className);

  // Whether a record describes (className, options): same class name, and
  // options equal as that connection class judges them (plain equality for
  // a name that is no connection class).
  static bool recordMatches(const json& record, const ConnectionOptions& options, const std::string& className);

  // Tests only: forget the in-memory list so the next use reloads it.
  static void resetForTesting();
};

}  // namespace korimo

/*
 * Maps preference keys to their stored strings and back, and registers the starting values. The
 * reverse search goes through rawValue, so the string table is the single place for the spellings.
 */
#include "foundation/MountPreferencesKeys.h"

#include <nlohmann/json.hpp>

#include "foundation/UserDefaults.h"

namespace korimo {

const std::string& rawValue(MountPreferencesKeys key) {
  // Indexed by the enumerator's value, so the order must match the enum: AutoMount is 1 and gives
  // "auto-mount". A missing entry would still compile and leave the last string empty.
  static const std::array<std::string, allMountPreferencesKeys.size()> stored = {
      "CustomPluginSettings", "auto-mount",         "auto-launch",
      "apple-double",         "DontShowReminder",   "DontShowQuitReminder",
      "VolumesPath",          "SkipFinderSyncEnableNotif", "EnableEncrypt",
      "SkipWelcomeEncrypt",   "MountAsNetwork",     "AllowOthers",
      "DisableThumnails",     "HasSeenSignUp",
  };
  return stored[static_cast<size_t>(key)];
}

std::optional<MountPreferencesKeys> mountPreferencesKeyFromString(std::string_view text) {
  for (MountPreferencesKeys key : allMountPreferencesKeys) {
    if (rawValue(key) == text) return key;
  }
  return std::nullopt;
}

void registerDefaultPreferences() {
  using K = MountPreferencesKeys;
  nlohmann::json defaults = nlohmann::json::object();
  defaults[rawValue(K::CustomPluginSettings)] = nlohmann::json::array();
  defaults[rawValue(K::AutoMount)] = true;
  defaults[rawValue(K::AppleDouble)] = false;
  defaults[rawValue(K::EnableEncrypt)] = true;
  defaults[rawValue(K::MountAsNetwork)] = false;
  defaults[rawValue(K::AllowOthers)] = false;
  defaults[rawValue(K::DisableThumnails)] = true;
  standardUserDefaults().registerDefaults(defaults);
}

}  // namespace korimo

// The preference keys of the client and the defaults registered for them at
// start-up. Each key is stored in the settings under its raw value, which is
// not always the case name ("auto-mount", and "DisableThumnails" is spelled
// that way on purpose: it is the stored key).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace korimo {

enum class MountPreferencesKeys {
  CustomPluginSettings,       // array of saved connection entries
  AutoMount,                  // Bool, registered true
  AutoLaunch,                 // Bool, not registered (reads false)
  AppleDouble,                // Bool, registered false
  DontShowReminder,           // Bool, not registered
  DontShowQuitReminder,       // Bool, not registered
  VolumesPath,                // String, not registered
  SkipFinderSyncEnableNotif,  // Bool, not registered
  EnableEncrypt,              // Bool, registered true
  SkipWelcomeEncrypt,         // Bool, not registered
  MountAsNetwork,             // Bool, registered false
  AllowOthers,                // Bool, registered false
  DisableThumnails,           // Bool, registered true
  HasSeenSignUp,              // Bool, not registered (reads false)
};

// Every key, in declaration order.
inline constexpr std::array<MountPreferencesKeys, 14> allMountPreferencesKeys = {
    MountPreferencesKeys::CustomPluginSettings, MountPreferencesKeys::AutoMount,
    MountPreferencesKeys::AutoLaunch,           MountPreferencesKeys::AppleDouble,
    MountPreferencesKeys::DontShowReminder,     MountPreferencesKeys::DontShowQuitReminder,
    MountPreferencesKeys::VolumesPath,          MountPreferencesKeys::SkipFinderSyncEnableNotif,
    MountPreferencesKeys::EnableEncrypt,        MountPreferencesKeys::SkipWelcomeEncrypt,
    MountPreferencesKeys::MountAsNetwork,       MountPreferencesKeys::AllowOthers,
    MountPreferencesKeys::DisableThumnails,     MountPreferencesKeys::HasSeenSignUp,
};

// The key under which the preference is stored.
const std::string& rawValue(MountPreferencesKeys key);

// The key whose stored string equals `text` exactly (case-sensitive, whole
// string), or none.
std::optional<MountPreferencesKeys> mountPreferencesKeyFromString(std::string_view text);

// Registers, in one registration on standardUserDefaults(), the defaults of
// the seven registered keys. Stored values are untouched; calling it again
// changes nothing.
void registerDefaultPreferences();

}  // namespace korimo

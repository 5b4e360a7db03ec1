/*
 * Answers the account API's settings from the settings store, with the values of a JSON data file
 * as defaults. The getters go through setting(), which registers those defaults before it reads,
 * so a caller needs no set-up call first. Only the invitation address has a further fallback,
 * built from the current service domain.
 */
#include "backend/AccountSettings.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>

#include "backend/BackendState.h"
#include "foundation/Log.h"
#include "foundation/UserDefaults.h"
#include "platform/resources/DataDirectory.h"

namespace korimo {

namespace {

std::optional<nlohmann::json> readDefaultsFile() {
  auto data = platform::dataDirectory();
  if (!data) return std::nullopt;
  std::ifstream in(*data / "settings" / "account-defaults.json");
  if (!in) return std::nullopt;
  // With exceptions off, malformed JSON comes back as a discarded value; it and JSON that is not
  // an object count as an absent file.
  auto parsed = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::optional<std::string> setting(const char* key) {
  registerAccountSettingDefaults();
  return standardUserDefaults().stringForKey(key);
}

}  // namespace

bool registerAccountSettingDefaults() {
  // The file is read once; registering again is cheap and also covers a
  // settings store that was replaced since (tests do that).
  static std::once_flag once;
  static std::optional<nlohmann::json> defaults;
  // A failed first read is final: it is logged once and not tried again while the process runs.
  std::call_once(once, [] {
    defaults = readDefaultsFile();
    if (!defaults) writeLog("The built-in account settings (settings/account-defaults.json) are missing");
  });
  if (!defaults) return false;
  standardUserDefaults().registerDefaults(*defaults);
  return true;
}

std::optional<std::string> invitationServiceBaseURL() {
  if (auto stored = setting(invitationServiceBaseURLKey)) return stored;
  return "https://invitations." + serviceDomain();
}
std::optional<std::string> betaServiceDomain() { return setting(betaServiceDomainKey); }
std::optional<std::string> invitationAccessToken() { return setting(invitationAccessTokenKey); }
std::optional<std::string> accountCreationCaptchaResponse() {
  return setting(accountCreationCaptchaResponseKey);
}

}  // namespace korimo

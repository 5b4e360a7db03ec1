// The settings of the account API that are not the service domain: where the
// invitation service is, which service domain is the beta one, the
// invitation service's access token and the fixed answer of the
// account-creation form. Their built-in values ship as a data file
// (settings/account-defaults.json in the data folder), registered as
// defaults of the settings store; a value stored in the settings overrides
// it. They are read at each use. The invitation service follows the service
// domain ("https://invitations." + the domain) unless a value is stored.
//
// No lock of its own: the settings store is thread-safe.
#pragma once

#include <optional>
#include <string>

namespace korimo {

inline constexpr const char* invitationServiceBaseURLKey = "invitationServiceBaseURL";
inline constexpr const char* betaServiceDomainKey = "betaServiceDomain";
inline constexpr const char* invitationAccessTokenKey = "invitationAccessToken";
inline constexpr const char* accountCreationCaptchaResponseKey = "accountCreationCaptchaResponse";

// Registers the built-in values of the data file as settings defaults.
// Answers false (and logs) when the file is missing or unreadable; the
// settings then answer only what was stored.
bool registerAccountSettingDefaults();

// Each answers the setting's text, none when it is neither stored nor
// registered, or not a text (the invitation service's address then follows
// the service domain).
std::optional<std::string> invitationServiceBaseURL();
std::optional<std::string> betaServiceDomain();
std::optional<std::string> invitationAccessToken();
std::optional<std::string> accountCreationCaptchaResponse();

}  // namespace korimo

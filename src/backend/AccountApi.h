// The account side of the service: login for temporary keys, sign-up with the
// invitation and e-mail verification. Both block their caller for their
// exchanges (each with a deadline) and must not run on the GUI thread.
//
// Errors: a transport error of the HTTP layer unchanged; a service refusal as
// domain "login" / "signup", code -1, the text to show as description; EIO for
// anything else.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "foundation/Result.h"

namespace korimo::account {

// Exchanges e-mail and password for temporary keys and stores all five fields
// in sharedCredentials() (and the secret store).
Status login(const std::string& user, const std::string& password);

// Invitation → verification (asked through the prompt) → account creation →
// login. parentWindow is opaque to the backend (the window layer's handle).
Status signup(void* parentWindow, const std::string& firstName, const std::string& lastName,
              const std::string& user, const std::string& password);

// Asks the user for the e-mail verification number (1…999999); none when they
// cancel. The window layer installs the real prompt; without one the answer is
// none.
using VerificationPrompt = std::function<std::optional<int>()>;
void setVerificationPrompt(VerificationPrompt prompt);
std::optional<int> askVerificationCode();

}  // namespace korimo::account

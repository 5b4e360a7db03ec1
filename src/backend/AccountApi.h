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
// The same, for a caller that sends it without availableBucketsLock: the
// reply's keys are stored only when `stillWanted` (asked under that lock
// just before the write) answers true; otherwise nothing changes and the
// answer is the cancel error.
Status login(const std::string& user, const std::string& password, const std::function<bool()>& stillWanted);

// Invitation → verification (asked through the prompt) → account creation →
// login. parentWindow is opaque to the backend (the window layer's handle).
Status signup(void* parentWindow, const std::string& firstName, const std::string& lastName,
              const std::string& user, const std::string& password);

// Asks the user for the e-mail verification number (1…999999); none when they
// cancel. The window layer installs the real prompt; without one the answer is
// none.
using VerificationPrompt = std::function<std::optional<int>()>;
void setVerificationPrompt(VerificationPrompt prompt);
// Runs the prompt on the main queue and waits for it (at most 30 minutes; a
// prompt still open then counts as cancelled). An answer outside 1…999999
// counts as cancelled too. Must not be called on the main thread's behalf
// from a task that the main queue waits for.
std::optional<int> askVerificationCode();

// What the prompt makes of the text typed into its field: an optional "+"
// or "-" followed by decimal digits only, and only 1…999999 is an answer
// ("+42" and "000042" are 42; "0", "-5", "1234567", " 42", "4 2", "" are
// none, and the prompt asks again).
std::optional<int> verificationNumberFromEntry(const std::string& entry);

}  // namespace korimo::account

// The e-mail verification prompt of the sign-up. The account code calls the
// installed prompt on the main queue (the GUI thread) from its worker and
// waits; the prompt is a modal input dialog (objectName
// "verificationCodeDialog") that asks again until the entry is a number
// 1…999999 by account::verificationNumberFromEntry, or the user cancels.
// No state of its own.
#pragma once

#include <optional>

class QWidget;

namespace korimo {

// GUI thread only: shows the dialog and answers the number, none when
// cancelled.
std::optional<int> askVerificationCodeOnGuiThread(QWidget* parent = nullptr);

// Installs askVerificationCodeOnGuiThread as the account code's prompt.
void installVerificationPrompt();

}  // namespace korimo

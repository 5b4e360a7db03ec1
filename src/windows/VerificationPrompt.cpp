/*
 * Asks for the e-mailed verification code in a modal dialog, repeating until the entry parses or
 * the user cancels, and registers that question with the account code.
 */
#include "windows/VerificationPrompt.h"

#include <QApplication>
#include <QInputDialog>
#include <QLineEdit>

#include "backend/AccountApi.h"
#include "foundation/Localizer.h"

namespace korimo {

std::optional<int> askVerificationCodeOnGuiThread(QWidget* parent) {
  if (!parent) parent = QApplication::activeWindow();
  QString hint;
  for (;;) {
    // A new dialog for each try starts with an empty entry; the hint appears from the second try
    // on.
    QInputDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("verificationCodeDialog"));
    dialog.setWindowTitle(QString::fromStdString(Localizer::localizedStringForKey("appName")));
    dialog.setInputMode(QInputDialog::TextInput);
    QString text = QStringLiteral("Enter the verification code sent to your e-mail address.");
    if (!hint.isEmpty()) text += QStringLiteral("\n") + hint;
    dialog.setLabelText(text);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    if (auto number = account::verificationNumberFromEntry(dialog.textValue().toStdString())) return number;
    hint = QStringLiteral("The code is a number from 1 to 999999.");
  }
}

void installVerificationPrompt() {
  // No parent is bound here, so the window active at the time of asking is used.
  account::setVerificationPrompt([] { return askVerificationCodeOnGuiThread(); });
}

}  // namespace korimo

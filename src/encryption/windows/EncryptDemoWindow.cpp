/*
 * Builds the whole dialog in its constructor and ties the check box directly to the stored
 * preference, so closing has nothing to apply. Continue only closes the dialog; the skip flag is
 * written from the finished signal.
 */
#include "encryption/windows/EncryptDemoWindow.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "encryption/windows/WindowParts.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/UserDefaults.h"
#include "windows/MyButton.h"

namespace korimo {

EncryptDemoWindow::EncryptDemoWindow(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("EncryptDemoWindow"));
  auto* layout = new QVBoxLayout(this);
  title = windowLabel(this, "title", true);
  detail1 = windowLabel(this, "detail1");
  detail2 = windowLabel(this, "detail2");
  enableEncrypt = checkBox(this, "enableEncrypt");
  continueButton = primaryButton(this, "continue");
  for (QWidget* w : std::initializer_list<QWidget*>{title, detail1, detail2, enableEncrypt}) layout->addWidget(w);
  layout->addLayout(buttonRow(nullptr, continueButton));

  continueButton->setText(buttonTitle("notifyContinue"));
  enableEncrypt->setText(buttonTitle("menu_enable_encrypt"));
  title->setText(L("welcome-encrypt-title"));
  setWindowTitle(L("welcome-encrypt-title"));
  detail1->setText(L("welcome-encrypt-detail1"));
  detail2->setText(L("welcome-encrypt-detail2"));
  const std::string enableKey(rawValue(MountPreferencesKeys::EnableEncrypt));
  // Set before toggled is connected, so that loading the stored value does not write it straight
  // back.
  enableEncrypt->setChecked(standardUserDefaults().boolForKey(enableKey));
  connect(enableEncrypt, &QCheckBox::toggled, this,
          [enableKey](bool on) { standardUserDefaults().setBool(on, enableKey); });
  connect(continueButton, &QPushButton::clicked, this, [this] { continueAction(); });
  // Hangs on finished rather than on the button, because Escape and the title bar's close button
  // end the dialog without passing through continueAction.
  connect(this, &QDialog::finished, this, [this] { windowWillClose(); });
  // The minimum width and the texts must be in place before adjustSize, which computes the size
  // from them.
  setMinimumWidth(440);
  adjustSize();
}

void EncryptDemoWindow::continueAction() { close(); }

void EncryptDemoWindow::windowWillClose() {
  standardUserDefaults().setBool(true, std::string(rawValue(MountPreferencesKeys::SkipWelcomeEncrypt)));
}

}  // namespace korimo

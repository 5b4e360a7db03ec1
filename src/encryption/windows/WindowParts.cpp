/*
 * Makes the labels, fields, bars and buttons of the encryption windows, so that they look and
 * behave alike. Each control belongs to the parent it is given and carries its outlet's name as
 * object name; its text is left to the window's set-up, which gets it through the localization
 * helpers.
 */
#include "encryption/windows/WindowParts.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "engine/crypt/CryptJobSupport.h"
#include "encryption/windows/FolderPasswordFormatter.h"
#include "foundation/Localizer.h"
#include "windows/AccountFlow.h"
#include "windows/FocusingTextField.h"
#include "windows/MyButton.h"

namespace korimo {

QString L(const char* key) { return QString::fromStdString(Localizer::localizedStringForKey(key)); }

QString buttonTitle(const char* key) { return plainButtonTitle(Localizer::localizedStringForKey(key)); }

QString formatted(const char* key, const std::vector<std::string>& args) {
  return QString::fromStdString(localizedFormat(key, args));
}

QLabel* windowLabel(QWidget* parent, const char* name, bool heading) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  // Titles can contain a folder name, and one such as "<b>x</b>" must appear as typed, not as
  // markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  if (heading) {
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
  }
  return label;
}

QLabel* refusalLabel(QWidget* parent) {
  QLabel* label = windowLabel(parent, "refusal");
  label->setVisible(false);
  return label;
}

QLineEdit* passwordField(QWidget* parent, const char* name) {
  auto* field = new FocusingSecureTextField(parent);
  field->setObjectName(QString::fromLatin1(name));
  // The field is the validator's parent, so both are deleted together.
  field->setValidator(new FolderPasswordFormatter(field));
  return field;
}

QCheckBox* checkBox(QWidget* parent, const char* name) {
  auto* box = new QCheckBox(parent);
  box->setObjectName(QString::fromLatin1(name));
  return box;
}

QProgressBar* busyIndicator(QWidget* parent, const char* name) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(QString::fromLatin1(name));
  bar->setTextVisible(false);
  bar->setMaximumHeight(8);
  bar->setVisible(false);
  return bar;
}

QPushButton* plainButton(QWidget* parent, const char* name) {
  auto* button = new QPushButton(parent);
  button->setObjectName(QString::fromLatin1(name));
  // Buttons in a QDialog are auto-default unless told otherwise, and Return in a text field could
  // then press one.
  button->setAutoDefault(false);
  return button;
}

MyButton* primaryButton(QWidget* parent, const char* name) {
  auto* button = new MyButton(parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setAutoDefault(false);
  setPrimaryButtonImages(button);
  return button;
}

QHBoxLayout* buttonRow(QPushButton* left, QPushButton* right) {
  // Has no parent yet; the layout it is added to takes ownership.
  auto* row = new QHBoxLayout();
  // The stretch takes the spare width and pushes the buttons to the right; a null button is left
  // out.
  row->addStretch(1);
  if (left) row->addWidget(left);
  if (right) row->addWidget(right);
  return row;
}

}  // namespace korimo

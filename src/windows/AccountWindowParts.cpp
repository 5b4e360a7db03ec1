/*
 * Builds the widgets of the account windows in their idle state, each a child of the window or
 * parent given, so Qt deletes them along with it. The button and bar then move between two looks:
 * showAccountRequestBusy() switches to the running one, and showAccountRequestFailed() switches
 * back so the user can try again.
 */
#include "windows/AccountWindowParts.h"

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "foundation/Localizer.h"
#include "windows/AccountFlow.h"
#include "windows/MyButton.h"
#include "windows/MyTextView.h"

namespace korimo {

QString localizedQString(const char* key) { return QString::fromStdString(Localizer::localizedStringForKey(key)); }

QVBoxLayout* setUpAccountWindow(QDialog* window, const char* objectName, const char* titleKey) {
  window->setObjectName(QString::fromLatin1(objectName));
  window->setWindowTitle(localizedQString(titleKey));
  // Constructing the layout with the window installs it there, and the window takes ownership.
  return new QVBoxLayout(window);
}

AccountActionParts makeAccountActionParts(QWidget* window, const QString& buttonTitle) {
  AccountActionParts parts;
  parts.button = new MyButton(window);
  parts.button->setObjectName(QStringLiteral("loginBtn"));
  parts.button->setText(buttonTitle);
  // Push buttons in a QDialog are auto-default unless told otherwise, and Return would click them;
  // turning this off leaves the key to handleAccountReturnKey().
  parts.button->setAutoDefault(false);
  parts.button->setDefault(false);
  parts.button->setEnabled(false);
  setPrimaryButtonImages(parts.button);

  parts.progress = new QProgressBar(window);
  parts.progress->setObjectName(QStringLiteral("progress"));
  // Equal minimum and maximum of 0 make Qt show a moving busy indicator instead of a percentage.
  parts.progress->setRange(0, 0);
  parts.progress->setTextVisible(false);
  parts.progress->setVisible(false);
  return parts;
}

QLabel* accountLabel(QWidget* parent, const char* name, const QString& text, Qt::Alignment alignment) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  // QLabel guesses the format by default and would render text that looks like HTML as markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  if (alignment) label->setAlignment(alignment);
  label->setText(text);
  return label;
}

MyTextView* accountRichText(QWidget* parent, const char* name, const QString& html, Qt::Alignment alignment) {
  auto* view = new MyTextView(parent);
  view->setObjectName(QString::fromLatin1(name));
  view->setRichText(html, alignment);
  return view;
}

void showAccountRequestFailed(MyButton* button, QProgressBar* progress, const QString& buttonTitle) {
  progress->setVisible(false);
  button->setText(buttonTitle);
  button->setEnabled(true);
}

}  // namespace korimo

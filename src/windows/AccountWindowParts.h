// The set-up the login and sign-up windows share: the window's name, title
// and vertical layout, its plain labels and rich-text lines, the action
// button ("loginBtn") and the busy bar ("progress"), and their look after a
// failed request. GUI thread only; no state of its own.
#pragma once

#include <QString>
#include <Qt>

class QDialog;
class QLabel;
class QProgressBar;
class QVBoxLayout;
class QWidget;

namespace korimo {

class MyButton;
class MyTextView;

// Names `window` `objectName`, titles it with the localised `titleKey` and
// answers its (empty) vertical layout.
QVBoxLayout* setUpAccountWindow(QDialog* window, const char* objectName, const char* titleKey);

struct AccountActionParts {
  MyButton* button = nullptr;
  QProgressBar* progress = nullptr;
};

// The action button titled `buttonTitle` (disabled, never the default, the
// primary images) and the endless busy bar (hidden), made where the window
// wants them in its focus order.
AccountActionParts makeAccountActionParts(QWidget* window, const QString& buttonTitle);

// The localised text of `key`.
QString localizedQString(const char* key);

// A word-wrapped label that shows `text` as plain text (aligned only when
// `alignment` names one).
QLabel* accountLabel(QWidget* parent, const char* name, const QString& text, Qt::Alignment alignment = {});

// A line of our own HTML (help texts, link lines).
MyTextView* accountRichText(QWidget* parent, const char* name, const QString& html,
                            Qt::Alignment alignment = Qt::AlignLeft);

// After a failed request: the busy bar hidden, the button enabled again and
// titled `buttonTitle`.
void showAccountRequestFailed(MyButton* button, QProgressBar* progress, const QString& buttonTitle);

}  // namespace korimo

// Small builders shared by the encryption windows: labels, password fields,
// check boxes and buttons with their object names, and the localised texts
// they show (outside text always plain).
//
// GUI thread only; no locks.
#pragma once

#include <QString>

#include <string>
#include <vector>

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace korimo {

class MyButton;

// The localised text of `key`.
QString L(const char* key);
// The localised text of `key` as a button or check-box title ("&" shown).
QString buttonTitle(const char* key);
// The localised format of `key` with its directives filled in order.
QString formatted(const char* key, const std::vector<std::string>& args);

QLabel* windowLabel(QWidget* parent, const char* name, bool heading = false);
// The label ("refusal") that says why a window's action was refused;
// hidden until it has something to say.
QLabel* refusalLabel(QWidget* parent);
// A password field of the account windows' kind, bounded to
// maxFolderPasswordLength bytes (FolderPasswordFormatter).
QLineEdit* passwordField(QWidget* parent, const char* name);
QCheckBox* checkBox(QWidget* parent, const char* name);
// A small busy bar, hidden while idle.
QProgressBar* busyIndicator(QWidget* parent, const char* name);
QPushButton* plainButton(QWidget* parent, const char* name);
// The primary button of the account windows (image button).
MyButton* primaryButton(QWidget* parent, const char* name);
// A row of buttons, right-aligned; null entries are skipped.
QHBoxLayout* buttonRow(QPushButton* left, QPushButton* right);

}  // namespace korimo

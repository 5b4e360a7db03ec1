// The sign-up dialog: first and last name, e-mail, password twice. The
// button is enabled when the e-mail is valid, the password and both names
// are non-empty and the passwords are equal; the sign-up (invitation,
// verification prompt on the GUI thread, account creation, first login)
// runs on the global queue, followed by the same bucket and connection
// steps as the login. An already existing account leads to the login
// window.
//
// Widgets carry object names for tests: txtFirstName, txtLastName,
// loginLabel, login, passLabel, pass, passAgain, loginBtn, progress, help,
// anchorLogin; each field sits in a frame named after it plus "Frame". Each
// field has a label above it (firstNameLabel, lastNameLabel, loginLabel,
// passLabel, passAgainLabel, the field its buddy), as in the login window.
//
// Threading: members are used on the GUI thread only; the worker hands its
// outcome back there and skips a window closed meanwhile. No locks of its
// own.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;

namespace korimo {

struct Error;
class MyButton;
class MyTextView;

// The text with which the sign-up reports an existing account.
inline constexpr const char* accountExistsMessage =
    "Account already exists. Please login with this account email.";

class SignupWindow : public QDialog {
  Q_OBJECT

 public:
  explicit SignupWindow(QWidget* parent = nullptr);

  // Opens a new sign-up window (or brings the open login or sign-up window
  // forward) and returns when it closes: true when the sign-up succeeded.
  // The tray keeps working meanwhile; `statusMenu`, when given, goes in the
  // window's menu bar. Installs the verification prompt. GUI thread.
  static bool showSignup(QMenu* statusMenu = nullptr);

  void updateSignupButton();
  void signupBtnAction();
  // Asks the shell for the login window, then closes on the next turn.
  void switchToLogin();
  bool isBusy() const { return busy_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void signupFailed(const Error& error);

  QLineEdit* txtFirstName_;
  QLineEdit* txtLastName_;
  QLabel* firstNameLabel_;
  QLabel* lastNameLabel_;
  QLabel* loginLabel_;
  QLineEdit* login_;
  QLabel* passLabel_;
  QLineEdit* pass_;
  QLineEdit* passAgain_;
  QLabel* passAgainLabel_;
  MyButton* loginBtn_;
  QProgressBar* progress_;
  MyTextView* help_;
  MyTextView* anchorLogin_;
  bool busy_ = false;
};

}  // namespace korimo

/*
 * Collects the details for a new account and runs the sign-up while the window stays open. Edits
 * in the fields decide whether the button is enabled; pressing it copies the entries and passes
 * them to a worker request, whose outcome comes back as accept() or signupFailed. busy_ spans that
 * request and keeps both a second request and the enable rule out. The link at the bottom and an
 * account that already exists both lead to switchToLogin.
 */
#include "windows/SignupWindow.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include "windows/AlertPresenter.h"
#include "backend/KorimoConnection.h"
#include "foundation/Constants.h"
#include "foundation/Error.h"
#include "foundation/FileNameHelpers.h"
#include "foundation/Localizer.h"
#include "windows/AccountFailure.h"
#include "windows/AccountFlow.h"
#include "windows/AccountWindowParts.h"
#include "windows/AccountWindowRun.h"
#include "windows/FieldFrame.h"
#include "windows/FocusingTextField.h"
#include "windows/MyButton.h"
#include "windows/MyTextView.h"
#include "windows/VerificationPrompt.h"

namespace korimo {
namespace {

const char* const signupTitle = "Sign up";

// Every field has a label above it, as in the login window (no field
// carries a placeholder instead); the label is the field's buddy.
QLabel* fieldLabel(QWidget* parent, const char* name, const QString& text, QLineEdit* field) {
  QLabel* label = accountLabel(parent, name, text);
  label->setBuddy(field);
  return label;
}

// A field of this window. The e-mail and password fields are the focusing
// kinds with this window as delegate, which asks for no edit-state updates:
// the frames here always show the inactive images.
QLineEdit* field(QWidget* parent, const char* name, bool secret = false, bool focusing = false) {
  QLineEdit* edit = nullptr;
  if (focusing && secret) {
    // The concrete type is kept until setDelegate has been called, because QLineEdit has no such
    // method.
    auto* f = new FocusingSecureTextField(parent);
    f->setDelegate(parent);
    edit = f;
  } else if (focusing) {
    auto* f = new FocusingTextField(parent);
    f->setDelegate(parent);
    edit = f;
  } else {
    edit = new QLineEdit(parent);
    if (secret) edit->setEchoMode(QLineEdit::Password);
  }
  edit->setObjectName(QString::fromLatin1(name));
  return edit;
}

MyTextView* centredRichText(QWidget* parent, const char* name, const QString& html) {
  return accountRichText(parent, name, html, Qt::AlignHCenter);
}

}  // namespace

SignupWindow::SignupWindow(QWidget* parent) : QDialog(parent) {
  auto* layout = setUpAccountWindow(this, "SignupWindow", "SignupWindow.title");

  // The help text is our own resource, in HTML.
  help_ = centredRichText(this, "help", localizedQString("signup_help"));
  txtFirstName_ = field(this, "txtFirstName");
  txtLastName_ = field(this, "txtLastName");
  login_ = field(this, "login", false, true);
  pass_ = field(this, "pass", true, true);
  passAgain_ = field(this, "passAgain", true);
  // The labels come after the fields: setBuddy needs the field pointers, which hold no value until
  // field() has made them.
  firstNameLabel_ = fieldLabel(this, "firstNameLabel", localizedQString("signup-first-name"), txtFirstName_);
  lastNameLabel_ = fieldLabel(this, "lastNameLabel", localizedQString("signup-last-name"), txtLastName_);
  loginLabel_ = fieldLabel(this, "loginLabel", localizedQString("user_login"), login_);
  passLabel_ = fieldLabel(this, "passLabel", localizedQString("user_password"), pass_);
  passAgainLabel_ = fieldLabel(this, "passAgainLabel", localizedQString("signup-password-again"), passAgain_);
  const AccountActionParts action = makeAccountActionParts(this, QString::fromLatin1(signupTitle));
  loginBtn_ = action.button;
  progress_ = action.progress;

  anchorLogin_ = centredRichText(
      this, "anchorLogin",
      linkLineHtml(QStringLiteral("Already have an account? "), QStringLiteral("Log in"), QStringLiteral("#login")));

  // Every field sits in an (inactive) field frame.
  auto framed = [this](QLineEdit* edit) -> QWidget* { return new FieldFrame(edit, this); };
  // The order here is the order from top to bottom. The casts give the list a single element type,
  // without which the loop would not compile.
  for (QWidget* w : {static_cast<QWidget*>(help_), static_cast<QWidget*>(firstNameLabel_), framed(txtFirstName_),
                     static_cast<QWidget*>(lastNameLabel_), framed(txtLastName_), static_cast<QWidget*>(loginLabel_),
                     framed(login_), static_cast<QWidget*>(passLabel_), framed(pass_),
                     static_cast<QWidget*>(passAgainLabel_), framed(passAgain_), static_cast<QWidget*>(loginBtn_),
                     static_cast<QWidget*>(progress_), static_cast<QWidget*>(anchorLogin_)}) {
    layout->addWidget(w);
  }

  // This follows the creation of the button, which updateSignupButton uses on each change of text.
  for (QLineEdit* edit : {txtFirstName_, txtLastName_, login_, pass_, passAgain_}) {
    connect(edit, &QLineEdit::textChanged, this, [this] { updateSignupButton(); });
    edit->installEventFilter(this);
  }
  connect(loginBtn_, &QPushButton::clicked, this, [this] { signupBtnAction(); });
  connect(anchorLogin_, &MyTextView::linkActivated, this, [this] { switchToLogin(); });

  txtFirstName_->setFocus();
  // No textChanged has arrived yet, so the rule is run once by hand; with empty fields it disables
  // the button.
  updateSignupButton();
}

bool SignupWindow::showSignup(QMenu* statusMenu) {
  // False here means that another account window was brought forward, not that a sign-up failed.
  if (raiseOpenAccountWindow()) return false;
  // The prompt has to be in place before the window can start a sign-up, which asks for the
  // verification code.
  installVerificationPrompt();
  auto* window = new SignupWindow();
  // The window deletes itself on closing, so the pointer must not be used after the run below.
  window->setAttribute(Qt::WA_DeleteOnClose);
  return runAccountWindow(window, statusMenu);
}

void SignupWindow::updateSignupButton() {
  // Typing during a request must not enable the button again; signupFailed clears the flag.
  if (busy_) return;
  // The repeated password needs no empty test of its own, as it has to equal a non-empty one. The
  // comparison is exact: "abc" and "abC" leave the button disabled.
  loginBtn_->setEnabled(isValidEmail(login_->text().toStdString()) && !pass_->text().isEmpty() &&
                        !txtFirstName_->text().isEmpty() && !txtLastName_->text().isEmpty() &&
                        pass_->text() == passAgain_->text());
}

bool SignupWindow::eventFilter(QObject* watched, QEvent* event) {
  // Returning true stops the event before it reaches the field. The name fields and the repeated
  // password are not passed on as targets here.
  if (handleAccountReturnKey(watched, event, login_, pass_, loginBtn_)) return true;
  return QDialog::eventFilter(watched, event);
}

void SignupWindow::signupBtnAction() {
  if (busy_) return;
  if (!accountInternetCheck()) return;
  // Set after the internet check, so that a failed check leaves the window ready for another try.
  busy_ = true;
  showAccountRequestBusy(loginBtn_, progress_, "signup_processing");
  // Paints the busy state at once instead of waiting for the event loop.
  repaint();

  // The entries are copied here because the worker may not read widgets.
  const std::string email = login_->text().toStdString();
  const std::string password = pass_->text().toStdString();
  const std::string first = txtFirstName_->text().toStdString();
  const std::string last = txtLastName_->text().toStdString();
  void* parentHandle = this;  // opaque to the backend, never dereferenced there
  runAccountRequest(
      this,
      [parentHandle, email, password, first, last] {
        // The four texts share one type, so a swapped order would still compile: names first, then
        // e-mail and password.
        return korimoConnectionClass().signup(parentHandle, first, last, email, password);
      },
      [this] { accept(); }, [this](const Error& error) { signupFailed(error); });
}

void SignupWindow::signupFailed(const Error& error) {
  // Cleared before the alert, so the window is usable again once the alert is dismissed.
  busy_ = false;
  showAccountRequestFailed(loginBtn_, progress_, QString::fromLatin1(signupTitle));
  const std::string detail = error.localizedDescription();
  logAccountFailure("Sign-up", error);
  {
    AlertParentScope parent(this);
    alertPresenter()->present(RDLAnswer::ok, "Signup failed", accountFailureDetail(error));
  }
  // The existing account is recognised by its exact message, so a change of wording on one side
  // alone would end the switch to the login window.
  if (detail == accountExistsMessage) switchToLogin();
}

void SignupWindow::switchToLogin() {
  if (auto hook = korimoShellHooks().loginAction) hook();
  // Closing waits for the event loop, so that the calling signal handler or signupFailed returns
  // before the window can be deleted. With the window as context, the timer is dropped if it goes
  // first.
  QTimer::singleShot(0, this, [this] { close(); });
}

}  // namespace korimo

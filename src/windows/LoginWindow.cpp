#include "windows/LoginWindow.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QShowEvent>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "windows/AlertPresenter.h"
#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "foundation/Constants.h"
#include "foundation/Error.h"
#include "foundation/FileNameHelpers.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "windows/AccountFailure.h"
#include "windows/AccountFlow.h"
#include "windows/AccountWindowParts.h"
#include "windows/AccountWindowRun.h"
#include "windows/FieldFrame.h"
#include "windows/FocusingTextField.h"
#include "windows/MyButton.h"
#include "windows/MyTextView.h"

namespace korimo {
namespace {

QString L(const char* key) { return localizedQString(key); }

QString loginTitle() { return plainButtonTitle(Localizer::localizedStringForKey("login_btn")); }

// Why the login with the stored account failed at the start, when it did
// (the window opens with the stored address and says why); hidden without
// one. Plain text: the reason may carry the server's words.
QLabel* storedLoginFailureLabel(QWidget* parent) {
  QLabel* label = accountLabel(parent, "failure", QString());
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setVisible(false);
  if (auto failed = korimoConnectionClass().takeStoredLoginFailure()) {
    label->setText(QString::fromStdString(Localizer::localizedStringForKey("login-failed-error-label") + "\n" +
                                          accountFailureDetail(*failed)));
    label->setVisible(true);
  }
  return label;
}

}  // namespace

LoginWindow::LoginWindow(QWidget* parent) : QDialog(parent) {
  auto* layout = setUpAccountWindow(this, "LoginWindow", "LoginWindow.title");

  // The help text is our own resource, in HTML.
  help_ = accountRichText(this, "help", L("login_help"));
  failure_ = storedLoginFailureLabel(this);
  loginLabel_ = accountLabel(this, "loginLabel", L("user_login"));
  login_ = new FocusingTextField(this);
  login_->setObjectName(QStringLiteral("login"));
  login_->setDelegate(this);
  loginFrame_ = new FieldFrame(login_, this);
  passLabel_ = accountLabel(this, "passLabel", L("user_password"));
  pass_ = new FocusingSecureTextField(this);
  pass_->setObjectName(QStringLiteral("pass"));
  pass_->setDelegate(this);
  passFrame_ = new FieldFrame(pass_, this);
  const AccountActionParts action = makeAccountActionParts(this, loginTitle());
  loginBtn_ = action.button;
  progress_ = action.progress;

  // The reset address is read when the window opens; outside text, so it is
  // escaped into the link.
  const QString resetTarget =
      QStringLiteral("https://console.") + QString::fromStdString(serviceDomain()) + QStringLiteral("/#/forgot_password");
  passwordReset_ = accountRichText(this, "passwordReset",
                            linkLineHtml(QStringLiteral("Forgot your password? "),
                                         QStringLiteral("Reset password"), resetTarget));
  anchorSignup_ = accountRichText(this, "anchorSignup",
                           linkLineHtml(QStringLiteral("Don't have an account? "), QStringLiteral("Sign up"),
                                        QStringLiteral("#signup")));

  for (QWidget* w : {static_cast<QWidget*>(help_), static_cast<QWidget*>(failure_),
                     static_cast<QWidget*>(loginLabel_), static_cast<QWidget*>(loginFrame_),
                     static_cast<QWidget*>(passLabel_), static_cast<QWidget*>(passFrame_),
                     static_cast<QWidget*>(loginBtn_),
                     static_cast<QWidget*>(progress_), static_cast<QWidget*>(passwordReset_),
                     static_cast<QWidget*>(anchorSignup_)}) {
    layout->addWidget(w);
  }

  connect(login_, &QLineEdit::textChanged, this, [this] { updateLoginButton(); });
  connect(pass_, &QLineEdit::textChanged, this, [this] { updateLoginButton(); });
  connect(loginBtn_, &QPushButton::clicked, this, [this] { loginBtnAction(); });
  connect(passwordReset_, &MyTextView::linkActivated, this,
          [](const QString& link) { QDesktopServices::openUrl(QUrl(link)); });
  connect(anchorSignup_, &MyTextView::linkActivated, this, [this] { handleSwitchToSignup(); });
  login_->installEventFilter(this);
  pass_->installEventFilter(this);

  // Prefill from the stored record (the password only ever lives in the
  // secret store, from which the record is loaded). The GUI thread waits
  // for the record's lock only briefly: when it stays busy the fields
  // start empty.
  std::pair<std::string, std::string> stored;
  if (!withAvailableBucketsLockWithin(guiLockWait, [&] {
        const auto& c = sharedCredentials();
        stored = {c.Email.value_or(""), c.Password.value_or("")};
      })) {
    writeLog("The stored account is busy: the login window opens with empty fields");
  }
  login_->setText(QString::fromStdString(stored.first));
  pass_->setText(QString::fromStdString(stored.second));
  login_->setFocus();
  updateLoginButton();
}

bool LoginWindow::showLogin(QMenu* statusMenu) {
  if (raiseOpenAccountWindow()) return false;
  auto* window = new LoginWindow();
  window->setAttribute(Qt::WA_DeleteOnClose);
  return runAccountWindow(window, statusMenu);
}

void LoginWindow::updateLoginButton() {
  if (busy_) return;
  loginBtn_->setEnabled(isValidEmail(login_->text().toStdString()) && !pass_->text().isEmpty());
}

bool LoginWindow::eventFilter(QObject* watched, QEvent* event) {
  if (handleAccountReturnKey(watched, event, login_, pass_, loginBtn_)) return true;
  // A field that stops being edited (the gain is reported by the field).
  if (event->type() == QEvent::FocusOut && (watched == login_ || watched == pass_)) scheduleEditStateUpdate();
  return QDialog::eventFilter(watched, event);
}

void LoginWindow::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!event->spontaneous()) scheduleEditStateUpdate();
}

void LoginWindow::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (event->type() == QEvent::ActivationChange) scheduleEditStateUpdate();
}

void LoginWindow::scheduleEditStateUpdate() { korimo::scheduleEditStateUpdate(this); }

void LoginWindow::updateEditState() {
  // The focus widget of the application belongs to its active window; with
  // another window active (an alert) neither field counts as edited.
  QWidget* focused = QApplication::activeWindow() ? QApplication::focusWidget() : nullptr;
  loginFrame_->setActive(focused == login_);
  passFrame_->setActive(focused == pass_);
  emit editStateUpdated();
}

void LoginWindow::loginBtnAction() {
  if (busy_) return;
  if (!accountInternetCheck()) return;
  busy_ = true;
  failure_->setVisible(false);
  showAccountRequestBusy(loginBtn_, progress_, "login_processing");
  repaint();

  const std::string email = login_->text().toStdString();
  const std::string password = pass_->text().toStdString();
  runAccountRequest(
      this, [email, password] { return korimoConnectionClass().login(email, password); }, [this] { accept(); },
      [this](const Error& error) { loginFailed(error); });
}

void LoginWindow::loginFailed(const Error& error) {
  busy_ = false;
  showAccountRequestFailed(loginBtn_, progress_, loginTitle());
  logAccountFailure("Login", error);
  AlertParentScope parent(this);
  alertPresenter()->present(RDLAnswer::ok, Localizer::localizedStringForKey("login-failed-error-label"),
                            accountFailureDetail(error));
}

void LoginWindow::handleSwitchToSignup() {
  if (auto hook = korimoShellHooks().signupAction) hook();
  QTimer::singleShot(0, this, [this] { close(); });
}

}  // namespace korimo

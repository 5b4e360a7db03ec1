#include "windows/SignupWindow.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QVBoxLayout>

#include "app/AlertPresenter.h"
#include "backend/KorimoConnection.h"
#include "foundation/Constants.h"
#include "foundation/DispatchQueue.h"
#include "foundation/Error.h"
#include "foundation/FileNameHelpers.h"
#include "foundation/Localizer.h"
#include "foundation/NotificationCenter.h"
#include "windows/AccountFlow.h"
#include "windows/VerificationPrompt.h"

namespace korimo {
namespace {

const char* const signupTitle = "Sign up";

QString L(const char* key) { return QString::fromStdString(Localizer::localizedStringForKey(key)); }

QLabel* plainLabel(QWidget* parent, const char* name, const QString& text) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignHCenter);
  label->setText(text);
  return label;
}

QLineEdit* field(QWidget* parent, const char* name, bool secret = false) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromLatin1(name));
  if (secret) edit->setEchoMode(QLineEdit::Password);
  return edit;
}

}  // namespace

SignupWindow::SignupWindow(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("SignupWindow"));
  setWindowTitle(L("appName"));
  auto* layout = new QVBoxLayout(this);

  help_ = plainLabel(this, "help", QTextDocumentFragment::fromHtml(L("login_help")).toPlainText());
  txtFirstName_ = field(this, "txtFirstName");
  txtLastName_ = field(this, "txtLastName");
  loginLabel_ = plainLabel(this, "loginLabel", L("user_login"));
  login_ = field(this, "login");
  passLabel_ = plainLabel(this, "passLabel", L("user_password"));
  pass_ = field(this, "pass", true);
  passAgain_ = field(this, "passAgain", true);
  txtFirstName_->setPlaceholderText(L("signup-first-name"));
  txtLastName_->setPlaceholderText(L("signup-last-name"));
  passAgain_->setPlaceholderText(L("signup-password-again"));

  loginBtn_ = new QPushButton(this);
  loginBtn_->setObjectName(QStringLiteral("loginBtn"));
  loginBtn_->setText(QString::fromLatin1(signupTitle));
  loginBtn_->setAutoDefault(false);
  loginBtn_->setDefault(false);
  loginBtn_->setEnabled(false);

  progress_ = new QProgressBar(this);
  progress_->setObjectName(QStringLiteral("progress"));
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setVisible(false);

  anchorLogin_ = new QLabel(this);
  anchorLogin_->setObjectName(QStringLiteral("anchorLogin"));
  anchorLogin_->setTextFormat(Qt::RichText);
  anchorLogin_->setAlignment(Qt::AlignHCenter);
  anchorLogin_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  anchorLogin_->setText(QStringLiteral("Already have an account? <a href=\"#login\">Log in</a>"));

  for (QWidget* w : {static_cast<QWidget*>(help_), static_cast<QWidget*>(txtFirstName_),
                     static_cast<QWidget*>(txtLastName_), static_cast<QWidget*>(loginLabel_),
                     static_cast<QWidget*>(login_), static_cast<QWidget*>(passLabel_),
                     static_cast<QWidget*>(pass_), static_cast<QWidget*>(passAgain_),
                     static_cast<QWidget*>(loginBtn_), static_cast<QWidget*>(progress_),
                     static_cast<QWidget*>(anchorLogin_)}) {
    layout->addWidget(w);
  }

  for (QLineEdit* edit : {txtFirstName_, txtLastName_, login_, pass_, passAgain_}) {
    connect(edit, &QLineEdit::textChanged, this, [this] { updateSignupButton(); });
    edit->installEventFilter(this);
  }
  connect(loginBtn_, &QPushButton::clicked, this, [this] { signupBtnAction(); });
  connect(anchorLogin_, &QLabel::linkActivated, this, [this] { switchToLogin(); });

  txtFirstName_->setFocus();
  updateSignupButton();
}

void SignupWindow::showSignup() {
  installVerificationPrompt();
  auto* window = new SignupWindow();
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowModality(Qt::ApplicationModal);
  window->exec();
}

void SignupWindow::updateSignupButton() {
  if (busy_) return;
  loginBtn_->setEnabled(isValidEmail(login_->text().toStdString()) && !pass_->text().isEmpty() &&
                        !txtFirstName_->text().isEmpty() && !txtLastName_->text().isEmpty() &&
                        pass_->text() == passAgain_->text());
}

bool SignupWindow::eventFilter(QObject* watched, QEvent* event) {
  if (handleAccountReturnKey(watched, event, login_, pass_, loginBtn_)) return true;
  return QDialog::eventFilter(watched, event);
}

void SignupWindow::signupBtnAction() {
  if (busy_) return;
  if (!accountInternetCheck()) return;
  busy_ = true;
  showAccountRequestBusy(loginBtn_, progress_);
  repaint();

  const std::string email = login_->text().toStdString();
  const std::string password = pass_->text().toStdString();
  const std::string first = txtFirstName_->text().toStdString();
  const std::string last = txtLastName_->text().toStdString();
  QPointer<SignupWindow> self(this);
  void* parentHandle = this;  // opaque to the backend, never dereferenced there
  globalQueue()->async([self, parentHandle, email, password, first, last] {
    Status result = korimoConnectionClass().signup(parentHandle, first, last, email, password);
    if (result.ok()) refreshAccountBuckets();
    QMetaObject::invokeMethod(
        qApp,
        [self, result] {
          if (!result.ok()) {
            if (self) self->signupFailed(result.error());
            return;
          }
          NotificationCenter::defaultCenter().post(attachedPluginsDidChangeNotification);
          if (self) self->accept();
        },
        Qt::QueuedConnection);
  });
}

void SignupWindow::signupFailed(const Error& error) {
  busy_ = false;
  progress_->setVisible(false);
  loginBtn_->setText(QString::fromLatin1(signupTitle));
  loginBtn_->setEnabled(true);
  const std::string detail = error.localizedDescription();
  alertPresenter()->present(RDLAnswer::ok, "Signup failed", detail);
  if (detail == accountExistsMessage) switchToLogin();
}

void SignupWindow::switchToLogin() {
  if (auto hook = korimoShellHooks().loginAction) hook();
  QTimer::singleShot(0, this, [this] { close(); });
}

}  // namespace korimo

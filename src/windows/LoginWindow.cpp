#include "windows/LoginWindow.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "app/AlertPresenter.h"
#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "foundation/Constants.h"
#include "foundation/DispatchQueue.h"
#include "foundation/Error.h"
#include "foundation/FileNameHelpers.h"
#include "foundation/Localizer.h"
#include "foundation/NotificationCenter.h"
#include "windows/AccountFlow.h"

namespace korimo {
namespace {

QString L(const char* key) { return QString::fromStdString(Localizer::localizedStringForKey(key)); }

QLabel* plainLabel(QWidget* parent, const char* name, const QString& text) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setText(text);
  return label;
}

// A line of our own words with one link; only the target comes from outside
// and it is escaped.
QLabel* linkLabel(QWidget* parent, const char* name, const QString& words, const QString& linkText,
                  const QString& target) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::RichText);
  label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  label->setOpenExternalLinks(false);
  label->setText(words.toHtmlEscaped() + QStringLiteral("<a href=\"") + target.toHtmlEscaped() +
                 QStringLiteral("\">") + linkText.toHtmlEscaped() + QStringLiteral("</a>"));
  return label;
}

}  // namespace

LoginWindow::LoginWindow(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("LoginWindow"));
  setWindowTitle(L("appName"));
  auto* layout = new QVBoxLayout(this);

  // The help text is a resource in HTML; only its plain text is shown.
  help_ = plainLabel(this, "help", QTextDocumentFragment::fromHtml(L("login_help")).toPlainText());
  loginLabel_ = plainLabel(this, "loginLabel", L("user_login"));
  login_ = new QLineEdit(this);
  login_->setObjectName(QStringLiteral("login"));
  passLabel_ = plainLabel(this, "passLabel", L("user_password"));
  pass_ = new QLineEdit(this);
  pass_->setObjectName(QStringLiteral("pass"));
  pass_->setEchoMode(QLineEdit::Password);

  loginBtn_ = new QPushButton(this);
  loginBtn_->setObjectName(QStringLiteral("loginBtn"));
  loginBtn_->setText(plainButtonTitle(Localizer::localizedStringForKey("login_btn")));
  loginBtn_->setAutoDefault(false);
  loginBtn_->setDefault(false);
  loginBtn_->setEnabled(false);

  progress_ = new QProgressBar(this);
  progress_->setObjectName(QStringLiteral("progress"));
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setVisible(false);

  // The reset address is read when the window opens.
  const QString resetTarget =
      QStringLiteral("https://console.") + QString::fromStdString(serviceDomain()) + QStringLiteral("/#/forgot_password");
  passwordReset_ = linkLabel(this, "passwordReset", QStringLiteral("Forgot your password? "),
                             QStringLiteral("Reset password"), resetTarget);
  anchorSignup_ = linkLabel(this, "anchorSignup", QStringLiteral("Don't have an account? "),
                            QStringLiteral("Sign up"), QStringLiteral("#signup"));

  for (QWidget* w : {static_cast<QWidget*>(help_), static_cast<QWidget*>(loginLabel_),
                     static_cast<QWidget*>(login_), static_cast<QWidget*>(passLabel_),
                     static_cast<QWidget*>(pass_), static_cast<QWidget*>(loginBtn_),
                     static_cast<QWidget*>(progress_), static_cast<QWidget*>(passwordReset_),
                     static_cast<QWidget*>(anchorSignup_)}) {
    layout->addWidget(w);
  }

  connect(login_, &QLineEdit::textChanged, this, [this] { updateLoginButton(); });
  connect(pass_, &QLineEdit::textChanged, this, [this] { updateLoginButton(); });
  connect(loginBtn_, &QPushButton::clicked, this, [this] { loginBtnAction(); });
  connect(passwordReset_, &QLabel::linkActivated, this,
          [](const QString& link) { QDesktopServices::openUrl(QUrl(link)); });
  connect(anchorSignup_, &QLabel::linkActivated, this, [this] { handleSwitchToSignup(); });
  login_->installEventFilter(this);
  pass_->installEventFilter(this);

  // Prefill from the stored record (the password only ever lives in the
  // secret store, from which the record is loaded).
  auto stored = synchronizedOn(availableBucketsLock(), [] {
    const auto& c = sharedCredentials();
    return std::make_pair(c.Email.value_or(""), c.Password.value_or(""));
  });
  login_->setText(QString::fromStdString(stored.first));
  pass_->setText(QString::fromStdString(stored.second));
  login_->setFocus();
  updateLoginButton();
}

void LoginWindow::showLogin() {
  auto* window = new LoginWindow();
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowModality(Qt::ApplicationModal);
  window->exec();
}

void LoginWindow::updateLoginButton() {
  if (busy_) return;
  loginBtn_->setEnabled(isValidEmail(login_->text().toStdString()) && !pass_->text().isEmpty());
}

bool LoginWindow::eventFilter(QObject* watched, QEvent* event) {
  if (handleAccountReturnKey(watched, event, login_, pass_, loginBtn_)) return true;
  return QDialog::eventFilter(watched, event);
}

void LoginWindow::loginBtnAction() {
  if (busy_) return;
  if (!accountInternetCheck()) return;
  busy_ = true;
  showAccountRequestBusy(loginBtn_, progress_);
  repaint();

  const std::string email = login_->text().toStdString();
  const std::string password = pass_->text().toStdString();
  QPointer<LoginWindow> self(this);
  globalQueue()->async([self, email, password] {
    Status result = korimoConnectionClass().login(email, password);
    if (result.ok()) refreshAccountBuckets();
    QMetaObject::invokeMethod(
        qApp,
        [self, result] {
          if (!result.ok()) {
            if (self) self->loginFailed(result.error());
            return;
          }
          NotificationCenter::defaultCenter().post(attachedPluginsDidChangeNotification);
          if (self) self->accept();
        },
        Qt::QueuedConnection);
  });
}

void LoginWindow::loginFailed(const Error& error) {
  busy_ = false;
  progress_->setVisible(false);
  loginBtn_->setEnabled(true);
  loginBtn_->setText(plainButtonTitle(Localizer::localizedStringForKey("login_btn")));
  alertPresenter()->present(RDLAnswer::ok, Localizer::localizedStringForKey("login-failed-error-label"),
                            error.localizedDescription());
}

void LoginWindow::handleSwitchToSignup() {
  if (auto hook = korimoShellHooks().signupAction) hook();
  QTimer::singleShot(0, this, [this] { close(); });
}

}  // namespace korimo

/*
 * Offers the internet check, the password prompts and the exception guard as static calls. The
 * check asks the routing state of each probe host and, when none answers, runs the installed alert
 * or the default message box. The password calls word their prompt through formatPrompt() and hand
 * it to InputAlert, which reaches the Qt dialog once installPasswordPresenter() has registered it.
 * The alert function is the one piece of shared state that can change, and it is copied out under
 * its mutex before use.
 */
#include "app/Prompts.h"

#include <QMessageBox>

#include <chrono>
#include <memory>
#include <mutex>

#include "app/PromptsPasswordDialog.h"
#include "app/PromptsThreading.h"
#include "foundation/RankedMutex.h"
#include "kernel/hvd.h"
#include "foundation/InputAlert.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"
#include "platform/network/Reachability.h"

namespace korimo {

namespace {

RankedMutex& alertMutex() {
  static RankedMutex m{lockRank::leaf, "the prompts presenter mutex"};
  return m;
}

// Guarded by alertMutex().
Prompts::OkAlert& installedAlert() {
  static Prompts::OkAlert alert;
  return alert;
}

// How long a worker waits for the default alert before going on.
constexpr std::chrono::minutes defaultAlertTimeout{10};

void defaultOkAlert(const std::string& message, const std::string& detail) {
  // Captured by value: a worker's wait can end while the box is still open, and the closure must
  // then own its texts.
  auto show = [message, detail] {
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setTextFormat(Qt::PlainText);
    box.setWindowTitle(QString::fromUtf8(applicationName.data(), static_cast<qsizetype>(applicationName.size())));
    // Message and detail as one plain-text body: the informative label of a
    // message box would take markup.
    box.setText(QString::fromStdString(message) + QStringLiteral("\n\n") + QString::fromStdString(detail));
    box.addButton(QString::fromStdString(Localizer::okButtonTitle()), QMessageBox::AcceptRole);
    box.exec();
  };
  // Without an application object there is no thread to show the box on, so the message goes to
  // the log and the caller carries on.
  if (guiThread() == nullptr) {
    writeLog("Alert not shown (no user interface): " + message);
    return;
  }
  if (!runOnGuiThreadAndWait(show, defaultAlertTimeout)) writeLog("Alert not answered in time: " + message);
}

std::optional<std::string> runPasswordPrompt(const std::string& prompt, bool needSave, bool* save) {
  InputAlert alert =
      InputAlert::inputAlertWithPrompt(prompt, Localizer::okButtonTitle(), Localizer::cancelButtonTitle());
  // The save pointer is passed on only when the box is wanted, which is why askPasswordForPath()
  // may give a null one.
  return needSave ? alert.askPassword(true, save) : alert.askPassword();
}

}  // namespace

const std::vector<std::string>& Prompts::internetProbeHosts() {
  // Global unicast addresses of public resolvers, one per address family:
  // literal addresses, so the check does not depend on name resolution.
  static const std::vector<std::string> hosts = {"9.9.9.9", "2620:fe::fe"};
  return hosts;
}

bool Prompts::isInternetReachable() {
  for (const std::string& host : internetProbeHosts()) {
    // One host that is not unreachable settles the answer, so a machine with a route for only one
    // address family still counts as online.
    if (platform::hostReachability(host) != platform::Reachability::unreachable) return true;
  }
  return false;
}

bool Prompts::checkInternetConnection() {
  if (isInternetReachable()) return true;
  OkAlert alert;
  {
    // Copied under the lock and run without it, since the alert may stay open for minutes and
    // setOkAlert() must not wait for that.
    std::lock_guard hold(alertMutex());
    alert = installedAlert();
  }
  const std::string message = Localizer::localizedStringForKey("alert-inet-connection-requered.title");
  const std::string detail = Localizer::localizedStringForKey("alert-inet-connection-requered.message");
  if (alert) {
    alert(message, detail);
  } else {
    defaultOkAlert(message, detail);
  }
  return false;
}

void Prompts::setOkAlert(OkAlert alert) {
  std::lock_guard hold(alertMutex());
  installedAlert() = std::move(alert);
}

std::string Prompts::formatPrompt(const std::string& format, const std::string& arg) {
  size_t best = std::string::npos;
  size_t length = 0;
  for (const char* placeholder : {"%@", "%s", "%1$@"}) {
    // The earliest placeholder wins whatever its place in the list: in "Open %s for %@", "%@" is
    // found at 12, then "%s" at 5 replaces it as the best. A missing one gives npos, which is
    // never less than best.
    const size_t at = format.find(placeholder);
    if (at < best) {
      best = at;
      length = std::char_traits<char>::length(placeholder);
    }
  }
  if (best == std::string::npos) return format + " " + arg;
  std::string out = format;
  // Only this one occurrence is replaced, and the inserted text is not searched again, so a file
  // name containing "%@" stays as it is.
  out.replace(best, length, arg);
  return out;
}

std::optional<std::string> Prompts::askPasswordForPath(const std::string& path) {
  const std::string prompt =
      formatPrompt(Localizer::localizedStringForKey("password-ask-message"), lastPathComponent(path));
  return runPasswordPrompt(prompt, false, nullptr);
}

Prompts::PasswordAnswer Prompts::askPasswordForItem(const std::string& item, bool needSave) {
  PasswordAnswer answer;
  const std::string prompt = formatPrompt(Localizer::localizedStringForKey("password-ask-message"), item);
  answer.password = runPasswordPrompt(prompt, needSave, &answer.save);
  // The box may have been ticked before the prompt was cancelled; with no password there is
  // nothing to save, so the flag is cleared.
  if (!answer.password) answer.save = false;
  return answer;
}

Status Prompts::runUnsafeBlock(const blockContainer& block) { return hvd::runUnsafeBlock(block); }

void Prompts::installPasswordPresenter() { setInputAlertPresenter(std::make_shared<QtInputAlertPresenter>()); }

}  // namespace korimo

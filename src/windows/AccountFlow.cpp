/*
 * Carries an account request from a window to a worker and back, and turns the fetched bucket list
 * into saved connections. runAccountRequest() runs the request and refreshAccountBuckets() on the
 * global queue, then queues the outcome to the GUI thread. The refresh hands a copy of the shared
 * bucket list to addAccountBucketConnections() under the settings lock. The other functions serve
 * the windows themselves: the replaceable internet check, escaping of text, button images, Return
 * handling and the busy look.
 */
#include "windows/AccountFlow.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>

#include <mutex>

#include "engine/ConnectionSettings.h"
#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "foundation/Constants.h"
#include "foundation/DispatchQueue.h"
#include "foundation/Error.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/Monitor.h"
#include "foundation/NotificationCenter.h"
#include "foundation/PathHelpers.h"
#include "foundation/UserDefaults.h"
#include "windows/ImageNamed.h"
#include "windows/InternetCheck.h"
#include "windows/MyButton.h"

namespace korimo {
namespace {

RankedMutex checkMutex{lockRank::leaf, "AccountFlow checkMutex"};
// guarded by checkMutex
std::function<bool()> internetCheckOverride;

// Compares only the last path component, so a saved "/team/photos" counts as the bucket "photos"
// just as "/photos" does. Entries that are no object or lack a string path are skipped, since
// get<std::string>() would throw on another type.
bool bucketAlreadySaved(const nlohmann::json& saved, const std::string& bucket) {
  if (!saved.is_array()) return false;
  for (const auto& entry : saved) {
    if (!entry.is_object()) continue;
    auto it = entry.find(remotePathKey);
    if (it == entry.end() || !it->is_string()) continue;
    const std::string path = it->get<std::string>();
    if (path == "/") continue;
    if (lastPathComponent(path) == bucket) return true;
  }
  return false;
}

}  // namespace

void addAccountBucketConnections(const std::vector<std::string>& buckets) {
  nlohmann::json& saved = savedBucketSettings();
  // Anything but an array is replaced by an empty one, because push_back() below throws on a JSON
  // object or string.
  if (!saved.is_array()) saved = nlohmann::json::array();
  // Presence is judged against the list as it stood before this call.
  const nlohmann::json before = saved;
  const auto& cls = korimoConnectionClass();
  for (const auto& bucket : buckets) {
    if (bucket.empty() || bucketAlreadySaved(before, bucket)) continue;
    ConnectionOptions options = {{remotePathKey, appendingPathComponent("/", bucket)}};
    const std::string label = cls.bucketDisplayName(bucket);
    ConnectionSettings::setConnectionLabel(label, options, korimoClassName);
    ConnectionSettings::setConnectionAutoMount(label != bucket, options, korimoClassName);
    saved.push_back(options);
  }
  saveBucketSettings();
  (void)standardUserDefaults().synchronize();
}

void refreshAccountBuckets() {
  auto& defaults = standardUserDefaults();
  // The stored and the in-memory list are both emptied before the fetch, so a failure cannot leave
  // the buckets of an earlier login behind.
  defaults.removeObjectForKey(availableBucketsDefaultsKey);
  (void)defaults.synchronize();
  synchronizedOn(availableBucketsLock(), [] { availableBuckets().clear(); });

  // No lock is held across this network wait; the result is stored under the lock afterwards.
  auto fetched = korimoConnectionClass().fetchAvailableBuckets();
  if (fetched.ok()) {
    defaults.setObject(nlohmann::json(fetched.value()), availableBucketsDefaultsKey);
    (void)defaults.synchronize();
    synchronizedOn(availableBucketsLock(), [&] { availableBuckets() = fetched.value(); });
  } else {
    writeLog("Fetching the bucket list after the login failed: " + fetched.error().localizedDescription());
  }

  // Working on a copy lets the list's lock go before the settings lock is taken.
  auto buckets = synchronizedOn(availableBucketsLock(), [] { return availableBuckets(); });
  synchronizedOn(bucketSettingsLock(), [&] { addAccountBucketConnections(buckets); });
}

void runAccountRequest(QObject* window, std::function<Status()> request, std::function<void()> succeeded,
                       std::function<void(const Error&)> failed) {
  QPointer<QObject> guard(window);
  globalQueue()->async([guard, request = std::move(request), succeeded = std::move(succeeded),
                        failed = std::move(failed)] {
    // The refresh finishes before the outcome is queued, so `succeeded` runs after the new
    // connections have been saved.
    Status result = request();
    if (result.ok()) refreshAccountBuckets();
    // The pointer is only looked at on the GUI thread, where the window lives.
    QMetaObject::invokeMethod(
        qApp,
        [guard, result, succeeded, failed] {
          if (!result.ok()) {
            if (guard) failed(result.error());
            return;
          }
          // Posted even when the window has gone, because the refresh has changed the saved
          // connections regardless; only the callbacks depend on the window.
          NotificationCenter::defaultCenter().post(attachedPluginsDidChangeNotification);
          if (guard) succeeded();
        },
        Qt::QueuedConnection);
  });
}

bool accountInternetCheck() {
  std::function<bool()> check;
  {
    std::lock_guard g(checkMutex);
    // Copied under the lock and called after its release, so a slow check, or one that shows an
    // alert, does not block the setter.
    check = internetCheckOverride;
  }
  return check ? check() : windowsInternetCheck();
}

void setAccountInternetCheckForTesting(std::function<bool()> check) {
  std::lock_guard g(checkMutex);
  internetCheckOverride = std::move(check);
}

QString plainButtonTitle(const std::string& text) {
  // "Save & go" becomes "Save && go", which Qt draws with a single ampersand.
  return QString::fromStdString(text).replace(QLatin1Char('&'), QLatin1String("&&"));
}

QString linkLineHtml(const QString& words, const QString& linkText, const QString& target) {
  // toHtmlEscaped() also escapes double quotes, so a quote in the target cannot end the href
  // attribute early.
  return words.toHtmlEscaped() + QStringLiteral("<a href=\"") + target.toHtmlEscaped() + QStringLiteral("\">") +
         linkText.toHtmlEscaped() + QStringLiteral("</a>");
}

void setPrimaryButtonImages(MyButton* button) {
  button->setImageL(imageNamed(QStringLiteral("buttonPrimaryLeft")));
  button->setImageC(imageNamed(QStringLiteral("buttonPrimaryCenter")));
  button->setImageR(imageNamed(QStringLiteral("buttonPrimaryRight")));
  button->setDisabledImageL(imageNamed(QStringLiteral("buttonLoadingLeft")));
  button->setDisabledImageC(imageNamed(QStringLiteral("buttonLoadingCenter")));
  button->setDisabledImageR(imageNamed(QStringLiteral("buttonLoadingRight")));
}

bool handleAccountReturnKey(QObject* watched, QEvent* event, QLineEdit* email, QLineEdit* password,
                            QPushButton* button) {
  if (event->type() != QEvent::KeyPress) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  // Qt reports the main Return key and the keypad's Enter as different keys; both count here.
  if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
  if (watched == email) {
    password->setFocus();
  } else if (watched == password) {
    if (button->isEnabled()) {
      button->click();
    } else {
      email->setFocus();
    }
  }
  // Also true for a watched object that is neither field: as an event filter's answer, this keeps
  // the key from reaching it.
  return true;
}

void showAccountRequestBusy(QPushButton* button, QProgressBar* progress, const char* titleKey) {
  // Disabling also stops Return in the password field from starting a second request, since
  // handleAccountReturnKey() clicks only an enabled button.
  button->setEnabled(false);
  button->setText(plainButtonTitle(Localizer::localizedStringForKey(titleKey)));
  progress->setVisible(true);
}

}  // namespace korimo

#include "windows/KorimoPreferences.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "windows/AlertPresenter.h"
#include "engine/ConnectionSettings.h"
#include "windows/MenuText.h"
#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "engine/mounts/MountFailure.h"
#include "foundation/Constants.h"
#include "foundation/DispatchQueue.h"
#include "foundation/Error.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"
#include "foundation/PathHelpers.h"

namespace korimo {
namespace {

// Whether the bucket connection is still among the saved ones (a worker
// asks before it mounts or writes settings for it).
bool stillSaved(const ConnectionOptions& options) {
  const KorimoConnectionClass& cls = korimoConnectionClass();
  return synchronizedOn(bucketSettingsLock(), [&] {
    for (const auto& saved : savedBucketSettings()) {
      if (cls.optionsEqual(saved, options)) return true;
    }
    return false;
  });
}

QString qtext(const char* key) { return QString::fromStdString(localizedText(key)); }

QLabel* plainLabel(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  return label;
}

void postAttachedPluginsDidChange() {
  NotificationCenter::defaultCenter().post(attachedPluginsDidChangeNotification);
}

// The options as a text dictionary, when every key and value is a text.
std::optional<std::map<std::string, std::string>> stringDictionary(const nlohmann::json& options) {
  if (!options.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto it = options.begin(); it != options.end(); ++it) {
    if (!it.value().is_string()) return std::nullopt;
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

// Equal as texts, a precomposed letter and its decomposed form included.
bool canonicallyEqual(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto da = fileSystemRepresentation(a);
  auto db = fileSystemRepresentation(b);
  return da && db && *da == *db;
}

Error mountFailedError() { return mountFailureError(); }

}  // namespace

KorimoPreferences::KorimoPreferences(QWidget* parent) : FSPluginPreferencesController(parent) {
  setObjectName(QStringLiteral("KorimoPreferences"));
}

const ConnectionClass& KorimoPreferences::connectionClass() const { return korimoConnectionClass(); }

void KorimoPreferences::buildView() {
  FSPluginPreferencesController::buildView();
  auto* form = new QFormLayout;
  nameLabel = plainLabel(this, "nameLabel");
  connectionName = new QLineEdit(this);
  connectionName->setObjectName(QStringLiteral("connectionName"));
  remotePathLabel = plainLabel(this, "remotePathLabel");
  remotePath = new QLineEdit(this);
  remotePath->setObjectName(QStringLiteral("remotePath"));
  remotePath->setReadOnly(true);
  form->addRow(nameLabel, connectionName);
  form->addRow(remotePathLabel, remotePath);
  bodyLayout()->addLayout(form);
  awakeFromNib();
}

void KorimoPreferences::awakeFromNib() {
  if (alreadyLoad_) return;
  alreadyLoad_ = true;
  setupLabels();
  if (connectionName) connectionName->setPlaceholderText(qtext("new-connection-label"));
  if (options) {
    if (auto settings = stringDictionary(*options)) fillFromSettings(*settings);
  }
  if (icon) icon->setPixmap(QPixmap(QString::fromStdString(korimoConnectionClass().iconPath())));
  updateMountButton();
}

void KorimoPreferences::setupLabels() {
  if (nameLabel) nameLabel->setText(qtext("s3_name_label"));
  if (remotePathLabel) remotePathLabel->setText(qtext("s3_bucket_label"));
  if (captionLabel) captionLabel->setText(qtext("korimo_description"));
}

void KorimoPreferences::fillFromSettings(const std::map<std::string, std::string>& settings) {
  if (!connectionName || !remotePath) return;
  connectionName->setText(QString());
  auto path = settings.find(remotePathKey);
  remotePath->setText(path == settings.end() ? QString() : QString::fromStdString(path->second));
  // A name wider than the field shows its start (the end differs less).
  remotePath->setCursorPosition(0);
  remotePath->setToolTip(remotePath->text());
  nlohmann::json asOptions(settings);
  if (auto label = ConnectionSettings::connectionLabel(asOptions, korimoClassName)) {
    connectionName->setText(QString::fromStdString(*label));
  }
}

bool KorimoPreferences::isNameChanged() {
  const std::string name = connectionName ? connectionName->text().toStdString() : std::string();
  // A new connection has no saved label to look up (a lookup would make a
  // record for it).
  std::optional<std::string> saved;
  if (options) saved = ConnectionSettings::connectionLabel(*options, korimoClassName);
  if (!saved) return !name.empty();
  return !canonicallyEqual(name, *saved);
}

SettingsValidation KorimoPreferences::validateSettings() {
  const std::string name = connectionName ? connectionName->text().toStdString() : std::string();
  if (name.empty()) return {false, localizedText("s3_empty_connection_name")};
  if (!isValidConnectionName(name)) return {false, localizedText("add-bad-connection-name")};
  // A new connection has nowhere to keep a label yet: only the name is
  // checked.
  if (!options) return {};
  if (isNameChanged()) ConnectionSettings::setConnectionLabel(name, *options, korimoClassName);
  mainQueue()->async(postAttachedPluginsDidChange);
  return {};
}

void KorimoPreferences::mountAction() {
  const KorimoConnectionClass& cls = korimoConnectionClass();
  // The host may replace (and delete) this pane from inside a completion
  // call; everything after such a call works on copies and on `self`.
  QPointer<KorimoPreferences> self(this);
  const CompleteHandler handler = completeHandler;
  const bool mounted = options && cls.isMounted(*options);

  if (mounted) {
    const ConnectionOptions opts = *options;
    const std::string className = connectionClass().className();
    FSPluginPreferencesController::mountAction();
    holdMountButton();
    beginWork(opts);
    const bool valid = validateSettings().valid;
    if (handler) handler(valid ? std::optional<nlohmann::json>(opts) : std::nullopt);
    // Unmounting may wait on uploads and on the user's answer: off the GUI
    // thread.
    globalQueue()->async([self, opts, className, valid] {
      korimoConnectionClass().unmountWithWarning(opts);
      // Only an unmount that happened ends the automatic mounting; a
      // declined one leaves the mark as it was (as the status menu does).
      // A connection removed meanwhile gets no settings record back.
      if (!korimoConnectionClass().isMounted(opts) && stillSaved(opts)) {
        ConnectionSettings::setConnectionAutoMount(false, opts, className);
      }
      mainQueue()->async([self, opts, valid] {
        endWork(opts);
        if (self) {
          self->releaseMountButton();
          // After a failing validation the title is left as it was; the
          // host's next reload refreshes it.
          if (valid) self->updateMountButton();
        }
        postAttachedPluginsDidChange();
      });
    });
    return;
  }

  if (!validateSettings().valid) {
    if (handler) handler(std::nullopt);
    return;
  }
  // Nothing to mount for a connection that was never saved.
  if (!options) return;
  const ConnectionOptions opts = *options;
  FSPluginPreferencesController::mountAction();
  holdMountButton();
  beginWork(opts);
  if (handler) handler(opts);
  if (handler) handler(opts);

  // The remote check is a network request and the mount waits for the
  // volume: both run on the global queue.
  globalQueue()->async([self, opts] {
    const KorimoConnectionClass& korimo = korimoConnectionClass();
    bool didMount = false;
    Status check = mountFailedError();
    if (auto probe = KorimoConnection::make(opts)) {
      check = probe->checkRemotePath();
      probe->close();
    }
    if (!check) {
      korimo.unmountWithWarning(opts);
      if (!check.error().isCancel()) {
        alertOnMainThread(RDLAnswer::ok, localizedText("MountError"), check.error().localizedDescription());
      }
    } else if (!stillSaved(opts)) {
      // Removed (or logged out) while the check ran: nothing to mount.
      writeLog("mount skipped: the connection was removed meanwhile");
    } else if (korimo.mountWithOptions(opts, true)) {
      didMount = true;
    } else {
      // A failure the engine did not tell itself: named with the volume.
      const ConnectionPtr connection = korimo.connectionForOptions(opts, false);
      alertOnMainThread(RDLAnswer::ok, localizedText("MountError"),
                        formatText(localizedText("MountErrorDetail"),
                                   mountFailureText(connection ? connection->volumeName() : std::string("?"),
                                                    std::nullopt)));
    }
    mainQueue()->async([self, opts, didMount] {
      endWork(opts);
      if (self) {
        if (didMount) {
          if (auto settings = stringDictionary(opts)) self->fillFromSettings(*settings);
        }
        self->releaseMountButton();
        self->updateMountButton();
      }
      postAttachedPluginsDidChange();
    });
  });
}

}  // namespace korimo

#include "app/DesktopNotifications.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include <filesystem>

#include "app/PromptsThreading.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "platform/resources/DataDirectory.h"

namespace korimo {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString objectPath = QStringLiteral("/org/freedesktop/Notifications");
const QString interfaceName = QStringLiteral("org.freedesktop.Notifications");
const QString defaultAction = QStringLiteral("default");
// How long a closed notification's payload is kept: some services report the
// close before the click that caused it.
constexpr std::chrono::seconds payloadGrace{5};

// Guarded by being touched on the user-interface thread only.
QPointer<DesktopNotifications>& sharedInstance() {
  static QPointer<DesktopNotifications> instance;
  return instance;
}

}  // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {
  if (bus_.isConnected()) {
    bus_.connect(service, objectPath, interfaceName, QStringLiteral("ActionInvoked"), this,
                 SLOT(onActionInvoked(uint, QString)));
    bus_.connect(service, objectPath, interfaceName, QStringLiteral("NotificationClosed"), this,
                 SLOT(onNotificationClosed(uint, uint)));
  }
}

DesktopNotifications::~DesktopNotifications() = default;

DesktopNotifications& DesktopNotifications::shared() {
  QPointer<DesktopNotifications>& instance = sharedInstance();
  if (!instance) instance = new DesktopNotifications(QDBusConnection::sessionBus(), QCoreApplication::instance());
  return *instance;
}

void DesktopNotifications::showNotification(const std::string& title, const std::string& detail,
                                            std::optional<std::string> soundName, nlohmann::json userInfo) {
  auto work = [title, detail, soundName = std::move(soundName), userInfo = std::move(userInfo)] {
    shared().notify(title, detail, soundName, userInfo);
  };
  if (isGuiThread()) {
    work();
  } else if (guiThread() != nullptr) {
    runOnGuiThread(std::move(work));
  } else {
    writeLog("Notification dropped: the application has no user interface");
  }
}

void DesktopNotifications::notify(const std::string& title, const std::string& detail,
                                  std::optional<std::string> soundName, nlohmann::json userInfo) {
  Pending pending{QString::fromStdString(title), QString::fromStdString(detail),
                  QString::fromStdString(soundName.value_or(defaultSoundName)), std::move(userInfo)};
  QTimer::singleShot(deliveryDelay, this, [this, pending = std::move(pending)]() mutable { queue(std::move(pending)); });
}

void DesktopNotifications::queue(Pending pending) {
  if (!bus_.isConnected()) {
    logOnce(QStringLiteral("no session bus"));
    return;
  }
  waiting_.push_back(std::move(pending));
  if (capabilities_ == Capabilities::known) {
    flush();
    return;
  }
  if (capabilities_ == Capabilities::asking) return;
  capabilities_ = Capabilities::asking;
  QDBusMessage ask = QDBusMessage::createMethodCall(service, objectPath, interfaceName, QStringLiteral("GetCapabilities"));
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(ask, 5000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    QDBusPendingReply<QStringList> reply = *w;
    if (reply.isError()) {
      // Unknown: keep escaping, the safe side; the send reports the failure.
      bodyMarkup_ = true;
    } else {
      bodyMarkup_ = reply.value().contains(QStringLiteral("body-markup"));
    }
    capabilities_ = Capabilities::known;
    w->deleteLater();
    flush();
  });
}

void DesktopNotifications::flush() {
  while (!waiting_.empty()) {
    Pending next = std::move(waiting_.front());
    waiting_.pop_front();
    send(next);
  }
}

QString DesktopNotifications::appIcon() {
  // The program's icon from its data folder (a file URI, so that it shows
  // from a build folder too); its name in the icon theme otherwise.
  if (auto data = platform::dataDirectory()) {
    const std::filesystem::path file = *data / "icons" / "png" / "korimo-128.png";
    if (std::filesystem::exists(file)) return QUrl::fromLocalFile(QString::fromStdString(file.string())).toString();
  }
  return QStringLiteral("korimo-client");
}

void DesktopNotifications::send(const Pending& pending) {
  // The title is never markup; the body is when the service says so, and
  // our texts (names of buckets and files among them) are plain text.
  QString body = bodyMarkup_ ? pending.detail.toHtmlEscaped() : pending.detail;
  const bool clickable = pending.userInfo.is_object();
  QStringList actions;
  if (clickable) actions << defaultAction << QString::fromStdString(Localizer::okButtonTitle());
  QVariantMap hints;
  hints.insert(QStringLiteral("sound-name"), pending.soundName);

  QDBusMessage call = QDBusMessage::createMethodCall(service, objectPath, interfaceName, QStringLiteral("Notify"));
  call << QString::fromUtf8(applicationName.data(), static_cast<qsizetype>(applicationName.size())) << uint(0)
       << appIcon() << pending.title << body << actions << hints << int(-1);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, 5000), this);
  nlohmann::json payload = clickable ? pending.userInfo : nlohmann::json();
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, payload](QDBusPendingCallWatcher* w) {
    QDBusPendingReply<uint> reply = *w;
    w->deleteLater();
    if (reply.isError()) {
      logOnce(reply.error().message());
      return;
    }
    const uint id = reply.value();
    if (!payload.is_null()) payloads_[id] = payload;
    emit notificationSent(id);
  });
}

void DesktopNotifications::logOnce(const QString& why) {
  if (loggedFailure_) return;
  loggedFailure_ = true;
  writeLog("Notifications cannot be shown (" + why.toStdString() + "); they are dropped");
}

void DesktopNotifications::onActionInvoked(uint id, const QString& actionKey) {
  if (actionKey != defaultAction) return;
  auto found = payloads_.find(id);
  if (found == payloads_.end()) return;
  activate(found->second);
}

void DesktopNotifications::onNotificationClosed(uint id, uint /*reason*/) {
  if (payloads_.find(id) == payloads_.end()) return;
  QTimer::singleShot(payloadGrace, this, [this, id] { payloads_.erase(id); });
}

void DesktopNotifications::activate(const nlohmann::json& userInfo) {
  if (!userInfo.is_object()) return;
  auto found = userInfo.find(clipboardPayloadKey);
  if (found == userInfo.end() || !found->is_string()) return;
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
    writeLog("Notification click: no clipboard without a user interface");
    return;
  }
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(QString::fromStdString(found->get<std::string>()));
}

}  // namespace korimo

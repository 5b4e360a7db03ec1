// User notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus). A notification is
// sent 0.2 s after the user-interface thread handles the request; clicking
// one that carries a text under "dropboxUrl" in its user info puts exactly
// that text on the clipboard. Without a bus or a notification service the
// notification is dropped after one log line.
//
// Threading and locks: an instance lives on the user-interface thread and
// all its fields (the pending list, the payloads by id, the capability and
// logging flags) are touched only there, so it takes no lock. The static
// showNotification may be called from any thread; it hops to that thread
// without waiting. The process-wide instance pointer is set and read on the
// user-interface thread only.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class QDBusPendingCallWatcher;

namespace korimo {

class DesktopNotifications : public QObject {
  Q_OBJECT

 public:
  // Time between handling a request and sending it.
  static constexpr std::chrono::milliseconds deliveryDelay{200};
  // Sound asked for when the caller names none.
  static constexpr const char* defaultSoundName = "message-new-instant";
  // The user-info key whose text a click copies to the clipboard.
  static constexpr const char* clipboardPayloadKey = "dropboxUrl";

  // Sends through `bus` (normally the session bus).
  explicit DesktopNotifications(QDBusConnection bus, QObject* parent = nullptr);
  ~DesktopNotifications() override;

  // The process-wide instance on the session bus, made on first use as a
  // child of the application object. User-interface thread only.
  static DesktopNotifications& shared();

  // Any thread, never waits: on the user-interface thread (asynchronous hop
  // when called elsewhere) schedules `notify` on the shared instance.
  // `userInfo` is a JSON object with text keys, or null.
  static void showNotification(const std::string& title, const std::string& detail,
                               std::optional<std::string> soundName = std::nullopt,
                               nlohmann::json userInfo = nullptr);

  // User-interface thread: sends the notification deliveryDelay from now.
  void notify(const std::string& title, const std::string& detail,
              std::optional<std::string> soundName = std::nullopt, nlohmann::json userInfo = nullptr);

  // What a click does: the text under "dropboxUrl" of `userInfo`, when it is
  // a text, replaces the clipboard's content; anything else does nothing.
  static void activate(const nlohmann::json& userInfo);
  // The notifications' icon: the program's, as a file URI from its data
  // folder, else its name in the icon theme ("korimo-client").
  static QString appIcon();

 signals:
  // The service accepted a notification and gave it `id`.
  void notificationSent(uint id);

 private slots:
  void onActionInvoked(uint id, const QString& actionKey);
  void onNotificationClosed(uint id, uint reason);

 private:
  struct Pending {
    QString title;
    QString detail;
    QString soundName;
    nlohmann::json userInfo;
  };

  void queue(Pending pending);
  void flush();
  void send(const Pending& pending);
  void logOnce(const QString& why);

  QDBusConnection bus_;
  std::deque<Pending> waiting_;               // sent once the capabilities are known
  std::map<uint, nlohmann::json> payloads_;   // by notification id, while shown
  enum class Capabilities { unknown, asking, known } capabilities_ = Capabilities::unknown;
  bool bodyMarkup_ = true;  // escape the body unless the service says it shows it as is
  bool loggedFailure_ = false;
};

}  // namespace korimo

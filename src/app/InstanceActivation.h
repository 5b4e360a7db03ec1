// A second start of the program while one runs: the running client owns the
// name cloud.korimo.Client on the session bus and answers Activate() by
// showing its window; the second start asks it to and ends.
//
// Threading: the server lives on the GUI thread and runs its handler there
// (D-Bus calls arrive through the event loop). activateRunningInstance() runs
// before any other thread exists. No locks.
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>

#include <chrono>
#include <functional>

namespace korimo {

inline constexpr const char* instanceServiceName = "cloud.korimo.Client";
inline constexpr const char* instanceObjectPath = "/cloud/korimo/Client";
inline constexpr const char* instanceInterfaceName = "cloud.korimo.Client";

class InstanceActivationServer : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "cloud.korimo.Client")

 public:
  // Registers the object and the name on `bus`; `onActivate` runs for every
  // accepted call. Failures are logged (the client runs on without it).
  InstanceActivationServer(QDBusConnection bus, std::function<void()> onActivate, QObject* parent = nullptr);
  ~InstanceActivationServer() override;

  bool registered() const { return registered_; }

 public slots:
  // Shows the client's window. Refused for a caller of another user.
  Q_SCRIPTABLE void Activate();

 private:
  QDBusConnection bus_;
  std::function<void()> onActivate_;
  bool registered_ = false;
};

// Asks the running client on `bus` to show its window, trying for at most
// `patience` while it is still starting (its name not yet owned). Answers
// whether it answered.
bool askRunningInstanceToActivate(QDBusConnection bus, std::chrono::milliseconds patience);

// The second start: makes a core application, asks the running client on
// the session bus, says on standard error what happened, and answers the
// exit status (0 when the running client answered, 1 when it could not be
// reached).
int activateRunningInstance(int argc, char** argv);

}  // namespace korimo

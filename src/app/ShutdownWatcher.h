// Notices that the machine is about to power off or reboot: logind's
// PrepareForShutdown(true) on the system bus becomes the Qt signal
// shutdownStarting(), which the application delegate connects to "quit
// without asking". While watching it holds a logind "delay" inhibitor lock
// for shutdown, so that quitting (finishing uploads, unmounting) gets the
// few seconds logind allows; the delegate calls releaseDelayLock() when its
// quit is done (destruction releases it too). Without a system bus or
// logind nothing happens, after one log line.
//
// No locks: a user-interface-thread object; its fields (the lock's file
// descriptor and the flags) are touched on that thread only.
#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

namespace korimo {

class ShutdownWatcher : public QObject {
  Q_OBJECT

 public:
  // Watches `bus` (the system bus by default); `takeDelayLock` asks logind
  // for the delay lock at once.
  explicit ShutdownWatcher(QDBusConnection bus = QDBusConnection::systemBus(), bool takeDelayLock = true,
                           QObject* parent = nullptr);
  ~ShutdownWatcher() override;

  // Whether the PrepareForShutdown signal is being watched.
  bool isWatching() const { return watching_; }
  // Whether a delay lock is held.
  bool holdsDelayLock() const { return lock_.isValid(); }
  // Whether a shutdown has started (stays true).
  bool isShuttingDown() const { return shuttingDown_; }

  // Asks logind for the delay lock (bounded D-Bus call); false when refused.
  bool acquireDelayLock();
  // Lets logind go on with the shutdown.
  void releaseDelayLock();

 signals:
  // Emitted once, when the shutdown starts.
  void shutdownStarting();

 private slots:
  void onPrepareForShutdown(bool starting);

 private:
  QDBusConnection bus_;
  QDBusUnixFileDescriptor lock_;
  bool watching_ = false;
  bool shuttingDown_ = false;
};

}  // namespace korimo

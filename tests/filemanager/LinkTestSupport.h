// Shared pieces of the file-manager link tests: a Qt core application, a
// private session bus (dbus-daemon) with the link serving a fresh
// VQFSyncServer on it, a delegate that records what a client proxy receives,
// the command-line client as a child process on that bus, and a bucket of
// the test service mounted through FUSE.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backend/KorimoConnection.h"
#include "engine/EngineGlobals.h"
#include "engine/MountTestSupport.h"
#include "filemanager/VQFSyncServer.h"
#include "filemanager/client/SyncClientProxy.h"
#include "filemanager/dbus/SyncServerLink.h"
#include "foundation/UserDefaults.h"
#include "support/DbusMock.h"
#include "support/EventPump.h"

namespace korimo::test {

// The application object of a test process (made once if none exists yet).
inline QCoreApplication& coreApplication() {
  static int argc = 1;
  static char name[] = "filemanager_tests";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  return *QCoreApplication::instance();
}

// What a proxy delivered, in order (the proxy's thread only).
class RecordingDelegate : public SyncClientProxyDelegate {
 public:
  void updateWatchFoldersFS(const std::set<std::string>& folders) override { watchLists.push_back(folders); }
  void setBadge(const std::string& badge, const std::string& path) override { badges.emplace_back(badge, path); }
  void connectionDidDie() override { ++deaths; }

  // The badges received for `path`, in order.
  std::vector<std::string> badgesOf(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& [badge, p] : badges) {
      if (p == path) out.push_back(badge);
    }
    return out;
  }

  std::vector<std::set<std::string>> watchLists;
  std::vector<std::pair<std::string, std::string>> badges;
  int deaths = 0;
};

// A private bus (dbus-daemon, ended with the test process whatever happens)
// standing in for the session bus; the link (serving `server`) is started on
// demand.
class LinkBus {
 public:
  // Starts a bus of its own. Why it cannot run here, or none.
  std::optional<std::string> start() {
    coreApplication();
    std::string why;
    bus_ = DbusMock::start(&why);
    if (!bus_) return why;
    address_ = bus_->address();
    return std::nullopt;
  }
  // Uses a bus that runs already.
  void startOn(const std::string& address) {
    coreApplication();
    address_ = address;
  }

  // Starts (or restarts) the link; answers the error text, empty on success.
  std::string startLink(SyncServerLink::Options options = {}) {
    options.busAddress = address_;
    auto started = SyncServerLink::start(server, options);
    if (!started) return started.error().localizedDescription();
    link = std::move(started).value();
    return {};
  }
  void stopLink() { link.reset(); }

  SyncClientProxy::Options proxyOptions(std::chrono::milliseconds callTimeout = std::chrono::seconds(2),
                                        std::chrono::milliseconds retry = std::chrono::milliseconds(100)) const {
    SyncClientProxy::Options o;
    o.busAddress = address_;
    o.callTimeout = callTimeout;
    o.retryInterval = retry;
    return o;
  }
  const std::string& address() const { return address_; }

  // The command-line client with `args`, on this bus.
  std::unique_ptr<QProcess> runTool(const QStringList& args) const {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromStdString(address_));
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->start(QStringLiteral(KORIMO_FILEMANAGER_CLIENT), args);
    return process;
  }

  ~LinkBus() {
    link.reset();
    bus_.reset();
  }

  std::shared_ptr<VQFSyncServer> server = std::make_shared<VQFSyncServer>();
  std::unique_ptr<SyncServerLink> link;

 private:
  std::unique_ptr<DbusMock> bus_;
  std::string address_;
};

// The lines a child printed so far (complete lines only).
inline std::vector<std::string> readLines(QProcess& process) {
  std::vector<std::string> lines;
  while (process.canReadLine()) lines.push_back(process.readLine().trimmed().toStdString());
  return lines;
}

// Ends a child that may be stopped.
inline void endTool(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  ::kill(static_cast<pid_t>(process.processId()), SIGCONT);
  process.kill();
  process.waitForFinished(5000);
}

// Mounts the service connection of `bucket` (logged in already) through the
// FUSE layer; `cleanup` takes it down at the end. Answers the connection, or
// null after a test failure.
inline ConnectionPtr mountServiceBucket(const std::string& bucket, MountCleanup& cleanup) {
  standardUserDefaults().setBool(false, forceHVDMountKey);
  baseConnectionClass().classSetup();
  setOsxfuseUsable(true);
  const nlohmann::json options = {{"remotePath", "/" + bucket}};
  auto status = korimoConnectionClass().mountChecked(options);
  ConnectionPtr connection = korimoConnectionClass().connectionForOptions(options, false);
  if (connection) cleanup.add(connection);
  if (!status || !connection || !connection->mountPath()) {
    ADD_FAILURE() << "the bucket " << bucket << " did not mount: " << (status ? Error{} : status.error());
    return nullptr;
  }
  return connection;
}

}  // namespace korimo::test

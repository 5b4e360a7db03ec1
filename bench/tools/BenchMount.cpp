// korimo-bench-mount: mounts one bucket of the service with this client's
// engine, headless (no toolkit, no display), for the benchmarks.
//
//   korimo-bench-mount --bucket NAME [--email E] [--password-env VAR]
//                      [--pid-file PATH] [--upload-wait SECONDS]
//                      [--retry-failed SECONDS]
//
// The service is the one KORIMO_SERVICE_DOMAIN names (the process trusts the
// CA that SSL_CERT_FILE names). The e-mail comes from --email or
// KORIMO_BENCH_EMAIL, the password from the variable --password-env names
// (default KORIMO_BENCH_PASSWORD); the password is never printed. The login
// goes to the desktop's secret store, so run the tool inside
// scripts/with-session-bus.sh.
//
// Leftovers in the uploads and cache folders are swept at the start as the
// program sweeps them (engine/uploads/UploadSweep.h, CacheLeftovers.h).
// Uploads that an earlier run left pending are put back in place before the
// volume mounts, and sent again (their records rebuilt from the uploads
// folder when the settings lost them), and
// a volume that a killed run left mounted (its server gone) is detached
// first, so the bucket mounts at its own place again. What the engine would
// show as a desktop notification is printed on standard error. Uploads that
// failed (the service refused them, or every try failed) are tried again
// every --retry-failed seconds (60 by default), as a user of the program
// would from its menu, and once more when the tool is stopped.
// Prints "mounted <path>" once the volume serves requests and stays in the
// foreground. On SIGTERM, SIGINT or SIGHUP it waits (at most --upload-wait
// seconds, 120 by default) until no upload is pending or running, stops the
// rest (their files and records stay for the next start), unmounts, removes
// the volume's folder, and ends with status 0. Every end after the start
// goes through platform::endProcess, so threads still running (a late
// unmount, a request to a slow server) never meet the static destructors.
// Core dumps are off for the tool, as for the program (it holds the
// password and the keys).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/KorimoConnection.h"
#include "engine/AppDelegateServices.h"
#include "engine/ConnectionRegistry.h"
#include "engine/baseMount.h"
#include "engine/baseConnection.h"
#include "engine/cache/cacheObj.h"
#include "engine/uploads/DurableUploads.h"
#include "engine/uploads/PendingUploadStore.h"
#include "engine/uploads/CacheLeftovers.h"
#include "engine/uploads/UploadSweep.h"
#include "foundation/Monitor.h"
#include "platform/keychain/SecretStore.h"
#include "platform/memory/CoreDumps.h"
#include "platform/memory/MallocArenas.h"
#include "platform/mounts/MountTable.h"
#include "platform/signals/ProcessEnd.h"
#include "platform/signals/StopSignals.h"
#include "startup/CoreServices.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// The engine's services of a program without a desktop: notifications go
// to standard error.
class HeadlessServices : public korimo::RecordingAppDelegateServices {
 public:
  void showNotification(const std::string& title, const std::string& detail) override {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), detail.c_str());
  }
};

int usage() {
  std::fprintf(stderr,
               "usage: korimo-bench-mount --bucket NAME [--email E] [--password-env VAR]\n"
               "                          [--pid-file PATH] [--upload-wait SECONDS]\n"
               "                          [--retry-failed SECONDS]\n");
  return 2;
}

// Uploads waiting for their quiet time, running, or claimed by a write.
std::size_t pendingUploads(korimo::baseConnection& connection) {
  std::size_t waiting = connection.waitingUploads.count();
  std::size_t busy = korimo::synchronizedOn(connection.cachedFiles, [&] {
    std::size_t n = 0;
    for (const auto& [path, entry] : connection.cachedFiles.entries) {
      if (!entry) continue;
      auto state = entry->state();
      if (state == korimo::cacheObjState::writeInProgress || state == korimo::cacheObjState::uploadInProgress) ++n;
    }
    return n;
  });
  return waiting + busy;
}

// Failed uploads become due again with a full budget of tries: what a user
// of the program does from the tray menu, which this tool has not. A refusal
// the service has since lifted (a 403 during a minute) is not final here.
void retryFailedUploads(korimo::baseConnection& connection) {
  std::vector<std::string> due;
  korimo::synchronizedOn(connection.cachedFiles, [&] {
    for (const auto& [path, entry] : connection.cachedFiles.entries) {
      if (!entry || entry->state() != korimo::cacheObjState::uploadError) continue;
      entry->setState(korimo::cacheObjState::writeInProgress);
      entry->setUploadRetryCnt(0);
      due.push_back(path);
    }
  });
  for (const auto& path : due) {
    std::fprintf(stderr, "the failed upload of %s is tried again\n", path.c_str());
    connection.waitingUploads.set(path, korimo::Clock::shared().now());
  }
}

// Tries failed uploads again every `period` until `stop` is set.
class FailedUploadRetrier {
 public:
  FailedUploadRetrier(std::shared_ptr<korimo::baseConnection> connection, std::chrono::seconds period)
      : thread_([this, connection = std::move(connection), period] {
          std::unique_lock lock(mu_);
          while (!stopping_) {
            if (cv_.wait_for(lock, period, [&] { return stopping_; })) break;
            lock.unlock();
            retryFailedUploads(*connection);
            lock.lock();
          }
        }) {}
  ~FailedUploadRetrier() {
    {
      std::lock_guard hold(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;  // a leaf: nothing else is taken while it is held
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

// Detaches the volumes below the volumes folder whose server is gone (a
// killed run's: every access answers ENOTCONN) and removes their emptied
// mount folders. A live volume, such as another running tool's, is left
// alone.
void detachDeadVolumes() {
  char resolved[PATH_MAX];
  const std::string folder = korimo::volumesFolder();
  const std::string prefix = std::string(::realpath(folder.c_str(), resolved) ? resolved : folder.c_str()) + "/";
  for (const auto& point : korimo::platform::currentMountPoints()) {
    if (point.rfind(prefix, 0) != 0) continue;
    struct stat st {};
    if (::stat(point.c_str(), &st) == 0 || errno != ENOTCONN) continue;
    if (auto detached = korimo::platform::forceUnmount(point, 10000); !detached) {
      std::fprintf(stderr, "the dead volume %s could not be detached: %s\n", point.c_str(),
                   detached.error().localizedDescription().c_str());
      continue;
    }
    (void)korimo::platform::removeMountFolder(point);
    std::fprintf(stderr, "detached the dead volume %s\n", point.c_str());
  }
}

int runTool(int argc, char** argv) {
  // Before the password is read, as in the program: a crash writes no core
  // file holding the password or the keys.
  korimo::platform::keepOutOfCoreDumps();
  korimo::platform::capMallocArenas();
  std::signal(SIGPIPE, SIG_IGN);
  korimo::installCoreServices();
  korimo::setAppDelegate(std::make_shared<HeadlessServices>());
  // Started by a test, the tool shares the keyring with every test process
  // and keeps to the items of the test that started it: without the scope
  // its login would replace theirs.
  if (const char* scope = std::getenv("KORIMO_TEST_SECRET_SCOPE"); scope != nullptr && *scope != '\0') {
    korimo::platform::SecretStore::setScopeForTesting(scope);
  }
  std::string bucket;
  std::string email = std::getenv("KORIMO_BENCH_EMAIL") ? std::getenv("KORIMO_BENCH_EMAIL") : "";
  std::string passwordVariable = "KORIMO_BENCH_PASSWORD";
  std::string pidFile;
  int uploadWaitSeconds = 120;
  int retryFailedSeconds = 60;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--bucket" && (v = value())) {
      bucket = v;
    } else if (arg == "--email" && (v = value())) {
      email = v;
    } else if (arg == "--password-env" && (v = value())) {
      passwordVariable = v;
    } else if (arg == "--pid-file" && (v = value())) {
      pidFile = v;
    } else if (arg == "--upload-wait" && (v = value())) {
      uploadWaitSeconds = std::atoi(v);
    } else if (arg == "--retry-failed" && (v = value()) && std::atoi(v) > 0) {
      retryFailedSeconds = std::atoi(v);
    } else {
      return usage();
    }
  }
  const char* password = std::getenv(passwordVariable.c_str());
  if (bucket.empty() || email.empty() || password == nullptr || *password == '\0') return usage();

  if (auto installed = korimo::platform::installStopSignals(); !installed) {
    std::fprintf(stderr, "the stop signals cannot be handled: %s\n",
                 installed.error().localizedDescription().c_str());
    return 1;
  }

  if (!pidFile.empty()) std::ofstream(pidFile) << getpid() << "\n";

  const auto& cls = korimo::korimoConnectionClass();
  // Leftovers in the uploads folder (stray files, the temporary file of a
  // move record being written when a run was killed) go before the set-up's
  // login can restore an upload, as at the application's start.
  (void)korimo::sweepStrayUploads(korimo::appDelegate().uploadsFolderPath(), cls.className());
  // So do the copies a killed run left in the cache folder.
  (void)korimo::sweepCacheLeftovers(korimo::appDelegate().cacheFolderPath(), cls.className());
  // The service domain (from KORIMO_SERVICE_DOMAIN), saved connections and
  // the re-login with stored keys, as at the application's start.
  cls.classSetup();
  if (auto status = cls.login(email, password); !status) {
    std::fprintf(stderr, "login as %s failed: %s\n", email.c_str(), status.error().localizedDescription().c_str());
    return 1;
  }

  detachDeadVolumes();
  const korimo::ConnectionOptions options = {{korimo::remotePathKey, "/" + bucket}};
  // The uploads an earlier run left pending are back in place before the
  // volume answers anything: a request in between would see the service's
  // older copy, and a write would land on it instead of on the pending one.
  // The connection made here is the one the mount takes up.
  auto connection = cls.connectionForOptions(options, true);
  if (!connection) {
    std::fprintf(stderr, "mount of %s failed: no connection\n", bucket.c_str());
    return 1;
  }
  const auto restoreStart = SteadyClock::now();
  if (std::size_t restored = korimo::restorePendingUploads(connection)) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - restoreStart);
    std::fprintf(stderr, "%zu uploads of an earlier run are sent again (restored in %lld ms)\n", restored,
                 static_cast<long long>(took.count()));
  }
  auto mounted = cls.mountChecked(options);
  if (!mounted) {
    std::fprintf(stderr, "mount of %s failed: %s\n", bucket.c_str(), mounted.error().localizedDescription().c_str());
    connection->close();
    return 1;
  }
  auto path = connection->mountPath();
  const auto mountDeadline = SteadyClock::now() + std::chrono::seconds(30);
  while (path && !korimo::platform::isMountPoint(*path) && SteadyClock::now() < mountDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!path || !korimo::platform::isMountPoint(*path)) {
    std::fprintf(stderr, "the volume of %s did not come up\n", bucket.c_str());
    connection->close();
    return 1;
  }
  std::printf("mounted %s\n", path->c_str());
  std::fflush(stdout);

  int signo = 0;
  {
    const FailedUploadRetrier retrier(connection, std::chrono::seconds(retryFailedSeconds));
    signo = korimo::platform::waitForStopSignal().value_or(0);
  }
  std::fprintf(stderr, "%s received: unmounting\n", korimo::platform::stopSignalName(signo).c_str());
  // Failed uploads get one more try within the wait for uploads.
  retryFailedUploads(*connection);

  const auto uploadDeadline = SteadyClock::now() + std::chrono::seconds(uploadWaitSeconds);
  std::size_t left = pendingUploads(*connection);
  while (left > 0 && SteadyClock::now() < uploadDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = pendingUploads(*connection);
  }
  if (left > 0) std::fprintf(stderr, "%zu uploads still pending; their files stay for the next start\n", left);
  // Running uploads stop; what did not reach the service stays recorded.
  connection->stopUploads.store(true);
  (void)connection->uploadQueue->waitUntilAllOperationsAreFinished(std::chrono::seconds(10));
  korimo::savePendingUploadRecordsNow();
  connection->unmount();
  const auto unmountDeadline = SteadyClock::now() + std::chrono::seconds(15);
  while (korimo::platform::isMountPoint(*path) && SteadyClock::now() < unmountDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (korimo::platform::isMountPoint(*path)) {
    (void)korimo::platform::forceUnmount(*path, 10000);
  }
  // The volume's folder goes too (rmdir only, once it is no longer a mount
  // point), so the path does not stay as a plain local folder. The unmount
  // may have removed it already.
  if (auto removed = korimo::platform::removeMountFolder(*path); !removed && removed.error().code != ENOENT) {
    std::fprintf(stderr, "the folder %s stays: %s\n", path->c_str(), removed.error().localizedDescription().c_str());
  }
  // Nothing takes writes any more: the pending uploads left for the next
  // start are flushed, so that it sends them even after a power loss.
  if (!korimo::platform::isMountPoint(*path)) korimo::noteRunEndedDurably(korimo::appDelegate().uploadsFolderPath());
  connection->close();
  std::printf("unmounted %s\n", path->c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { korimo::platform::endProcess(runTool(argc, argv)); }

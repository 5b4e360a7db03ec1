// The client as a process of its own, started the way a user starts it (the
// program entry's steps, with "auto"), so that tests can kill it, send it
// signals and start it again on the same folders (or another program of
// the build, such as the headless mount tool). The child runs the test
// executable with KORIMO_TEST_CHILD=client; it inherits the test's HOME,
// XDG folders, secret-store scope, service domain and CA.
//
// The test process must not write the settings while a client runs (its
// in-memory copy would overwrite the client's file): write them before the
// start and read them afterwards through a fresh settings object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace korimo::test {

class ClientProcess {
 public:
  // The client; or, with `command`, that program (argument vector) with
  // the same environment.
  explicit ClientProcess(std::vector<std::string> command = {});
  // The client's quit waits at most this long for each of its steps (the
  // restore or mount under way, the uploads, the unmounts) instead of the
  // program's 30 s. Set before start().
  void setQuitDeadline(std::chrono::milliseconds deadline) { quitDeadline_ = deadline; }
  // The process's standard output and error (its log) go to the end of
  // `path` instead of the test's. Set before start().
  void setOutputFile(std::string path) { outputFile_ = std::move(path); }
  // The client stops (its thread blocks, the rest runs on) right after the
  // `count`-th upload record file it writes whose record names a path
  // starting with `pathPrefix`, so that a kill falls between two record
  // writes; waitHalted() tells when. The client only. Set before start().
  void haltAfterRecordWrites(std::string pathPrefix, int count) {
    haltPrefix_ = std::move(pathPrefix);
    haltCount_ = count;
  }
  // Whether the client reached that point within `limit`.
  bool waitHalted(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Kills a client that still runs and detaches the volumes of ours left
  // mounted. The child itself gets SIGTERM when the test process dies.
  ~ClientProcess();
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  bool start();
  // Whether the launch finished (the sweep ran and the connections were
  // handed to the restore and the auto-mount) within `limit`.
  bool waitLaunched(std::chrono::milliseconds limit = std::chrono::seconds(60));
  void sendSignal(int signo);
  // The wait status once the process ended within `limit`; none otherwise.
  std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool running() const { return pid_ > 0; }

 private:
  std::vector<std::string> command_;
  pid_t pid_ = -1;
  std::string readyFile_;
  std::optional<std::chrono::milliseconds> quitDeadline_;
  std::string outputFile_;
  std::string haltedFile() const;
  // Waits until `file` exists (true) or the process ended or `limit` passed.
  bool waitForFile(const std::string& file, std::chrono::milliseconds limit);
  std::string haltPrefix_;
  int haltCount_ = 0;
};

// The volumes folder of the test's HOME, found without the settings.
std::string clientVolumesFolder();
// Mount points of ours (under the volumes folder) the kernel has now.
std::vector<std::string> clientMounts();
// Waits until one of ours is mounted; answers its path.
std::optional<std::string> waitForClientMount(std::chrono::milliseconds limit = std::chrono::seconds(60));
// Detaches whatever of ours is still mounted (a killed client leaves its
// volume behind).
void detachClientMounts();

}  // namespace korimo::test

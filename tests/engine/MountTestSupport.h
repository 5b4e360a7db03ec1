// Support for tests that mount real volumes: whether this machine can, a
// command runner (argument vector, bounded wait), and a guard that leaves no
// mount behind, whatever happened in the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/baseConnection.h"
#include "engine/baseMount.h"
#include "platform/mounts/MountTable.h"

extern char** environ;

namespace korimo::test {

// Why mounts cannot be tested here, or none when they can.
inline std::optional<std::string> whyMountsUnavailable() {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
  ::close(fd);
  if (::access("/usr/bin/fusermount3", X_OK) != 0 && ::access("/bin/fusermount3", X_OK) != 0) {
    return std::string("fusermount3 is not installed");
  }
  return std::nullopt;
}

// Runs a program with an argument vector; answers its exit status, or -1
// when it could not start or did not end within `timeout` (it is killed).
inline int runCommand(const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An unprivileged user that is not the one a volume belongs to.
inline constexpr const char* otherUser = "65534";

// Runs a command as the other user; its exit status.
inline int runAsOtherUser(const std::vector<std::string>& command) {
  std::vector<std::string> argv = {"setpriv", std::string("--reuid=") + otherUser,
                                   std::string("--regid=") + otherUser, "--clear-groups", "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  return runCommand(argv);
}

// Closes the connections it was given and detaches every mount left in the
// volumes folder: forced unmount first, a lazy detach as the last resort.
class MountCleanup {
 public:
  ~MountCleanup() {
    for (const auto& c : connections_) {
      if (c) c->close();
    }
    connections_.clear();
    // A volumes folder that could not be had names no mount of ours: "/"
    // as the prefix would take every mount of the machine.
    const std::string folder = volumesFolder();
    const std::string prefix = folder + "/";
    for (const auto& point : platform::currentMountPoints()) {
      if (folder.empty() || point.rfind(prefix, 0) != 0) continue;
      (void)platform::forceUnmount(point, 5000);
      if (platform::isMountPoint(point)) ::umount2(point.c_str(), MNT_DETACH);
    }
    letRequestThreadsEnd();
  }
  void add(ConnectionPtr connection) { connections_.push_back(std::move(connection)); }

 private:
  // Request threads of a volume that went away end on their own a moment
  // later; the process should not end under them (the leak check would see
  // their per-thread data as lost). Waits, at most 1 s, until the number of
  // threads has stopped falling.
  static void letRequestThreadsEnd() {
    auto threads = [] {
      std::size_t n = 0;
      std::error_code ec;
      for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
           !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
      }
      return n;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::size_t last = threads();
    int steady = 0;
    while (steady < 5 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::size_t now = threads();
      steady = now < last ? 0 : steady + 1;
      last = now;
    }
  }

  std::vector<ConnectionPtr> connections_;
};

}  // namespace korimo::test

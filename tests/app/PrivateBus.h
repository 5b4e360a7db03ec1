// A private D-Bus daemon for one test, with python-dbusmock services on it.
// Both are child processes, ended (by their pids) when the object goes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace korimo::test {

class PrivateBus {
 public:
  // Starts the daemon; address() is empty when that failed.
  PrivateBus() {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return;
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {"dbus-daemon", "--session", "--print-address=1", "--nofork", "--nopidfile"};
    if (spawn("/usr/bin/dbus-daemon", args, &actions, &daemon_) != 0) daemon_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (daemon_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    address_ = line;
  }

  ~PrivateBus() {
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) stop(*it);
    if (daemon_ > 0) stop(daemon_);
  }

  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

  // The python interpreter that has dbusmock, or empty.
  static std::string pythonWithDbusmock() {
    for (const char* python : {"/usr/bin/python3", "python3"}) {
      std::string cmd = std::string(python) + " -c 'import dbusmock' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) == 0) return python;
    }
    return {};
  }

  // Starts `python -m dbusmock <args>` on this bus (as its session bus, or as
  // its system bus with `system`). Answers whether it started.
  bool startMock(const std::vector<std::string>& mockArgs, bool system = false) {
    std::string python = pythonWithDbusmock();
    if (python.empty() || address_.empty()) return false;
    std::vector<std::string> args = {python, "-m", "dbusmock"};
    if (system) args.push_back("--system");
    args.insert(args.end(), mockArgs.begin(), mockArgs.end());
    std::string var = system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS";
    std::string saved = std::getenv(var.c_str()) ? std::getenv(var.c_str()) : "";
    bool hadVar = std::getenv(var.c_str()) != nullptr;
    ::setenv(var.c_str(), address_.c_str(), 1);
    pid_t pid = -1;
    int rc = spawn(python, args, nullptr, &pid);
    if (hadVar) {
      ::setenv(var.c_str(), saved.c_str(), 1);
    } else {
      ::unsetenv(var.c_str());
    }
    if (rc != 0) return false;
    children_.push_back(pid);
    return true;
  }

 private:
  static int spawn(const std::string& file, const std::vector<std::string>& args,
                   posix_spawn_file_actions_t* actions, pid_t* pid) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return posix_spawnp(pid, file.c_str(), actions, nullptr, argv.data(), environ);
  }

  static void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  pid_t daemon_ = -1;
  std::vector<pid_t> children_;
  std::string address_;
};

}  // namespace korimo::test

// Runs the built (or an installed) korimo-client as a child process, the
// way a user starts it: in a home of its own, on a private session bus,
// with its output captured. Children are ended by their pids.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/FileContents.h"

extern char** environ;

namespace korimo::test {

// The environment of a user session in `home` (XDG folders inside it), with
// none of the test's own data folder, bus, display or platform settings.
inline std::map<std::string, std::string> sessionEnvironment(const std::filesystem::path& home) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const char* drop : {"KORIMO_DATA_DIR", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
                           "QT_QPA_PLATFORM", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                           "XDG_RUNTIME_DIR", "KORIMO_SERVICE_DOMAIN"}) {
    env.erase(drop);
  }
  std::filesystem::create_directories(home / "run");
  ::chmod((home / "run").c_str(), 0700);
  env["HOME"] = home.string();
  env["XDG_CONFIG_HOME"] = (home / ".config").string();
  env["XDG_STATE_HOME"] = (home / ".local/state").string();
  env["XDG_DATA_HOME"] = (home / ".local/share").string();
  env["XDG_CACHE_HOME"] = (home / ".cache").string();
  env["XDG_RUNTIME_DIR"] = (home / "run").string();
  // A leak report at exit is not what these tests look at.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  return env;
}

inline std::string logOf(const std::filesystem::path& home) {
  return fileContents(home / ".local/state/korimo-client/KorimoClient.log");
}

struct ProgramOutcome {
  int status = -1;  // exit status; 128 + signal when killed; -1 when it did not end in time
  std::string out, err;
};

inline pid_t spawnProgram(const std::string& file, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, int outFd, int errFd) {
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(file.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, file.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for the child at most `limit`; answers its status as above.
inline int waitProgram(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// SIGTERM, then SIGKILL after 10 s; answers the status as above (-1 when
// there was no program).
inline int stopProgram(pid_t pid) {
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  const int status = waitProgram(pid, std::chrono::seconds(10));
  if (status >= 0) return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return 128 + SIGKILL;
}

// A started program stopped when it goes out of scope, so that a failed
// assertion that returns early leaves nothing running.
class RunningProgram {
 public:
  explicit RunningProgram(pid_t pid) : pid_(pid) {}
  ~RunningProgram() { stop(); }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  pid_t pid() const { return pid_; }
  int stop() {
    const int status = stopProgram(pid_);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

// Runs to its end (killed after `limit`), output captured.
inline ProgramOutcome runProgram(const std::string& file, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env,
                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ProgramOutcome outcome;
  pid_t pid = spawnProgram(file, args, env, fileno(out), fileno(err));
  if (pid > 0) {
    outcome.status = waitProgram(pid, limit);
    if (outcome.status < 0) stopProgram(pid);
  }
  for (auto [file_, text] : {std::pair{out, &outcome.out}, std::pair{err, &outcome.err}}) {
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text->append(buf, n);
    std::fclose(file_);
  }
  return outcome;
}

// Waits until `done` holds (checked every 50 ms) or `limit` passed.
template <class F>
bool waitFor(F done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace korimo::test

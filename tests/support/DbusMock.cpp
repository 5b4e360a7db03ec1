/*
 * Runs a private dbus-daemon and python3-dbusmock processes as children of the test and takes them
 * down again. start() writes a bus configuration, reads the daemon's address from a pipe and puts
 * it into the environment, which is how the template processes launched later find this bus.
 * startTemplate() then asks the bus through withBus() until the wanted name has an owner. The pids
 * stay in the object, so its destructor can kill and reap the children even when a start gave up
 * halfway.
 */
#include "support/DbusMock.h"
#include "support/FileContents.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace korimo::test {

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr const char* addressVariable = "DBUS_SYSTEM_BUS_ADDRESS";

// A name with a slash is only checked for being executable; others are looked up along PATH, where
// the first match wins and empty entries are skipped.
std::optional<std::string> findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return ::access(name.c_str(), X_OK) == 0 ? std::optional<std::string>(name) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Starts args[0] (a full path) with stdin from /dev/null and stdout and
// stderr to the given descriptors (-1: /dev/null). The child dies with
// this process.
pid_t spawn(const std::vector<std::string>& args, int outFd, int errFd) {
  // The argument array is built before the fork: allocating in the child could hang on a heap lock
  // that another thread held at that moment.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: async-signal-safe calls only.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal would ever come; a changed parent
  // pid reveals that.
  if (::getppid() != parent) ::_exit(127);
  const int devnull = ::open("/dev/null", O_RDWR);
  ::dup2(devnull, 0);
  ::dup2(outFd >= 0 ? outFd : devnull, 1);
  ::dup2(errFd >= 0 ? errFd : devnull, 2);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// The exit status of `pid` once it ended before `deadline`, else none.
std::optional<int> waitExit(pid_t pid, Steady::time_point deadline) {
  // Answers the raw wait status, or -1 when waitpid fails. The child is checked before the clock,
  // so a deadline of now means one look without waiting.
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    if (Steady::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void killAndReap(pid_t pid) {
  // kill() with 0 would signal the whole process group and with -1 every process it may reach; -1
  // is also what daemon_ holds before a start.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  (void)waitExit(pid, Steady::now() + std::chrono::seconds(10));
}

// A python3 that can import dbusmock, or none.
std::optional<std::string> pythonWithDbusmock() {
  static const std::optional<std::string> found = []() -> std::optional<std::string> {
    for (const char* name : {"/usr/bin/python3", "python3"}) {
      auto python = findProgram(name);
      if (!python) continue;
      const pid_t pid = spawn({*python, "-c", "import dbusmock"}, -1, -1);
      if (pid < 0) continue;
      auto status = waitExit(pid, Steady::now() + std::chrono::seconds(30));
      if (!status) {
        killAndReap(pid);
        continue;
      }
      if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return python;
    }
    return std::nullopt;
  }();
  return found;
}

}  // namespace

std::unique_ptr<DbusMock> DbusMock::start(std::string* whyNot) {
  auto daemon = findProgram("dbus-daemon");
  if (!daemon) {
    *whyNot = "dbus-daemon is not installed";
    return nullptr;
  }
  std::unique_ptr<DbusMock> mock(new DbusMock());
  const fs::path config = mock->dir_ / "bus.conf";
  {
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <listen>unix:path="
        << (mock->dir_ / "bus").string()
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    *whyNot = "no pipe for dbus-daemon";
    return nullptr;
  }
  const int log = ::open((mock->dir_ / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  mock->daemon_ = spawn({*daemon, "--config-file=" + config.string(), "--nofork", "--print-address"}, out[1], log);
  ::close(out[1]);
  if (log >= 0) ::close(log);
  std::string line;
  const auto deadline = Steady::now() + std::chrono::seconds(20);
  // The address may arrive in pieces, so bytes are gathered up to the newline. With the parent's
  // write end closed above, a daemon that exits early gives end of file instead of a 20 second
  // wait.
  while (line.find('\n') == std::string::npos && Steady::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    // At least 1 ms is passed, because a negative timeout would make poll wait without end.
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Returning here destroys mock, which kills the daemon; addressSet_ is still false, so the
  // environment is left alone.
  if (mock->daemon_ < 0 || line.find('\n') == std::string::npos) {
    *whyNot = "dbus-daemon did not start: " + test::fileContents(mock->dir_ / "daemon.log");
    return nullptr;
  }
  mock->address_ = line.substr(0, line.find('\n'));
  if (const char* before = std::getenv(addressVariable)) mock->savedAddress_ = before;
  ::setenv(addressVariable, mock->address_.c_str(), 1);
  mock->addressSet_ = true;
  return mock;
}

DbusMock::~DbusMock() {
  for (pid_t pid : services_) killAndReap(pid);
  killAndReap(daemon_);
  if (addressSet_) {
    if (savedAddress_) {
      ::setenv(addressVariable, savedAddress_->c_str(), 1);
    } else {
      ::unsetenv(addressVariable);
    }
  }
}

bool DbusMock::startTemplate(const std::string& name, const std::string& busName, std::string* whyNot,
                             const std::string& parametersJson) {
  auto python = pythonWithDbusmock();
  if (!python) {
    *whyNot = "python3-dbusmock is not installed";
    return false;
  }
  std::vector<std::string> args{*python, "-m", "dbusmock", "--system", "--template", name};
  if (!parametersJson.empty()) {
    args.push_back("--parameters");
    args.push_back(parametersJson);
  }
  const fs::path logFile = dir_ / (name + ".log");
  const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const pid_t pid = spawn(args, -1, log);
  if (log >= 0) ::close(log);
  if (pid < 0) {
    *whyNot = "cannot start dbusmock";
    return false;
  }
  // Noted before the wait, so that a template that never takes its name is still killed by the
  // destructor.
  services_.push_back(pid);
  const auto deadline = Steady::now() + std::chrono::seconds(30);
  while (Steady::now() < deadline) {
    // The answer is 1 for owned, 0 for not yet and a negative errno on failure; the last two both
    // lead to another try while the process lives.
    int owned = withBus([&](sd_bus* bus) {
      sd_bus_error error = SD_BUS_ERROR_NULL;
      sd_bus_message* reply = nullptr;
      int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "NameHasOwner", &error, &reply, "s", busName.c_str());
      int has = 0;
      if (r >= 0) r = sd_bus_message_read(reply, "b", &has);
      sd_bus_message_unref(reply);
      sd_bus_error_free(&error);
      return r < 0 ? r : has;
    });
    if (owned > 0) return true;
    // A single look that also reaps an ended child. Its pid must then leave services_, as the
    // system may give the number to another process, which the destructor would kill.
    if (waitExit(pid, Steady::now())) {
      services_.pop_back();
      *whyNot = "dbusmock " + name + " ended: " + test::fileContents(logFile);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *whyNot = "dbusmock " + name + " did not take " + busName + ": " + test::fileContents(logFile);
  return false;
}

// A stopped daemon keeps its socket open, so callers wait for an answer rather than see a closed
// connection.
void DbusMock::freezeBus() {
  if (daemon_ > 0) ::kill(daemon_, SIGSTOP);
}

void DbusMock::freezeServices() {
  for (pid_t pid : services_) ::kill(pid, SIGSTOP);
}

// Uses address_ and not the environment. Each step runs only if the one before succeeded, and the
// first negative result is answered after the connection is released.
int DbusMock::withBus(const std::function<int(sd_bus* bus)>& body) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) return r;
  r = sd_bus_set_address(bus, address_.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  // In microseconds, so 5 seconds; it applies to calls that name no timeout themselves, such as
  // the NameHasOwner query in startTemplate.
  if (r >= 0) r = sd_bus_set_method_call_timeout(bus, 5'000'000);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0) r = body(bus);
  sd_bus_close_unref(bus);
  return r;
}

}  // namespace korimo::test

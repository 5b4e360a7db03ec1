#include "platform/mounts/MountTable.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "foundation/Log.h"

extern char** environ;

namespace korimo::platform {

std::string readAllFromDescriptor(int fd) {
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

namespace {

constexpr const char* mountInfoPath = "/proc/self/mountinfo";
constexpr const char* programExitDomain = "ProgramExit";

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// Splits one mountinfo line at blanks (the kernel escapes blanks inside
// fields, so a plain split is exact).
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    std::size_t end = line.find(' ', i);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(i, end - i));
    i = end;
  }
  return fields;
}

bool parseDevice(std::string_view text, unsigned& major, unsigned& minor) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size()) return false;
  auto number = [](std::string_view digits, unsigned& out) {
    unsigned long value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 0xFFFFFFFFul) return false;
    }
    out = static_cast<unsigned>(value);
    return true;
  };
  return number(text.substr(0, colon), major) && number(text.substr(colon + 1), minor);
}

// Reads a whole /proc file (its size is not known in advance).
std::string readProcFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text = readAllFromDescriptor(fd);
  ::close(fd);
  return text;
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

Error programError(const std::string& program, int status) {
  return makeError(programExitDomain, status,
                   program + " exited with status " + std::to_string(status));
}

// Waits until the child `pid` exits or `deadline` passes (real time: the
// child runs in real time whatever the process clock does). Answers whether
// it exited; `status` then holds its wait status.
bool waitForChild(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status) {
  int pidFd = openPidFd(pid);
  auto delay = std::chrono::milliseconds(2);
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      // ECHILD: someone else reaped it (SIGCHLD ignored); treat as ended.
      status = 0;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (pidFd >= 0) ::close(pidFd);
      return false;
    }
    if (pidFd >= 0) {
      pollfd pfd{pidFd, POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
      // Without a pidfd (a kernel older than 5.3) a child's exit has no
      // event this thread can wait on (SIGCHLD belongs to the whole
      // process), so this one must poll, with growing pauses.
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(delay, left));
      delay = std::min(delay * 2, std::chrono::milliseconds(50));
    }
  }
  if (pidFd >= 0) ::close(pidFd);
  return true;
}

}  // namespace

int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

std::string unescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) &&
        isOctal(field[i + 2]) && isOctal(field[i + 3])) {
      int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      out.push_back(static_cast<char>(value & 0xFF));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;

    auto fields = splitFields(line);
    // id parent major:minor root mountpoint options [optional...] - type source superoptions
    if (fields.size() < 10) continue;
    auto separator = std::find(fields.begin() + 6, fields.end(), std::string_view("-"));
    if (separator == fields.end() || fields.end() - separator < 4) continue;
    MountEntry entry;
    if (!parseDevice(fields[2], entry.major, entry.minor)) continue;
    entry.root = unescapeMountField(fields[3]);
    entry.mountPoint = unescapeMountField(fields[4]);
    entry.mountOptions = unescapeMountField(fields[5]);
    entry.fsType = unescapeMountField(separator[1]);
    entry.source = unescapeMountField(separator[2]);
    entry.superOptions = unescapeMountField(separator[3]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<MountEntry> currentMounts() { return parseMountInfo(readProcFile(mountInfoPath)); }

std::vector<std::string> currentMountPoints() {
  std::vector<std::string> points;
  for (auto& entry : currentMounts()) points.push_back(std::move(entry.mountPoint));
  return points;
}

bool isMountPoint(const std::string& path) {
  const std::string wanted = withoutTrailingSlashes(path);
  for (const auto& point : currentMountPoints()) {
    if (point == wanted) return true;
  }
  return false;
}

Status removeMountFolder(const std::string& path) {
  if (isMountPoint(path)) return posixError(EBUSY);
  // rmdir itself refuses a mount point (EBUSY) and a folder with anything
  // in it (ENOTEMPTY), so a mount that appears after the check is safe too.
  if (::rmdir(path.c_str()) != 0) return posixError(errno);
  return {};
}

Status forceUnmount(const std::string& path, int timeoutMs) {
  Status status;
  if (::geteuid() == 0) {
    // UMOUNT_NOFOLLOW: the last component must be the mount itself, never
    // a symbolic link someone put in its place.
    if (::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) status = posixError(errno);
  } else {
    status = runProgram({"fusermount3", "-u", "-z", "--", path}, timeoutMs);
  }
  if (status.ok()) return status;
  // The volume may have gone between the caller's look and this call (its
  // request loop ended and the kernel let go): that is no failure, only a
  // volume still mounted is.
  if (!isMountPoint(path)) return {};
  writeLog("forced unmount of " + path + " failed: " + status.error().localizedDescription());
  return status;
}

Status runProgram(const std::vector<std::string>& argv, int timeoutMs) {
  if (argv.empty()) return posixError(EINVAL);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_init(&attributes);
  // The child starts with no blocked signals and default SIGPIPE/SIGCHLD,
  // whatever this process's threads have set up.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int spawnError = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawnError != 0) return posixError(spawnError);

  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  int status = 0;
  if (!waitForChild(pid, deadline, status)) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    writeLog(argv[0] + " did not finish within " + std::to_string(timeoutMs) + " ms; killed");
    return posixError(ETIMEDOUT);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return programError(argv[0], WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return makeError(programExitDomain, 128 + WTERMSIG(status),
                     argv[0] + " ended by signal " + std::to_string(WTERMSIG(status)));
  }
  return programError(argv[0], status);
}

}  // namespace korimo::platform

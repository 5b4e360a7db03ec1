#include "app/DesktopOpener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <memory>
#include <vector>

#include "windows/AlertPresenter.h"
#include "windows/MenuText.h"
#include "foundation/Error.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "platform/mounts/MountTable.h"

extern char** environ;

namespace korimo {

namespace {

void report(const std::string& path, const std::string& why, const std::function<void(const std::string&)>& failed) {
  const std::string detail = formatTexts(localizedText("open-failed-detail"), {path, why});
  writeLog("xdg-open " + path + " failed: " + why);
  if (failed) {
    failed(detail);
    return;
  }
  (void)alertOnMainThread(RDLAnswer::ok, localizedText("open-failed-title"), detail);
}

// What the end of the child tells: a failure within the failure window is
// reported, a later end only reaped.
void childEnded(int status, std::chrono::steady_clock::time_point start, const std::string& path,
                const std::function<void(const std::string&)>& failed) {
  const bool inWindow = std::chrono::steady_clock::now() - start <= DesktopOpener::failureWindow;
  if (!inWindow) return;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  report(path, DesktopOpener::describeExitStatus(code), failed);
}

// Reaps the child without waiting: the GUI thread hears of its end through
// a pidfd.
void watch(pid_t pid, const std::string& path, std::function<void(const std::string&)> failed) {
  const auto start = std::chrono::steady_clock::now();
  const int pidFd = platform::openPidFd(pid);
  if (pidFd >= 0) {
    auto* notifier = new QSocketNotifier(pidFd, QSocketNotifier::Read);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [notifier, pidFd, pid, path, failed = std::move(failed), start] {
                       notifier->setEnabled(false);
                       notifier->deleteLater();
                       ::close(pidFd);
                       int status = 0;
                       if (::waitpid(pid, &status, WNOHANG) == pid) childEnded(status, start, path, failed);
                     });
    return;
  }
  // Without a pidfd (a kernel older than 5.3) the end of a child has no
  // event the GUI thread can wait on (SIGCHLD belongs to the whole
  // process): a timer looks every `step`, less often after the window.
  auto* timer = new QTimer();
  timer->setInterval(100);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, pid, path, failed = std::move(failed), start] {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) {
      // Still running: past the window it counts as a success; it is only
      // reaped from then on, less often.
      if (std::chrono::steady_clock::now() - start > DesktopOpener::failureWindow) timer->setInterval(2000);
      return;
    }
    timer->stop();
    timer->deleteLater();
    if (done > 0) childEnded(status, start, path, failed);
  });
  timer->start();
}

}  // namespace

std::string DesktopOpener::describeExitStatus(int status) {
  // xdg-open: 3 = a tool it needs is missing, 4 = the action failed (what
  // it answers when no program is set up for the item).
  if (status == 3 || status == 4) return localizedText("open-failed-no-handler");
  return formatCounts(localizedText("open-failed-status"), {status});
}

void DesktopOpener::open(const std::string& path, std::function<void(const std::string& detail)> failed) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = {const_cast<char*>("xdg-open"), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    report(path, rc == ENOENT ? localizedText("open-failed-missing") : posixError(rc).localizedDescription(), failed);
    return;
  }
  watch(pid, path, std::move(failed));
}

}  // namespace korimo

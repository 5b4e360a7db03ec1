#include "app/DesktopOpener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QObject>
#include <QTimer>

#include <cerrno>
#include <memory>
#include <vector>

#include "app/AlertPresenter.h"
#include "app/MenuText.h"
#include "foundation/Error.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"

extern char** environ;

namespace korimo {

namespace {

std::string text(const char* key) { return Localizer::localizedStringForKey(key); }

void report(const std::string& path, const std::string& why, const std::function<void(const std::string&)>& failed) {
  const std::string detail = formatTexts(text("open-failed-detail"), {path, why});
  writeLog("xdg-open " + path + " failed: " + why);
  if (failed) {
    failed(detail);
    return;
  }
  (void)alertOnMainThread(RDLAnswer::ok, text("open-failed-title"), detail);
}

// Reaps the child without waiting: a timer on the GUI thread looks every
// `step`; a failure within the failure window is reported, a later end only
// reaped.
void watch(pid_t pid, const std::string& path, std::function<void(const std::string&)> failed) {
  auto* timer = new QTimer();
  const auto start = std::chrono::steady_clock::now();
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
    if (done < 0) return;
    const bool inWindow = std::chrono::steady_clock::now() - start <= DesktopOpener::failureWindow;
    if (!inWindow) return;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    report(path, DesktopOpener::describeExitStatus(code), failed);
  });
  timer->start();
}

}  // namespace

std::string DesktopOpener::describeExitStatus(int status) {
  // xdg-open: 3 = a tool it needs is missing, 4 = the action failed (what
  // it answers when no program is set up for the item).
  if (status == 3 || status == 4) return text("open-failed-no-handler");
  return formatCounts(text("open-failed-status"), {status});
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
    report(path, rc == ENOENT ? text("open-failed-missing") : posixError(rc).localizedDescription(), failed);
    return;
  }
  watch(pid, path, std::move(failed));
}

}  // namespace korimo

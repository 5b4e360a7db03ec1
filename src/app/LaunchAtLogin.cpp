/*
 * Brings the autostart entry in line with the stored preference: sync reads the setting, and
 * setEnabled removes the file or writes it anew. Writing builds the text first, then makes the
 * folders, then swaps the finished file in, so a rejected path touches nothing on disk. The file's
 * presence is the whole state, since isEnabled does not read what is in it.
 */
#include "app/LaunchAtLogin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "foundation/DispatchQueue.h"
#include "foundation/Log.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/RankedMutex.h"
#include "foundation/UserDefaults.h"
#include "platform/xdg/XdgPaths.h"

namespace korimo {

namespace {

// Held over both the preference read and the file change in sync, so two syncs cannot interleave
// and leave the file matching an older setting. setEnabled does not take it by itself.
RankedMutex& syncMutex() {
  static RankedMutex m{lockRank::launchAtLoginSync, "syncMutex"};
  return m;
}

// Characters that make an Exec argument need quotes (desktop-entry rules).
bool needsQuoting(std::string_view arg) {
  for (char c : arg) {
    switch (c) {
      case ' ': case '\t': case '"': case '\'': case '\\': case '>': case '<': case '~':
      case '|': case '&': case ';': case '$': case '*': case '?': case '#': case '(':
      case ')': case '`':
        return true;
      default:
        break;
    }
  }
  // An empty argument needs quotes too, or it would vanish from the command line.
  return arg.empty();
}

// One Exec argument: quoted when needed, "%" doubled, then escaped as a
// desktop-entry string value (a backslash is written twice).
std::string execArgument(std::string_view arg) {
  std::string quoted;
  if (needsQuoting(arg)) {
    quoted.push_back('"');
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    quoted.push_back('"');
  } else {
    quoted.assign(arg);
  }
  // This pass must come after quoting, because it also doubles the backslashes that quoting added.
  // The path /opt/a $b first becomes "/opt/a \$b" and then "/opt/a \\$b"; /opt/50% needs no quotes
  // and becomes /opt/50%%.
  std::string out;
  for (char c : quoted) {
    if (c == '%') {
      out += "%%";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Status errnoStatus(int code, const std::string& what) {
  Error e = posixError(code);
  writeLog("LaunchAtLogin: " + what + ": " + e.localizedDescription());
  return e;
}

// One write may take only part of the data, so the written bytes are dropped from the front and
// the rest is tried again. A signal that interrupts the call is no failure.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Makes one level only, so a parent must exist before its child. A name that already exists counts
// as success without a test that it is a folder.
Status makeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return Status::success();
  return errnoStatus(errno, "cannot create " + path);
}

// Temporary file in the same folder, fsync, rename over the target, fsync
// the folder: readers see the old entry or the new one, never a part.
Status writeAtomically(const std::string& folder, const std::string& target, std::string_view text) {
  std::string tmpl = folder + "/.korimo-client.desktop.XXXXXX";
  // mkostemp replaces the X characters in place, so tmpl holds the real file name from here on.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return errnoStatus(errno, "cannot create a temporary file in " + folder);
  // mkostemp creates the file with mode 0600, hence the fchmod. The data is synced before the
  // rename so that a crash cannot leave the final name on unwritten contents.
  bool ok = ::fchmod(fd, 0644) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
  int failure = errno;
  // A close error counts only when nothing failed before it, so the first cause is the one
  // reported.
  if (::close(fd) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  if (ok && ::rename(tmpl.c_str(), target.c_str()) != 0) {
    ok = false;
    failure = errno;
  }
  if (!ok) {
    ::unlink(tmpl.c_str());
    return errnoStatus(failure, "cannot write " + target);
  }
  // The new entry is already in place here, so failing to open or sync the folder does not fail
  // the call.
  int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return Status::success();
}

}  // namespace

std::string LaunchAtLogin::autostartFilePath() {
  return platform::configHome() + "/autostart/" + desktopFileName;
}

std::string LaunchAtLogin::currentExecutable() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  // readlink writes no terminating null, so the length has to come from its result.
  std::string path(buf, static_cast<size_t>(n));
  // A program replaced on disk while it runs (an update) reads as
  // "<path> (deleted)": the entry names the path, where the new one is.
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

std::string LaunchAtLogin::launcher() {
  const char* script = std::getenv("KORIMO_RUN_SCRIPT");
  // A relative path, a folder or a file that cannot be executed is passed over, and the running
  // program is named instead.
  if (script != nullptr && script[0] == '/') {
    struct stat st {};
    if (::stat(script, &st) == 0 && S_ISREG(st.st_mode) && ::access(script, X_OK) == 0) return script;
  }
  return currentExecutable();
}

Result<std::string> LaunchAtLogin::desktopEntryText(const std::string& executable) {
  if (executable.empty() || executable.front() != '/') return posixError(EINVAL);
  // A newline in the path would end the Exec line and begin another key. The bytes are read as
  // unsigned so that UTF-8 bytes from 0x80 up pass; as negative values they would fall below 0x20.
  for (unsigned char c : executable) {
    if (c < 0x20 || c == 0x7f) return posixError(EINVAL);
  }
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Korimo\n";
  text += "Comment=Mounts your Korimo buckets at login\n";
  text += "Exec=" + execArgument(executable) + " auto\n";
  text += "Terminal=false\n";
  text += "NoDisplay=true\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

Status LaunchAtLogin::setEnabled(bool enabled, const std::string& executable) {
  const std::string path = autostartFilePath();
  if (!enabled) {
    // A file that is already gone is the wanted result, so disabling twice succeeds both times.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Status::success();
    return errnoStatus(errno, "cannot remove " + path);
  }
  auto text = desktopEntryText(executable);
  if (!text) {
    writeLog("LaunchAtLogin: the program's path cannot go in a desktop entry");
    return text.error();
  }
  const std::string config = platform::configHome();
  if (Status s = makeFolder(config); !s) return s;
  const std::string folder = config + "/autostart";
  if (Status s = makeFolder(folder); !s) return s;
  return writeAtomically(folder, path, *text);
}

bool LaunchAtLogin::isEnabled() {
  struct stat st {};
  return ::stat(autostartFilePath().c_str(), &st) == 0;
}

Status LaunchAtLogin::sync() {
  std::lock_guard hold(syncMutex());
  const bool wanted = standardUserDefaults().boolForKey(rawValue(MountPreferencesKeys::AutoLaunch));
  return setEnabled(wanted);
}

void LaunchAtLogin::syncAsync() {
  // The result can be dropped because the failing steps have already written their log lines.
  globalQueue()->async([] { (void)sync(); });
}

}  // namespace korimo

#include "platform/xdg/XdgPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace korimo::platform {

namespace {

// An XDG variable counts only when it holds an absolute path.
std::string absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v != nullptr && v[0] == '/') return v;
  return {};
}

std::string underHome(const char* var, const char* fallback) {
  std::string v = absoluteEnv(var);
  if (!v.empty()) return v;
  return homeDirectory() + "/" + fallback;
}

}  // namespace

std::string homeDirectory() {
  std::string home = absoluteEnv("HOME");
  if (!home.empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "/";
}

std::string configHome() { return underHome("XDG_CONFIG_HOME", ".config"); }
std::string dataHome() { return underHome("XDG_DATA_HOME", ".local/share"); }
std::string cacheHome() { return underHome("XDG_CACHE_HOME", ".cache"); }
std::string stateHome() { return underHome("XDG_STATE_HOME", ".local/state"); }

std::string runtimeDirectory() {
  std::string v = absoluteEnv("XDG_RUNTIME_DIR");
  return v.empty() ? std::string("/tmp") : v;
}

std::string programRuntimeFolder() {
  const std::string v = absoluteEnv("XDG_RUNTIME_DIR");
  if (!v.empty()) return v + "/" + applicationFolderName;
  // Not /tmp: another user could make any folder there before this user
  // does and so keep the program from starting.
  return stateHome() + "/" + applicationFolderName;
}

}  // namespace korimo::platform

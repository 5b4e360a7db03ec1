/*
 * Finds the processes that hold a folder by walking /proc and comparing paths as plain text. For
 * each process the working and root folder links are tried first, then the open descriptors, then
 * the mapped files, and the first hit settles it. Whatever cannot be read counts as no use, so a
 * process that ends during the walk simply drops out.
 */
#include "platform/mounts/MountUsers.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace korimo::platform {

namespace {

// The target of the link at `path`; empty when it cannot be read.
std::string linkTarget(const std::string& path) {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  // readlink cuts a long target without telling, so a result that fills the buffer is dropped as
  // possibly incomplete.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// The byte after the prefix must be a slash: for /mnt/a, /mnt/a/x matches and /mnt/ab does not.
// The empty target of an unreadable link matches no non-empty folder.
bool isAtOrBelow(std::string_view path, std::string_view folder) {
  if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}

// The numeric entries of `dir` (pids, descriptor numbers).
std::vector<std::string> numberedEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0])) != 0) names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// Whether a mapped file of the process lies in `folder` (the path is the
// last field of a line of /proc/<pid>/maps).
bool mapsUse(const std::string& process, const std::string& folder) {
  std::ifstream maps(process + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // The fields before the path hold no slash, so the first " /" starts it; anonymous mappings
    // have none.
    const auto slash = line.find(" /");
    if (slash != std::string::npos && isAtOrBelow(std::string_view(line).substr(slash + 1), folder)) return true;
  }
  return false;
}

bool processUses(const std::string& process, const std::string& folder) {
  for (const char* link : {"/cwd", "/root"}) {
    if (isAtOrBelow(linkTarget(process + link), folder)) return true;
  }
  const std::string fds = process + "/fd";
  for (const std::string& fd : numberedEntries(fds)) {
    if (isAtOrBelow(linkTarget(fds + "/" + fd), folder)) return true;
  }
  return mapsUse(process, folder);
}

std::string commandName(const std::string& process) {
  std::ifstream comm(process + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

std::vector<FolderUser> processesUsingFolder(const std::string& folder) {
  std::vector<FolderUser> users;
  // Nearly every process has / as its root folder, and an empty folder would match every
  // unreadable link.
  if (folder.empty() || folder == "/") return users;
  const int self = static_cast<int>(::getpid());
  for (const std::string& pid : numberedEntries("/proc")) {
    const int number = std::atoi(pid.c_str());
    if (number == self) continue;
    const std::string process = "/proc/" + pid;
    if (processUses(process, folder)) users.push_back({number, commandName(process)});
  }
  return users;
}

}  // namespace korimo::platform

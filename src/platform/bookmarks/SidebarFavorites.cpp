#include "platform/bookmarks/SidebarFavorites.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/Log.h"
#include "foundation/RankedMutex.h"
#include "platform/xdg/PrivateFolder.h"
#include "platform/xdg/XdgPaths.h"

namespace korimo::platform {

namespace {

// One read-modify-write of the file at a time within this process.
RankedMutex& bookmarksMutex() {
  static RankedMutex mu{lockRank::leaf, "bookmarksMutex"};
  return mu;
}

std::string bookmarksFolder() { return configHome() + "/gtk-3.0"; }
std::string bookmarksFile() { return bookmarksFolder() + "/bookmarks"; }

// Bytes kept as they are in the path of a file URI: the unreserved
// characters and the sub-delimiters that the file manager leaves unescaped
// too, so that an entry it wrote compares equal to ours.
bool keptInUri(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kept = "-_.~!$&'()*+,=:@/";
  return c != 0 && kept.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string uriForPath(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : path) {
    if (keptInUri(c)) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(hex[c >> 4]);
      uri.push_back(hex[c & 0x0F]);
    }
  }
  return uri;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a "file://" URI with an empty host, escapes undone; none for
// any other URI.
std::optional<std::string> pathOfUri(std::string_view uri) {
  constexpr std::string_view prefix = "file://";
  if (uri.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = uri.substr(prefix.size());
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 &&
        hexValue(rest[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2])));
      i += 2;
    } else {
      path.push_back(rest[i]);
    }
  }
  return path;
}

// The URI of a bookmark line: the text up to the first blank (a label may
// follow it).
std::string_view uriOfLine(std::string_view line) {
  auto blank = line.find(' ');
  return blank == std::string_view::npos ? line : line.substr(0, blank);
}

struct BookmarksFile {
  std::string path;  // the file written (a symbolic link is followed)
  std::vector<std::string> lines;
  mode_t mode = 0600;
};

// Reads the file; a missing file is an empty list. None when it exists but
// cannot be read.
std::optional<BookmarksFile> readBookmarks() {
  BookmarksFile file;
  file.path = bookmarksFile();
  // Write through a link (a user's dotfiles often link this file) instead
  // of replacing the link with a plain file.
  char resolved[PATH_MAX];
  if (::realpath(file.path.c_str(), resolved) != nullptr) file.path = resolved;

  int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return file;
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0) file.mode = st.st_mode & 07777;
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    file.lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return file;
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Replaces the file with `file.lines` at once: a temporary file beside it,
// flushed, then renamed over it. Readers see the old or the new list.
bool writeBookmarks(const BookmarksFile& file) {
  if (!makeMissingFolders(bookmarksFolder())) return false;
  std::string tempPath = file.path + ".XXXXXX";
  int fd = ::mkstemp(tempPath.data());
  if (fd < 0) return false;
  std::string text;
  for (const auto& line : file.lines) text += line + "\n";
  bool ok = ::fchmod(fd, file.mode) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tempPath.c_str(), file.path.c_str()) == 0;
  if (!ok) {
    writeLog("cannot write the bookmarks file " + file.path);
    ::unlink(tempPath.c_str());
  }
  return ok;
}

}  // namespace

std::optional<std::string> appendFavoriteItemWithURL(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  const std::string uri = uriForPath(path);
  std::lock_guard lock(bookmarksMutex());
  auto file = readBookmarks();
  if (!file) return std::nullopt;
  // An entry for the same folder, however it was escaped; the last one wins.
  std::optional<std::string> existing;
  for (const auto& line : file->lines) {
    std::string_view lineUri = uriOfLine(line);
    if (lineUri == uri || pathOfUri(lineUri) == path) existing = std::string(lineUri);
  }
  if (existing) return existing;
  file->lines.push_back(uri);
  if (!writeBookmarks(*file)) return std::nullopt;
  return uri;
}

void removeFavoriteItemWithItem(const std::string& item) {
  if (item.empty()) return;
  std::lock_guard lock(bookmarksMutex());
  auto file = readBookmarks();
  if (!file) return;
  std::vector<std::string> kept;
  for (auto& line : file->lines) {
    if (uriOfLine(line) != item) kept.push_back(std::move(line));
  }
  if (kept.size() == file->lines.size()) return;
  file->lines = std::move(kept);
  writeBookmarks(*file);
}

}  // namespace korimo::platform

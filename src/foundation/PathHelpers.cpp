/*
 * Takes path strings apart and joins them, mostly as plain text. The component and extension
 * functions first reduce the slashes, so their index arithmetic can rely on single separators and
 * no trailing one, and they treat the empty path and the root as special cases before searching.
 * Standardizing builds on these pieces: it expands the tilde, splits the text at its slashes and
 * rebuilds the path part by part, asking the file system only when an absolute path contains "..".
 */
#include "foundation/PathHelpers.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "foundation/DataFolders.h"
#include "foundation/Unicode.h"

namespace korimo {

namespace {

// Runs of "/" collapsed into one; one trailing "/" dropped unless the
// result is the root.
std::string fixingSlashes(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  // The size test keeps "/" itself, so "//" gives "/" while "//a///b/" gives "/a/b".
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Start of the last component of a fixed path longer than one character.
std::size_t startOfLastComponent(const std::string& fixed) {
  auto slash = fixed.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

// Index of the first character of the extension of a fixed path longer than
// one character, or npos when its last component has none.
std::size_t startOfExtension(const std::string& fixed) {
  const std::size_t start = startOfLastComponent(fixed);
  const std::size_t dot = fixed.rfind('.');
  // The last dot may belong to a folder: in "/a.b/c" it is at 2 and the name starts at 5, so there
  // is no extension.
  if (dot == std::string::npos || dot < start) return std::string::npos;
  if (dot == start) return std::string::npos;  // ".profile", "."
  if (dot == fixed.size() - 1 && dot - 1 == start && fixed[start] == '.') {
    return std::string::npos;  // ".."
  }
  // For a name ending in a dot, such as "a.", this equals the size of the path; substr then gives
  // an empty extension instead of throwing.
  return dot + 1;
}

std::optional<std::string> homeOfUser(const std::string& user) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (true) {
    int rc = getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles until it has reached 1 MiB, after
    // which the lookup counts as failed.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // An unknown user can come back with rc 0 and no entry, so both are tested.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    // pw_dir points into buf, so the text is copied before the buffer goes away.
    return std::string(found->pw_dir);
  }
}

// The path with its symbolic links resolved, or none when it does not exist.
std::optional<std::string> resolvedPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

}  // namespace

std::string appendingPathComponent(std::string_view path, std::string_view component) {
  if (component.empty()) return fixingSlashes(path);
  // Without this case the added separator would turn "" + "a" into the absolute path "/a".
  if (path.empty()) return fixingSlashes(component);
  std::string joined(path);
  joined += '/';
  joined += component;
  return fixingSlashes(joined);
}

std::string deletingLastPathComponent(std::string_view path) {
  std::string fixed = fixingSlashes(path);
  if (fixed.empty() || fixed == "/") return fixed;
  auto slash = fixed.rfind('/');
  if (slash == std::string::npos) return "";
  // The parent of "/tmp" is the root; substr(0, 0) would give an empty path instead.
  if (slash == 0) return "/";
  return fixed.substr(0, slash);
}

std::string lastPathComponent(std::string_view path) {
  std::string fixed = fixingSlashes(path);
  if (fixed.size() <= 1) return fixed;
  return fixed.substr(startOfLastComponent(fixed));
}

std::string pathExtension(std::string_view path) {
  std::string fixed = fixingSlashes(path);
  if (fixed.size() <= 1) return "";
  auto start = startOfExtension(fixed);
  return start == std::string::npos ? std::string() : fixed.substr(start);
}

std::string deletingPathExtension(std::string_view path) {
  std::string fixed = fixingSlashes(path);
  if (fixed.size() <= 1) return fixed;
  auto start = startOfExtension(fixed);
  // start is just past the dot, so one less drops the dot too: for "/tmp/a.tar.gz" start is 11 and
  // the first 10 characters remain.
  return start == std::string::npos ? fixed : fixed.substr(0, start - 1);
}

std::optional<std::string> appendingPathExtension(std::string_view path, std::string_view extension) {
  std::string fixed = fixingSlashes(path);
  if (fixed.empty() || fixed == "/") return std::nullopt;
  if (extension.find('/') != std::string_view::npos) return std::nullopt;
  fixed += '.';
  fixed += extension;
  return fixed;
}

std::string expandingTildeInPath(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  // With no slash the user name runs to the end. "~bob/x" gives 4, hence the user "bob" and the
  // rest "/x"; "~" gives 1 and an empty user, meaning the current home folder.
  const std::size_t endOfUser = std::min(path.find('/'), path.size());
  const std::string user(path.substr(1, endOfUser - 1));
  std::optional<std::string> home =
      user.empty() ? std::optional<std::string>(dataFolders().homeDirectory()) : homeOfUser(user);
  if (!home) return std::string(path);
  std::string expanded = *home;
  expanded += path.substr(endOfUser);
  return fixingSlashes(expanded);
}

std::string standardizingPath(std::string_view path) {
  const std::string expanded = expandingTildeInPath(path);
  if (expanded.empty()) return expanded;
  const bool absolute = expanded.front() == '/';

  std::vector<std::string> parts;
  std::size_t pos = 0;
  // The bound includes size() so that a trailing slash yields a last empty part, which the loop
  // below skips. "/a/../b" splits into "", "a", ".." and "b".
  while (pos <= expanded.size()) {
    std::size_t slash = std::min(expanded.find('/', pos), expanded.size());
    parts.emplace_back(expanded.substr(pos, slash - pos));
    pos = slash + 1;
  }

  std::string result = absolute ? "/" : "";
  bool first = true;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (absolute && i == 0) continue;  // the empty text before the root "/"
    // A relative path keeps its first component as written, even ".".
    if (!(first && !absolute) && (part.empty() || part == ".")) continue;
    if (part.empty()) continue;
    if (part == ".." && absolute) {
      // Links are resolved before going up, because the parent of a link's target can differ from
      // the folder holding the link. If "/link" leads to "/real/dir", then "/link/.." gives
      // "/real". At the root the result stays "/".
      std::string base = resolvedPath(result).value_or(result);
      result = deletingLastPathComponent(base);
    } else {
      // A ".." in a relative path also lands here and is kept, so "a/../b" stays as it is.
      result = appendingPathComponent(result, part);
    }
    first = false;
  }
  return result;
}

Result<std::string> fileSystemRepresentation(std::string_view path) {
  // Checked first, since a C string would end at the NUL and name a different file.
  if (path.find('\0') != std::string_view::npos) return posixError(EINVAL);
  auto nfd = unicode::decomposed(path);
  if (!nfd) return posixError(EILSEQ);
  return std::move(*nfd);
}

std::size_t slashSeparatedPartCount(std::string_view path) {
  // Counts the raw text without reducing slashes: "" has one part and "/a/" has three, the empty
  // ones included.
  std::size_t n = 1;
  for (char c : path) n += c == '/' ? 1 : 0;
  return n;
}

}  // namespace korimo

#include "filemanager/ConnectionForPath.h"

#include "engine/ConnectionRegistry.h"
#include "engine/baseConnection.h"
#include "filemanager/PathSets.h"
#include "foundation/Unicode.h"

namespace korimo {

namespace {

// The number of path components ("/a/b" and "/a/b/" have two).
std::size_t componentCount(const std::string& path) {
  std::size_t n = 0;
  bool inComponent = false;
  for (char c : path) {
    if (c == '/') {
      inComponent = false;
    } else if (!inComponent) {
      inComponent = true;
      ++n;
    }
  }
  return n;
}

}  // namespace

std::string canonicalPath(const std::string& path) {
  auto d = unicode::decomposed(path);
  return d ? *d : path;
}

namespace {

// Where a cut at or after `at` (moving right) or at or before it (moving
// left) keeps whole UTF-8 sequences.
std::size_t sequenceStart(const std::string& text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

std::string printablePath(const std::string& path) {
  // A long path keeps its start and its end: a log line stays short
  // however long the path a request names.
  constexpr std::size_t keep = 96;
  if (path.size() > 2 * keep + 32) {
    const std::size_t head = sequenceStart(path, keep);
    const std::size_t tail = sequenceStart(path, path.size() - keep);
    return printablePath(path.substr(0, head)) + "…(" + std::to_string(path.size() - head - (path.size() - tail)) +
           " bytes)…" + printablePath(path.substr(tail));
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::optional<std::string> relativePathInVolume(const std::string& path, const std::string& mountPath) {
  // An empty mount path stands for "/".
  const std::string m = canonicalPath(mountPath.empty() ? std::string("/") : mountPath);
  const std::string p = canonicalPath(path);
  if (m == "/") {
    if (p.empty() || p[0] != '/') return std::nullopt;
    return p == "/" ? std::string() : path;
  }
  if (!isSameOrBelow(p, m)) return std::nullopt;
  // Decomposition never moves a "/", so the volume's part of `path` has as
  // many components as the mount path: skip them in the original bytes.
  std::size_t skip = componentCount(m);
  std::size_t i = 0;
  while (i < path.size() && skip > 0) {
    while (i < path.size() && path[i] == '/') ++i;
    while (i < path.size() && path[i] != '/') ++i;
    --skip;
  }
  return path.substr(i);
}

ConnectionPtr connectionForPath(const std::string& path) {
  for (const ConnectionPtr& c : copyConnectionList(false)) {
    if (!c) continue;
    const auto mount = c->mountPath();
    if (!mount) continue;
    if (relativePathInVolume(path, *mount)) return c;
  }
  return nullptr;
}

}  // namespace korimo

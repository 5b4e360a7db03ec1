// Which mounted connection owns an absolute path, and the path inside its
// volume. Canonically equivalent Unicode forms count as equal, so a path the
// file manager gives precomposed still finds a volume mounted decomposed.
//
// Any thread: the mounted connections are read from the registry's
// snapshot; nothing else is locked.
#pragma once

#include <optional>
#include <string>

#include "engine/ConnectionClass.h"

namespace korimo {

// The first mounted connection (in registry order) whose mount path M is
// `path` itself or a folder above it ("M/..."); null when none is.
ConnectionPtr connectionForPath(const std::string& path);

// `path` without the leading `mountPath`: "" for the mount point itself,
// "/a/b" for an item below it; the rest of `path` keeps its own bytes.
// None when `path` is not on that volume.
std::optional<std::string> relativePathInVolume(const std::string& path, const std::string& mountPath);

// The text in canonical decomposition (unchanged when it is not UTF-8).
std::string canonicalPath(const std::string& path);

// `path` for a log line: control characters as "\xNN", so a name cannot
// break or forge a line; a path over 224 bytes as its first and last 96
// bytes (whole characters) around "…(N bytes)…".
std::string printablePath(const std::string& path);

}  // namespace korimo

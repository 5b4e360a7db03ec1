// Helpers for "/"-separated path strings (volume-relative paths of items,
// which begin with "/", and absolute local paths of cache files).
//
// Results are normalised the way the classic path-string operations do it:
// runs of "/" are collapsed into one and a trailing "/" is dropped, except
// for the root "/" itself. Paths are UTF-8; only standardizingPath and
// expandingTildeInPath consult the system (home folder, user database,
// symbolic links). Every function is safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Result.h"

namespace korimo {

// `path` joined with `component` by exactly one "/": "/tmp" + "a" and
// "/tmp/" + "/a/" give "/tmp/a", "/" + "a" gives "/a", "" + "a" gives "a",
// "/tmp" + "" gives "/tmp".
std::string appendingPathComponent(std::string_view path, std::string_view component);

// The parent path: "/tmp/a" -> "/tmp", "/tmp/" and "/tmp" -> "/", "/" -> "/",
// "a" -> "", "" -> "".
std::string deletingLastPathComponent(std::string_view path);

// The item's name: "/tmp/a.txt" -> "a.txt", "/tmp/" -> "tmp", "a//" -> "a",
// "/" -> "/", "" -> "".
std::string lastPathComponent(std::string_view path);

// The text after the last "." of the last component, without the ".";
// "" when there is none. A name that starts with its only "." (".profile")
// and the names "." and ".." have no extension.
std::string pathExtension(std::string_view path);

// The path without its extension and the "." before it: "/tmp/a.tar.gz" ->
// "/tmp/a.tar", "/tmp/" -> "/tmp", ".profile" -> ".profile".
std::string deletingPathExtension(std::string_view path);

// The path with "." + `extension` appended to its last component:
// "/tmp/a.old" -> "/tmp/a.old.tiff", "/tmp/" -> "/tmp.tiff". None when the
// path is empty or the root, or when `extension` contains a "/".
std::optional<std::string> appendingPathExtension(std::string_view path, std::string_view extension);

// A leading "~" (the home folder) or "~user" (that user's home folder)
// replaced by the folder: "~" and "~/" give the home folder, "~/x" gives
// home + "/x". A path without a leading "~", or naming an unknown user, is
// answered unchanged.
std::string expandingTildeInPath(std::string_view path);

// The path in a standard form, for comparing paths: the tilde expanded,
// "//" and "/./" reduced to one "/", a trailing "/" dropped; in an absolute
// path each ".." takes the parent of the path so far after its symbolic
// links are resolved (lexically when it does not exist). A relative path
// keeps its "..". Symbolic links are not resolved otherwise.
std::string standardizingPath(std::string_view path);

// The bytes under which the file system stores `path`: UTF-8 in canonical
// decomposition (NFD), without a terminating NUL. Fails with EILSEQ for
// text that is not valid UTF-8 and with EINVAL for an embedded NUL.
Result<std::string> fileSystemRepresentation(std::string_view path);

// How many parts the slashes of `path` separate ("/bucket/key" has three).
std::size_t slashSeparatedPartCount(std::string_view path);

}  // namespace korimo

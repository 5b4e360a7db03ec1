// Data files of this program (download copies, files waiting for upload and
// their records) are only ever opened as what they should be: a regular
// file of this user, reached without following a link. Anything else at
// their name (a link planted there, a folder, a device, another user's
// file) is taken as lost: it is never read or written through, and the log
// says so once per name.
//
// Any thread, under any lock: the once-per-name log line keeps its names
// under a plain mutex that takes nothing and is never held while writing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace korimo {

// Opens `path` with `flags` (as for open(2); O_NOFOLLOW and O_CLOEXEC are
// added) and `mode` for a file it makes, then checks what was opened. The
// descriptor of a regular file owned by this user, or -errno: -ELOOP for a
// link, -EISDIR for a folder, -EPERM for anything else that is not this
// user's regular file (the descriptor closed again, nothing read or
// written), the open's own error otherwise.
int openOwnRegularFile(const std::string& path, int flags, mode_t mode = 0600);

// The whole content of `path`, read only when it is a regular file of this
// user (opened as above); none when it is not one or cannot be opened.
std::optional<std::string> readOwnRegularFile(const std::string& path);

// The local file `name` in the folder `folder`, for the program's own data
// files: "" unless `folder` is an absolute path (a folder that could not be
// had answers "", and "" + a name must not become a file in the working
// directory). A `name` that is empty, "." or "..", or holds a "/", answers
// "" too.
std::string fileInFolder(const std::string& folder, const std::string& name);

// Whether `path` names, without following a link, a regular file owned by
// this user. A name that is missing answers false without a log line.
bool isOwnRegularFile(const std::string& path);

// The size of a local file; none when it cannot be read.
std::optional<std::uint64_t> localFileSize(const std::string& path);

}  // namespace korimo

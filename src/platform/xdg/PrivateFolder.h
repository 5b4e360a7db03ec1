// Folders of this program that only its user may enter: the cache, uploads,
// settings, log and lock folders below the freedesktop base folders.
//
// No state, no locks; any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "foundation/Result.h"

namespace korimo::platform {

// Makes `folder` when missing, every missing level with mode 0700 whatever
// the umask. The last `ownLevels` levels (the program's own folders, such as
// "korimo-client/.uploads") must moreover be real folders, not symbolic
// links, owned by this user; they are given mode 0700 through a handle that
// follows no link. A level that is a link, no folder or another user's is
// refused with EACCES and a description naming it, and nothing is changed in
// or below it. Levels above the own ones that exist are left as they are.
// `folderMode` is the mode the last level gets instead of 0700 (0711 for a
// folder other users may pass through, say).
Status makePrivateFolder(const std::filesystem::path& folder, int ownLevels, mode_t folderMode = 0700);

// Makes the missing levels of `folder` with mode 0700 whatever the umask,
// leaving the existing ones as they are (a folder shared with other
// programs, such as the desktop's bookmark folder).
Status makeMissingFolders(const std::filesystem::path& folder);

}  // namespace korimo::platform

// Whether the program's own places on this machine can be had: the folders
// of files waiting for upload and of download copies, and the volumes
// folder. A volume is not mounted while one of them is refused (a link,
// another user's folder, no room to make it), so that nothing of it is
// written anywhere else.
//
// Any thread; the causes are kept under leaf locks of their own.
#pragma once

#include <optional>
#include <string>

namespace korimo {

// Why the uploads or the download copies' folder of the installed services,
// or the volumes folder, cannot be had: one sentence naming the folder and
// the cause. None when all are in order; they are made when missing.
std::optional<std::string> privateFoldersRefusal();

// Why the last volumesFolder() answered "" (a link or another user's folder
// at its name that could not be set aside, or no room to make it): the
// folder and the cause; "" when it answered the folder.
std::string volumesFolderRefusal();

}  // namespace korimo

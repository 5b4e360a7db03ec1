// Which of this user's processes use a mounted folder: a working or root
// folder inside it, or a file or mapping opened there. Read from /proc only
// (the links there are the kernel's, nothing inside the folder is
// touched); processes of other users are not readable and not counted.
//
// No state, no locks; any thread.
#pragma once

#include <string>
#include <vector>

namespace korimo::platform {

struct FolderUser {
  int pid = 0;
  std::string name;  // the command's name (/proc/<pid>/comm)
};

// The processes, other than this one, that use `folder` or anything below
// it (`folder` as the mount table has it: absolute, no trailing slash),
// by pid.
std::vector<FolderUser> processesUsingFolder(const std::string& folder);

}  // namespace korimo::platform

// The names libfuse gives a file that is removed while it is still open
// (".fuse_hidden" followed by 16 hexadecimal digits, in the same folder):
// the file lives on under that name until its last handle is closed, and
// the library then removes that name too. Both mount routes hand such a
// removal to FileSystemDelegate::removeOpenItem, which keeps the content for
// the handles; the volume never lists these names, answers a lookup of one
// only while a file is open under it, and refuses to rename a closed file
// to one.
#pragma once

#include <cctype>
#include <string_view>

namespace korimo::platform {

inline bool isRemovedOpenFileName(std::string_view name) {
  constexpr std::string_view prefix = ".fuse_hidden";
  if (name.size() != prefix.size() + 16 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Whether the last component of a volume path is such a name.
inline bool isRemovedOpenFilePath(std::string_view path) {
  const auto slash = path.rfind('/');
  return isRemovedOpenFileName(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Whether two volume paths lie in the same folder.
inline bool inSameFolder(std::string_view a, std::string_view b) {
  return a.substr(0, a.rfind('/') + 1) == b.substr(0, b.rfind('/') + 1);
}

}  // namespace korimo::platform

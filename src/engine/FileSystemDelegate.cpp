#include "engine/FileSystemDelegate.h"

#include <cerrno>

namespace korimo {

int errnoForError(const Error& error) {
  // The kernel's FUSE driver refuses reply codes of 512 and above.
  if (error.isPosix() && error.code > 0 && error.code < 512) return error.code;
  return EIO;
}

}  // namespace korimo

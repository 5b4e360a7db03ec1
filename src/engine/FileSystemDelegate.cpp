#include "engine/FileSystemDelegate.h"

#include <cerrno>

#include "foundation/Log.h"

namespace korimo {

int errnoForError(const Error& error) {
  // The kernel's FUSE driver refuses reply codes of 512 and above.
  if (error.isPosix() && error.code > 0 && error.code < 512) return error.code;
  return EIO;
}

int errnoForRequest(const char* call, const std::string& paths, const Error& error) {
  const int code = errnoForError(error);
  if (code == EIO) logInputOutputError(call, paths, errorReason(error));
  return code;
}

void logInputOutputError(const char* call, const std::string& paths, const std::string& why) {
  writeLog(std::string(call) + " " + paths + ": answering EIO: " + why);
}

}  // namespace korimo

#include "engine/FileSystemDelegate.h"

#include <cerrno>

#include "foundation/CallDeadline.h"
#include "foundation/Log.h"

namespace korimo {

int errnoForError(const Error& error) {
  if (!error.isPosix()) return EIO;
  // A call out of time failed at input/output, as a program expects of a
  // file call; a time-out is a socket's error.
  if (isCallDeadlineError(error)) return EIO;
  switch (error.code) {
    // A service that cannot be reached: what a program expects of a file
    // call is an I/O error, not a socket's error.
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
    case ENETRESET:
    case EPROTO:
      return EIO;
    default:
      break;
  }
  // The kernel's FUSE driver refuses reply codes of 512 and above.
  if (error.code > 0 && error.code < 512) return error.code;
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

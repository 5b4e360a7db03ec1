/*
 * Builds a whole log line in memory, stamped with local time, process name, process id and thread
 * id, then writes it to standard error. A failed write drops the rest of the line silently.
 */
#include "foundation/Log.h"

#include <errno.h>  // program_invocation_short_name
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>

namespace korimo {

namespace {

const char* processName() {
  static const std::string name = [] {
    return std::string(program_invocation_short_name ? program_invocation_short_name : "korimo");
  }();
  return name.c_str();
}

}  // namespace

void writeLog(std::string_view message) {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  // Milliseconds within the current second: 1234567 gives 567, printed as ".567".
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);

  std::string line;
  line.reserve(message.size() + 96);
  line += stamp;
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
  line += frac;
  line += ' ';
  line += processName();
  line += '[' + std::to_string(getpid()) + ':' + std::to_string(static_cast<long>(syscall(SYS_gettid))) + "] ";
  line += message;
  line += '\n';

  const char* p = line.data();
  size_t left = line.size();
  // write may take only part of the line, so the loop advances past what was taken; an interrupted
  // call is retried.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere else to report a failing log
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace korimo

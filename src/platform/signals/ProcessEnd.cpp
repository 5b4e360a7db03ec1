/*
 * Flushes stdio by hand, since _exit would discard buffered text.
 */
#include "platform/signals/ProcessEnd.h"

#include <unistd.h>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace korimo::platform {

void endProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // By default, a leak found here ends the process with the sanitizer's own exit code.
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

}  // namespace korimo::platform

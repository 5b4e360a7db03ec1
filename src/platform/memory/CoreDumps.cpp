#include "platform/memory/CoreDumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace korimo::platform {

bool keepOutOfCoreDumps() {
  const rlimit none{0, 0};
  const bool limited = ::setrlimit(RLIMIT_CORE, &none) == 0;
  // Also covers a core pattern that pipes the dump to a handler, which the
  // limit alone does not stop.
  const bool undumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  return limited && undumpable;
}

}  // namespace korimo::platform

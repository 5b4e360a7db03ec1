/*
 * Sets glibc's arena limit; mallopt answers 1 for success, not 0.
 */
#include "platform/memory/MallocArenas.h"

#include <malloc.h>

namespace korimo::platform {

bool capMallocArenas() { return ::mallopt(M_ARENA_MAX, maxMallocArenas) == 1; }

}  // namespace korimo::platform

/*
 * Trims glibc's heap, asking for no slack at its top.
 */
#include "platform/memory/FreeMemory.h"

#include <malloc.h>

namespace korimo::platform {

void giveBackFreeMemory() { (void)::malloc_trim(0); }

}  // namespace korimo::platform

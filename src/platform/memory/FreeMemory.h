// Handing memory the program freed back to the system. The C library's
// allocator keeps freed blocks for later allocations, and returns pages to
// the system only from the top of its heap: after a large cache was let
// go, most of it stays counted in the process's resident size.
#pragma once

namespace korimo::platform {

// Returns the allocator's whole free pages to the system (cheap when there
// are few). Call it after letting go of much memory at once.
void giveBackFreeMemory();

}  // namespace korimo::platform

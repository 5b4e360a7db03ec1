// The C library's allocator keeps one arena per thread that ever contended
// for it, up to eight per core, and gives little of them back: a volume
// served by dozens of request and queue threads ends up holding tens of MiB
// of mostly free arenas. Programs call capMallocArenas() first thing in
// main(), before any thread starts.
#pragma once

namespace korimo::platform {

// The most arenas the allocator keeps.
inline constexpr int maxMallocArenas = 2;

// Caps the allocator's arenas at maxMallocArenas; answers whether the C
// library took the setting.
bool capMallocArenas();

}  // namespace korimo::platform

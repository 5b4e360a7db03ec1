// The files of a connection in their quiet period: written through the
// volume, due to upload once they stay unchanged a moment, not queued yet.
// They are pending uploads all the same, and every question or line that
// speaks of unfinished uploads counts them.
//
// Locks: waitingUploads is copied first and cachedFiles taken after it,
// never both at once.
#pragma once

#include <cstddef>

namespace korimo {

class baseConnection;

// How many files of `connection` wait in their quiet period: a due time
// set and the entry still being written (a due time whose file already
// left the write cycle is dropped by the pump's next pass and was never
// pending).
std::size_t filesInQuietPeriod(baseConnection& connection);

}  // namespace korimo

// The look-ups a move makes before anything moves, each run on the
// "internalMoveItemAtPath queue" and waited for while the listing they read
// keeps receiving pages (transferWaitTimeout of the process clock without
// one, within the deadline of the call): they may list a folder's whole
// tree. One that stalls answers EBUSY: nothing has moved and nothing is
// recorded (it ends on its own and its answer is dropped).
//
// Lock: each wait's own `Cells::mu` (a leaf) guards its answer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/MovePlan.h"
#include "foundation/Result.h"

namespace korimo {

class baseConnection;

// remoteMovePlan(rs, rd), waited for as above.
Result<std::optional<MovePlan>> planMoveWithin(const std::shared_ptr<baseConnection>& connection, const std::string& rs,
                                               const std::string& rd);

}  // namespace korimo

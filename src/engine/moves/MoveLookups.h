// The look-up a file's move makes before anything moves (its plan), run on
// the "internalMoveItemAtPath queue" and waited for while it makes progress
// (transferWaitTimeout of the process clock without any, within the
// deadline of the call). One that stalls answers EBUSY: nothing has moved
// and nothing is recorded (it ends on its own and its answer is dropped).
// A folder's plan is listed by its move's first attempt instead.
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

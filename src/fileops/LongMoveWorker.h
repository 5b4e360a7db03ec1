// A remote move run on the "internalMoveItemAtPath queue" while the request
// that started it waits at most transferWaitTimeout. The worker always runs
// to its end; when the request has stopped waiting, the worker finishes the
// bookkeeping itself.
//
// Lock: `mu` guards every field of LongMoveCells. The worker writes the
// answer or the error, then `finished`, all under `mu`, and notifies `cv`;
// the request reads the cells under `mu` only. `abandoned` is set by the
// request, under `mu`, when it stops waiting.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/Error.h"
#include "foundation/Result.h"
#include "foundation/FileAttributeDictionary.h"

namespace korimo {

class baseConnection;
class fileAttributes;

struct LongMoveCells {
  std::mutex mu;
  std::condition_variable cv;
  // protects the following
  std::shared_ptr<fileAttributes> movedAttributes;  // the remote side's answer, if any
  std::optional<Error> moveError;
  bool finished = false;
  bool abandoned = false;  // the request stopped waiting and reported success
};

// Moves `rs` to `rd` on the remote side. On success the destination enters
// the listing cache with the answered attributes, or (when none came and the
// listing does not know it) with the source's type and size. A failure after
// the request stopped waiting drops the cached listings of both parents, so
// the next listing shows what the remote side holds, and tells the user.
void longMoveWorker(const std::shared_ptr<baseConnection>& connection, const std::string& rs,
                    const std::string& rd, const std::shared_ptr<LongMoveCells>& cells, FileType srcType,
                    const FileAttributeDict& sourceAttributes);

// Starts the worker on the move queue and waits for it, at most
// transferWaitTimeout of the process clock. Answers the remote side's
// attributes (null when it gave none or is still working), or its error.
Result<std::shared_ptr<fileAttributes>> runLongMove(const std::shared_ptr<baseConnection>& connection,
                                                    const std::string& rs, const std::string& rd,
                                                    FileType srcType, const FileAttributeDict& sourceAttributes);

}  // namespace korimo

#include "engine/moves/MoveLookups.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>

#include "engine/EngineGlobals.h"
#include "engine/baseConnection.h"
#include "foundation/CallDeadline.h"
#include "foundation/Clock.h"
#include "foundation/Deadline.h"
#include "foundation/ListingProgress.h"
#include "foundation/Constants.h"
#include "foundation/Log.h"
#include "foundation/RankedMutex.h"

namespace korimo {

namespace {

// `job` run on the move queue and waited for while it makes progress: a
// page of a listing it reads moves the wait's end to transferWaitTimeout
// later (and is progress of the call that waits), within the call's
// deadline (Deadline.h). Nothing when it stalled (it ends on its own and
// its answer is dropped).
template <class Answer>
std::optional<Answer> answeredInTime(std::function<Answer()> job) {
  struct Cells {
    RankedMutex mu{lockRank::leaf, "a move's look-up Cells::mu"};
    std::condition_variable_any cv;
    std::optional<Answer> answer;  // guarded by mu
  };
  auto cells = std::make_shared<Cells>();
  auto progress = std::make_shared<ListingProgress>();
  internalMoveQueue()->async([cells, progress, job = std::move(job)] {
    Answer answer = [&] {
      ListingProgressScope pages(progress);
      return job();
    }();
    {
      std::lock_guard lock(cells->mu);
      cells->answer = std::move(answer);
    }
    cells->cv.notify_all();
    progress->end();
  });
  Time lastPage = progress->last();
  for (;;) {
    const Deadline end =
        Deadline::at(lastPage + std::chrono::duration_cast<Time::duration>(Seconds(transferWaitTimeout)));
    progress->changes().waitUntil(end.time(), [&] { return progress->ended() || progress->last() > lastPage; });
    std::lock_guard lock(cells->mu);
    if (cells->answer) return std::move(cells->answer);
    if (progress->last() > lastPage && !end.passed()) {
      lastPage = progress->last();
      noteCallProgress();
      continue;
    }
    if (end.passed()) return std::nullopt;
  }
}

}  // namespace

Result<std::optional<MovePlan>> planMoveWithin(const std::shared_ptr<baseConnection>& connection, const std::string& rs,
                                      const std::string& rd) {
  auto plan = answeredInTime<Result<std::optional<MovePlan>>>([connection, rs, rd] { return connection->remoteMovePlan(rs, rd); });
  if (!plan) {
    writeLog("Not moving " + rs + ": planning the move took too long");
    return posixError(EBUSY);
  }
  return std::move(*plan);
}

}  // namespace korimo

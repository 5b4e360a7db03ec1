#include "engine/moves/MoveLookups.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>

#include "engine/EngineGlobals.h"
#include "engine/baseConnection.h"
#include "foundation/Clock.h"
#include "foundation/Constants.h"
#include "foundation/Log.h"
#include "foundation/RankedMutex.h"

namespace korimo {

namespace {

// `job` run on the move queue and waited for at most transferWaitTimeout of
// the process clock: nothing when it is not done by then (it ends on its
// own and its answer is dropped).
template <class Answer>
std::optional<Answer> answeredInTime(std::function<Answer()> job) {
  struct Cells {
    RankedMutex mu{lockRank::leaf, "a move's look-up Cells::mu"};
    std::condition_variable_any cv;
    std::optional<Answer> answer;  // guarded by mu
  };
  auto cells = std::make_shared<Cells>();
  internalMoveQueue()->async([cells, job = std::move(job)] {
    Answer answer = job();
    {
      std::lock_guard lock(cells->mu);
      cells->answer = std::move(answer);
    }
    cells->cv.notify_all();
  });
  std::unique_lock lock(cells->mu);
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(transferWaitTimeout));
  if (!Clock::shared().waitFor(cells->cv, lock, limit, [&] { return cells->answer.has_value(); })) return std::nullopt;
  return std::move(cells->answer);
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

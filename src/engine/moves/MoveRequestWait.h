// The request that began a remote move, waiting for the answer of the
// move's first attempt (RunningMove::begin), and that attempt's side of the wait.
//
// The request waits at most transferWaitTimeout (a folder whose plan is
// still to be listed: folderRenameAnswerWait), within its call's deadline
// (Deadline.h); when that passes with no answer, it answers success and the
// move is carried on to its end. So a
// move turns round (moves back what had moved and answers an error) only
// once it has claimed the request: claim() succeeds only while the request
// still waits, atomically against the request giving up, and from then on
// the request waits for the attempt's answer until answerBy() (or its
// call's deadline, if that comes first), answering the error given to
// claim() if none came by then; the attempt's move back goes on. A request
// that answered success is never claimed: its move goes on forwards.
//
// Lock: `mu_` (a leaf) guards every field; the attempt writes its answer and
// `finished_` under it and notifies `cv_`.
#pragma once

#include <condition_variable>
#include <memory>
#include <optional>

#include "foundation/Clock.h"
#include "foundation/Error.h"
#include "foundation/FileAttributes.h"
#include "foundation/RankedMutex.h"
#include "foundation/Result.h"

namespace korimo {

class MoveRequestWait {
 public:
  // `firstWait`: how long the request waits for the attempt before it
  // answers success (seconds of the process clock).
  explicit MoveRequestWait(double firstWait);

  // The request's side: waits (see above) and answers the attempt's answer;
  // null attributes when the remote side gave none or the request stopped
  // waiting first (the move is then carried on).
  Result<std::shared_ptr<fileAttributes>> waitForAnswer();

  // The attempt's side, before it turns the move round: true when the
  // request still waits (it then waits for this attempt's answer and
  // answers `meanwhile` if none came by answerBy()); false once it stopped
  // waiting and answered success.
  bool claim(const Error& meanwhile);
  // Until when a claimed request waits for the answer, at most (it stops
  // at its call's deadline if that comes first).
  Time answerBy() const;

  // The attempt's answer, once its outcome is known: false when the request
  // had stopped waiting (and answered success) and hears nothing of it;
  // true when it answers `answer`, as soon as finish() is called (it waits
  // at most transferWaitTimeout more for that, within its call's deadline).
  bool takeAnswer(const Result<std::shared_ptr<fileAttributes>>& answer);
  // The steps that follow the answer are done: the request answers now.
  void finish();

  // The request's side, once it has answered and the caches follow its
  // answer: the attempt may end the move unmoved now.
  void followed();
  // The attempt's side: waits until followed() (at most transferWaitTimeout
  // of the process clock; the request only changes local caches by then).
  void waitFollowed();

 private:
  mutable RankedMutex mu_{lockRank::leaf, "MoveRequestWait::mu_"};
  std::condition_variable_any cv_;
  // protected by mu_
  std::shared_ptr<fileAttributes> attributes_;
  std::optional<Error> error_;
  bool finished_ = false;
  bool abandoned_ = false;  // the request stopped waiting and answered success
  bool claimed_ = false;    // the request waits for the attempt's answer ...
  Time claimedUntil_{};     // ... until then
  bool followed_ = false;   // the request's caches follow its answer
  const double firstWait_;
};

}  // namespace korimo

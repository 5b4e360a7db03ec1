#include "backend/PlannedMove.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>

#include "backend/KorimoConnection.h"
#include "engine/cache/cacheObj.h"
#include "foundation/Constants.h"
#include "foundation/FileNameHelpers.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"
#include "foundation/RankedMutex.h"
#include "platform/s3/S3Errors.h"
#include "platform/s3/S3Xml.h"

namespace korimo {

namespace {

std::int64_t wholeSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Error described(const std::string& what, const Error& cause) {
  if (isNotFound(cause)) return cause;
  Error error = inputOutputError(what + ": " + errorReason(cause));
  // Whether the service refused it for good is still to be told.
  for (const char* kept : {"HTTPStatus", "Code"}) {
    if (auto found = cause.userInfo.find(kept); found != cause.userInfo.end()) error.userInfo[kept] = found->second;
  }
  return error;
}

// The folder's marker goes last, so that the folder shows at its old name
// until everything else has moved. The plan's own objects, in that order
// (a plan may hold hundreds of thousands: they are not copied).
std::vector<const PlannedObject*> inMoveOrder(const std::vector<PlannedObject>& objects) {
  std::vector<const PlannedObject*> ordered;
  ordered.reserve(objects.size());
  for (const PlannedObject& object : objects) {
    if (!object.name.empty()) ordered.push_back(&object);
  }
  for (const PlannedObject& object : objects) {
    if (object.name.empty()) ordered.push_back(&object);
  }
  return ordered;
}

// A folder's marker, or a sub-folder's ("name/"): one already at the
// destination is the same folder.
bool isMarker(const MovePlan& plan, const PlannedObject& object) {
  return plan.folder && (object.name.empty() || object.name.ends_with("/"));
}

// What the destination holds right before a copy, as it bears on the copy.
enum class AtDestination {
  nothing,      // free: the copy goes
  thisVersion,  // the planned version (copied by an earlier run): nothing to copy
  marker,       // a folder's marker: the folder is there already
  replaced,     // the file a file move replaces, as planned: the copy goes over it
  other,        // put there by someone else: never copied over
};

// The ETags of what the destination holds now: name -> ETag.
Result<std::map<std::string, std::string>> destinationVersions(KorimoConnection& connection, const MovePlan& plan) {
  std::map<std::string, std::string> held;
  Status looked = connection.withBucketAdapter(plan.bucket, [&](AS3Connection& adapter) -> Status {
    held.clear();
    if (plan.folder) {
      return adapter.objectsBelowPath(plan.destinationKey, [&](const platform::S3ObjectEntry& object) {
        held[object.key] = object.etag;
      });
    }
    auto head = adapter.headAtPath(plan.destinationKey);
    if (!head && isNotFound(head.error())) return Status::success();
    if (!head) return head.error();
    held[""] = head->etag;
    return Status::success();
  });
  if (!looked) return looked.error();
  return held;
}

class PlanRun {
 public:
  // `attempt`: the attempt this run is; `plan`: its record's plan. Both
  // outlive the run.
  PlanRun(KorimoConnection& connection, const MovePlan& plan, RunningMove& attempt)
      : connection_(connection),
        move_(attempt.record()),
        plan_(plan),
        attempt_(attempt),
        requestWaits_(attempt.requestWaits()),
        firstAttempt_(attempt.firstAttempt()) {}

  // What the run did, with where it left the items and what the user is
  // to be told.
  MoveAttemptResult run() {
    MoveAttemptResult result = runPlan();
    result.shown = shown_;
    result.notices = notices_;
    return result;
  }

 private:
  MoveAttemptResult runPlan() {
    if (plan_.sourceKey == plan_.destinationKey) return answer();
    // What a run before this one (cut short by a crash or a failure) copied
    // already; the first run finds the destination empty.
    std::map<std::string, std::string> held;
    if (!firstAttempt_) {
      auto versions = destinationVersions(connection_, plan_);
      if (!versions) return unfinished(described("Looking at what " + move_.rd + " holds failed", versions.error()));
      held = std::move(versions).value();
    }
    if (plan_.back) return moveBack(held);
    for (const PlannedObject* next : inMoveOrder(plan_.objects)) {
      const PlannedObject& object = *next;
      removalRefused_ = false;
      Status step = moveOne(object, held);
      MoveJournal::shared().noteProgress(move_.id);
      if (step) continue;
      if (!platform::isFinalS3Refusal(step.error())) {
        return unfinished(described("Moving " + move_.rs + " to " + move_.rd + " failed", step.error()));
      }
      if (attempt_.mayTurnRound()) {
        if (auto turned = turnRound(step.error())) return std::move(*turned);
      }
      // A copy refused for good is tried again later; an old object whose
      // removal is refused for good is never going to move: it ends at one
      // name where it can.
      if (!removalRefused_) {
        return unfinished(described("Moving " + move_.rs + " to " + move_.rd + " failed", step.error()));
      }
      settleRefusedRemoval(object, step.error());
    }
    if (!plan_.folder && copied_.empty() && (!left_.empty() || !occupied_.empty()) && requestWaits_) {
      // The file changed before anything moved: the request hears of it.
      const std::string why = left_.empty() ? "another item is at " + move_.rd + " now"
                                            : "it changed elsewhere since the move began";
      writeLog("not moving " + move_.rs + ": " + why);
      showAtOldName();
      return MoveAttemptResult::failed(MoveAttemptOutcome::leftAtOldName,
                                       inputOutputError("Not moving " + move_.rs + ": " + why));
    }
    if ((!left_.empty() || !occupied_.empty() || !rewritten_.empty() || !kept_.empty() || !unremovable_.empty()) &&
        plan_.folder) {
      // The folder stays at the old name with what was left there.
      shown_.partlyAtOldName = true;
      shown_.oldName = sourceAttributes();
    }
    tellAboutLeftObjects();
    return answer();
  }

  struct Copied {
    PlannedObject object;  // as the move back needs it: its name and the copy's ETag
  };

  Result<std::string> copy(const std::string& from, const std::string& to, const std::string& etag) {
    std::string copiedETag;
    Status copied = connection_.withBucketAdapter(plan_.bucket, [&](AS3Connection& adapter) -> Status {
      auto answer = adapter.replicateVersionAtPath(from, to, etag);
      if (!answer) return answer.error();
      copiedETag = std::move(answer).value();
      return Status::success();
    });
    if (!copied) return copied.error();
    return copiedETag;
  }

  // Whether the object at `path` is still the version `etag` (and not
  // written again since `modified`); ENOENT when it is gone.
  Result<bool> stillTheVersion(const std::string& path, const std::string& etag, std::int64_t modified) {
    bool same = false;
    Status looked = connection_.withBucketAdapter(plan_.bucket, [&](AS3Connection& adapter) -> Status {
      auto head = adapter.headAtPath(path);
      if (!head) return head.error();
      same = head->etag == etag &&
             !(modified > 0 && head->lastModified && wholeSeconds(*head->lastModified) > modified);
      return Status::success();
    });
    if (!looked) return looked.error();
    return same;
  }

  // Removes the object at `path` only while it is the version `etag`: the
  // DELETE is tied to it (If-Match), so that a write landing after the look
  // that came before is not removed with it (ESTALE: it stays), where the
  // service honours the condition.
  Status remove(const std::string& path, const std::string& etag) {
    return connection_.withBucketAdapter(plan_.bucket, [&](AS3Connection& adapter) {
      return adapter.removeVersionAtPath(path, etag);
    });
  }

  // What `to` holds now (see AtDestination).
  Result<AtDestination> lookAtDestination(const PlannedObject& object, const std::string& to) {
    std::optional<std::string> etag;  // none: nothing there
    Status looked = connection_.withBucketAdapter(plan_.bucket, [&](AS3Connection& adapter) -> Status {
      etag.reset();
      auto head = adapter.headAtPath(to);
      if (!head && isNotFound(head.error())) return Status::success();
      if (!head) return head.error();
      etag = head->etag;
      return Status::success();
    });
    if (!looked) return looked.error();
    if (!etag) return AtDestination::nothing;
    if (*etag == object.etag) return AtDestination::thisVersion;
    if (isMarker(plan_, object)) return AtDestination::marker;
    if (!plan_.folder && !plan_.replacedETag.empty() && *etag == plan_.replacedETag) {
      return AtDestination::replaced;
    }
    return AtDestination::other;
  }

  // Whether the volume holds a write of the object's new name not uploaded
  // yet (an edit that moved along, or one made there since): it is that
  // name's newest version and uploads there once the move has ended.
  bool newerWriteAt(const PlannedObject& object) {
    if (isMarker(plan_, object)) return false;
    const std::string path = plan_.folder ? appendingPathComponent(move_.dst, object.name) : move_.dst;
    std::shared_ptr<cacheObj> entry = connection_.cachedFile(path);
    if (!entry) return false;
    const cacheObjState state = entry->state();
    return state == cacheObjState::writeInProgress || state == cacheObjState::uploadInProgress ||
           state == cacheObjState::uploadError;
  }

  // A write of the object's new name not uploaded yet goes only over the
  // version its copy was read as: a copy the service stored under another
  // ETag (of an object stored in parts) is that version at the new name.
  void followCopiedVersion(const PlannedObject& object, const std::string& copiedETag) {
    if (copiedETag.empty() || copiedETag == object.etag || isMarker(plan_, object)) return;
    const std::string path = plan_.folder ? appendingPathComponent(move_.dst, object.name) : move_.dst;
    std::shared_ptr<cacheObj> entry = connection_.cachedFile(path);
    if (entry && platform::unquotedETag(entry->copyVersion().etag) == object.etag) {
      entry->noteUploadedEtag("\"" + copiedETag + "\"");
    }
  }

  // Copies the object unless the destination holds it already, or holds
  // something else: then the object stays at the old name, unless a newer
  // write of it waits to upload there (no copy then, the source goes). A
  // free destination gets the copy, which the write uploads over once the
  // move has ended. Answers the ETag at the destination; nothing when the
  // object stays where it is.
  Result<std::optional<std::string>> copyUnlessThere(const PlannedObject& object,
                                                     const std::map<std::string, std::string>& held) {
    const std::string from = plan_.sourcePath(object);
    const std::string to = plan_.destinationPath(object);
    if (auto there = held.find(object.name); there != held.end() && there->second == object.etag) {
      return std::optional<std::string>(there->second);
    }
    if (plan_.looksFirst) {
      auto there = lookAtDestination(object, to);
      if (!there) return there.error();
      if (*there == AtDestination::thisVersion || *there == AtDestination::marker) {
        return std::optional<std::string>(object.etag);
      }
      if (*there != AtDestination::nothing && newerWriteAt(object)) {
        // Whatever is there, the write uploads over it; the copy would
        // only put the older version there meanwhile.
        writeLog("not copying " + from + ": a newer write of " + to + " uploads there");
        edits_.push_back(object.name);
        return std::optional<std::string>(object.etag);
      }
      if (*there == AtDestination::other) {
        // After an earlier run the object may have moved already and
        // another client written the new name since: nothing of it is
        // left to move, and nothing stays at the old name (a look that
        // fails leaves the object to the next attempt).
        if (!firstAttempt_) {
          if (auto still = stillTheVersion(from, object.etag, object.modified); !still) return still.error();
        }
        writeLog("not moving " + from + ": another item is at " + to);
        occupied_.push_back(object.name);
        return std::optional<std::string>();
      }
    }
    auto copied = copy(from, to, object.etag);
    if (!copied && isStale(copied.error())) {
      left_.push_back(object.name);
      return std::optional<std::string>();
    }
    if (!copied) return copied.error();
    followCopiedVersion(object, *copied);
    return std::optional<std::string>(copied->empty() ? object.etag : *copied);
  }

  // Copies the object (see copyUnlessThere), then removes the source if it
  // is still the version copied.
  Status moveOne(const PlannedObject& object, const std::map<std::string, std::string>& held) {
    const std::string from = plan_.sourcePath(object);
    auto copied = copyUnlessThere(object, held);
    // Gone from the source: moved by a run before this one, or removed.
    if (!copied && isNotFound(copied.error())) return Status::success();
    if (!copied) return copied.error();
    if (!*copied) return Status::success();
    Copied done{object};
    done.object.etag = **copied;
    done.object.modified = 0;
    auto same = stillTheVersion(from, object.etag, object.modified);
    if (!same && isNotFound(same.error())) return Status::success();
    if (!same || !*same) {
      // Copied, but the source was not removed: the move back drops the copy.
      done.object.dropOnly = true;
      copied_.push_back(done);
      if (!same) return same.error();
      rewritten_.push_back(object.name);
      return Status::success();
    }
    Status removed = remove(from, object.etag);
    if (!removed && isStale(removed.error())) {
      // Written again between the look and the removal: as above.
      done.object.dropOnly = true;
      copied_.push_back(done);
      rewritten_.push_back(object.name);
      return Status::success();
    }
    if (!removed && !isNotFound(removed.error())) {
      removalRefused_ = platform::isFinalS3Refusal(removed.error());
      // A file whose old object the service refuses for good to remove keeps
      // its copy: it may have replaced a file at the new name, which a move
      // back dropping the copy would leave with neither version.
      if (plan_.folder || !removalRefused_) {
        done.object.dropOnly = true;
        copied_.push_back(done);
      } else {
        writeLog("the old object " + from + " cannot be removed; its copy at " + plan_.destinationPath(object) +
                 " stays");
        keptCopyETag_ = done.object.etag;
      }
      return removed;
    }
    copied_.push_back(done);
    return Status::success();
  }

  // The old object of a move that can no longer turn round is refused its
  // removal for good: it stays at the old name, and its copy goes where
  // the service lets it (a file's copy stays: it may have replaced a file
  // at the new name). What cannot go is kept at both names, and told.
  void settleRefusedRemoval(const PlannedObject& object, const Error& refusal) {
    writeLog("the old object " + plan_.sourcePath(object) + " cannot be removed (" + refusal.localizedDescription() +
             ")");
    // The copy this run made of it, if any (tied to the copy's version);
    // else the planned version, which an earlier run copied.
    std::string copyETag = object.etag;
    if (!copied_.empty() && copied_.back().object.name == object.name) {
      copyETag = copied_.back().object.etag;
      copied_.pop_back();
    }
    const bool edited = std::find(edits_.begin(), edits_.end(), object.name) != edits_.end();
    if (plan_.folder && !edited && !isMarker(plan_, object)) {
      if (Status dropped = remove(plan_.destinationPath(object), copyETag); dropped || isNotFound(dropped.error())) {
        unremovable_.push_back(object.name);
        return;
      }
    }
    if (!isMarker(plan_, object)) kept_.push_back(object.name);
  }

  // An object was refused for good during the first attempt: what had moved
  // is to move back, if the coordinator turns the move round (it claims the
  // request that still waits and rewrites the record). One that answered
  // success already is never turned round: its move goes on. Nothing when
  // it cannot turn round (the request answered meanwhile, or the record
  // cannot be rewritten): the move goes on forwards.
  std::optional<MoveAttemptResult> turnRound(const Error& refusal) {
    Error answer = described("Moving " + move_.rs + " to " + move_.rd + " failed", refusal);
    if (copied_.empty()) {
      writeLog("move of " + move_.rs + " to " + move_.rd + " refused before anything moved: " +
               refusal.localizedDescription());
      showAtOldName();
      // ... and the new name the copy that stays there.
      if (keptCopyETag_) shown_.keptCopy = destinationAttributes(*keptCopyETag_);
      return MoveAttemptResult::failed(MoveAttemptOutcome::nothingMoved, answer);
    }
    MovePlan back;
    back.bucket = plan_.bucket;
    back.sourceKey = plan_.destinationKey;
    back.destinationKey = plan_.sourceKey;
    back.folder = plan_.folder;
    back.size = plan_.size;
    back.versioned = true;
    back.back = true;
    // The old name is looked at before each copy back, as a forward run
    // looks at its new name: what another client wrote there since is kept.
    back.looksFirst = true;
    for (const Copied& copied : copied_) back.objects.push_back(copied.object);
    // The running move claims the request and rewrites the record, or
    // says why not (and the move goes on forwards); it runs the move back.
    if (!attempt_.turnRound(back, answer, !removalRefused_)) return std::nullopt;
    writeLog("move of " + move_.rs + " to " + move_.rd + " refused (" + refusal.localizedDescription() + "); " +
             std::to_string(copied_.size()) + " moved objects go back");
    showAtOldName();
    return MoveAttemptResult::failed(MoveAttemptOutcome::turningRound, answer);
  }

  // The move back of what had moved; its end is a success. Past the
  // attempt's stop time the rest is left to the attempts that carry the
  // move back on.
  MoveAttemptResult moveBack(const std::map<std::string, std::string>& held) {
    const std::optional<Time> until = attempt_.stopBy();
    for (const PlannedObject* next : inMoveOrder(plan_.objects)) {
      const PlannedObject& object = *next;
      MoveJournal::shared().noteProgress(move_.id);
      if (until && Clock::shared().now() >= *until) {
        return goingBack(inputOutputError("the attempt's time is up"));
      }
      const std::string from = plan_.sourcePath(object);
      if (!object.dropOnly) {
        if (auto there = held.find(object.name); there == held.end() || there->second != object.etag) {
          if (plan_.looksFirst) {
            // The old name holds what another client wrote there since
            // the object left it: that write stays, and so does the
            // object at the new name (told).
            auto atOldName = lookAtDestination(object, plan_.destinationPath(object));
            if (!atOldName) return goingBack(atOldName.error());
            if (*atOldName == AtDestination::other) {
              writeLog("not moving " + from + " back: another item is at " + plan_.destinationPath(object));
              occupied_.push_back(object.name);
              continue;
            }
          }
          auto copied = copy(from, plan_.destinationPath(object), object.etag);
          // Changed at the new name since it was copied there: it stays.
          if (!copied && isStale(copied.error())) continue;
          if (!copied && isNotFound(copied.error())) continue;
          // Refused for good: it stays where it is now, at one name.
          if (!copied && platform::isFinalS3Refusal(copied.error())) {
            stayed_.push_back(object.name);
            continue;
          }
          if (!copied) return goingBack(copied.error());
        }
      }
      auto same = stillTheVersion(from, object.etag, 0);
      if (!same && isNotFound(same.error())) continue;
      if (!same) return goingBack(same.error());
      if (!*same) continue;
      if (Status removed = remove(from, object.etag); !removed && !isNotFound(removed.error())) {
        // Written again at the new name since the look: it stays there.
        if (isStale(removed.error())) continue;
        // Refused for good: the move cannot end otherwise, so both copies
        // stay (and the user is told) rather than the move waiting forever.
        if (platform::isFinalS3Refusal(removed.error())) {
          kept_.push_back(object.name);
          continue;
        }
        return goingBack(removed.error());
      }
    }
    if (kept_.empty() && stayed_.empty() && occupied_.empty()) {
      writeLog("move of " + move_.rs + " to " + move_.rd + " ended: everything is back");
    } else {
      // What stays at the name the move back leaves is shown there: the
      // folder is listed again with what it still holds.
      if (plan_.folder) {
        shown_.partlyAtOldName = true;
        shown_.oldName = sourceAttributes();
      }
      tellAboutObjectsNotBack();
    }
    return answer();
  }

  MoveAttemptResult goingBack(const Error& cause) {
    writeLog("moving " + move_.rs + " back to " + move_.rd + " failed (" + cause.localizedDescription() +
             "); it is carried on");
    return MoveAttemptResult::failed(MoveAttemptOutcome::goingBack,
                                     described("Moving " + move_.rs + " back to " + move_.rd + " failed", cause));
  }

  static MoveAttemptResult unfinished(Error error) {
    return MoveAttemptResult::failed(MoveAttemptOutcome::unfinished, std::move(error));
  }

  // The listings made while the move ran show the items under the name
  // they were going to: the item is to show at the old name.
  void showAtOldName() {
    shown_.atOldName = true;
    shown_.oldName = sourceAttributes();
  }

  std::shared_ptr<fileAttributes> sourceAttributes() const {
    return std::make_shared<KorimoFileAttributes>(std::make_shared<S3FileObject>(
        plan_.bucket, plan_.sourceKey, connection_.defaultModificationDate(), plan_.folder,
        plan_.folder ? 0 : plan_.size));
  }

  std::shared_ptr<fileAttributes> destinationAttributes(const std::string& etag) const {
    return std::make_shared<KorimoFileAttributes>(
        std::make_shared<S3FileObject>(plan_.bucket, plan_.destinationKey, connection_.defaultModificationDate(),
                                       plan_.folder, plan_.folder ? 0 : plan_.size, etag));
  }

  MoveAttemptResult answer() {
    return MoveAttemptResult::done(
        destinationAttributes(!plan_.folder && !copied_.empty() ? copied_.front().object.etag : std::string()));
  }

  // The volume paths of `names` (files only) at the name `at`, logged with
  // `why`.
  std::vector<std::string> namedAt(const std::vector<std::string>& names, const std::string& at,
                                   const std::string& why) const {
    std::vector<std::string> paths;
    for (const std::string& name : names) {
      // A folder's marker is a folder, no file.
      if (isMarker(plan_, PlannedObject{name, "", 0, false})) continue;
      const std::string path = plan_.folder ? appendingPathComponent(at, name) : at;
      writeLog(why + ": " + path);
      paths.push_back(path);
    }
    return paths;
  }

  // " a, b, c and 2 more".
  static std::string listed(const std::vector<std::string>& paths) {
    std::string text;
    const std::size_t shown = std::min<std::size_t>(paths.size(), 5);
    for (std::size_t i = 0; i < shown; ++i) text += (i == 0 ? " " : ", ") + paths[i];
    if (paths.size() > shown) text += " and " + std::to_string(paths.size() - shown) + " more";
    return text;
  }

  // Once, when the move is done: what did not move, each told for what it
  // is. A file another client wrote at the old name after the move had
  // copied the original is that client's new file (the original is at the
  // new name); the others are the files themselves.
  void tellAboutLeftObjects() {
    const std::string name = lastPathComponent(move_.src);
    const std::string gone = "changed elsewhere during the move to " + move_.dst + ", left at the old name";
    std::vector<std::pair<std::vector<std::string>, std::string>> parts{
        {namedAt(left_, move_.src, gone),
         "Changed elsewhere while " + name + " was moved to " + move_.dst + ", these stay at the old name:"},
        {namedAt(occupied_, move_.src, "another item was at the new name " + move_.dst + ", left at the old name"),
         "Another item was already at their new name in " + move_.dst + ", these stay at the old name:"},
        {namedAt(rewritten_, move_.src, "written again elsewhere after it moved to " + move_.dst +
                                            ", the new version is left at the old name"),
         "Written again elsewhere after they moved to " + move_.dst + ", these new versions stay at the old name:"},
        {namedAt(unremovable_, move_.src, "cannot be removed from the old name, its copy at " + move_.dst +
                                              " removed, left at the old name"),
         "The service refused to remove these from the old name, so their copies in " + move_.dst +
             " were removed again and they stay at the old name:"}};
    std::string detail;
    for (const auto& [paths, sentence] : parts) {
      if (paths.empty()) continue;
      detail += (detail.empty() ? "" : " ") + sentence + listed(paths) + ".";
    }
    if (!detail.empty()) notices_.push_back(MoveNotice{"Left at the old name", detail});
    // Files that moved and are still at the old name too: told as such.
    const auto both =
        namedAt(kept_, move_.src, "cannot be removed after its move to " + move_.dst + ", kept at both names");
    if (both.empty()) return;
    const std::string bothDetail = "The service refused to remove these after they were copied to " + move_.dst +
                                   ", they stay at both names:" + listed(both) + ".";
    notices_.push_back(MoveNotice{"Kept at both names", bothDetail});
  }

  // Once, at the end of a move back that could not take everything back:
  // what stays where. Here `move_.src` is the name the move back leaves.
  void tellAboutObjectsNotBack() {
    const auto both = namedAt(kept_, move_.src, "its copy cannot be removed after the move back to " + move_.dst +
                                                    ", kept at both names");
    const auto there = namedAt(stayed_, move_.src, "cannot be moved back to " + move_.dst + ", stays");
    const auto taken = namedAt(occupied_, move_.src, "another item was written at its old name in " + move_.dst +
                                                         " meanwhile, stays");
    std::string detail;
    if (!both.empty()) {
      detail += "The service refused to remove these copies, so their files stay at both names:" + listed(both) +
                ".";
    }
    if (!there.empty()) {
      detail += std::string(detail.empty() ? "" : " ") + "The service refused to move these back to " + move_.dst +
                ", they stay at " + move_.src + ":" + listed(there) + ".";
    }
    if (!taken.empty()) {
      detail += std::string(detail.empty() ? "" : " ") + "Another item was written at their old name in " +
                move_.dst + " meanwhile and is kept there; these stay at " + move_.src + ":" + listed(taken) + ".";
    }
    if (!detail.empty()) notices_.push_back(MoveNotice{"Not moved back", detail});
  }

  KorimoConnection& connection_;
  const RecordedMove& move_;
  const MovePlan& plan_;
  RunningMove& attempt_;
  const bool requestWaits_;          // a request waits for this first attempt
  const bool firstAttempt_;          // nothing ran this plan before: the destination holds none of it
  std::vector<Copied> copied_;     // copied by this run, in order
  std::vector<std::string> left_;  // names left at the source, changed elsewhere before they were copied
  std::vector<std::string> occupied_;   // ... left there, another item was at the destination
  std::vector<std::string> rewritten_;  // copied, then written again at the source elsewhere
  std::vector<std::string> edits_;      // not copied: a newer write uploads at the destination
  std::vector<std::string> kept_;       // at both names: a removal refused for good
  std::vector<std::string> unremovable_;  // at the old name only: its removal refused for good, its copy dropped
  std::vector<std::string> stayed_;     // of a move back: its copy back refused for good
  bool removalRefused_ = false;         // the last object's old object cannot be removed, for good
  // A file's copy kept at the new name while its old object stays (the
  // service refused its removal for good): its ETag.
  std::optional<std::string> keptCopyETag_;
  MoveShown shown_;
  std::vector<MoveNotice> notices_;
};

}  // namespace

namespace {

// Bytes of the key prefix of the objects below the folder `realPath`
// ("/key", as S3FileObject holds it): its key with the "/".
std::size_t keyBytesBelow(const std::string& realPath) {
  std::size_t from = 0;
  while (from < realPath.size() && realPath[from] == '/') ++from;
  return realPath.size() - from + 1;
}

// Every object `plan` is to move, each with the version it has now (one
// HEAD for a file, one listing for a folder). `forGood` tells an error that
// no later try can mend (the source is gone, or a key below it could never
// move) from one that may pass. `pageCame` is told of each page of a
// folder's listing.
Status listPlannedObjects(KorimoConnection& connection, MovePlan& plan, const std::string& volumePath,
                          bool& forGood, const std::function<void()>& pageCame) {
  forGood = false;
  bool emptyNamed = false;
  Status looked = connection.withBucketAdapter(plan.bucket, [&](AS3Connection& adapter) -> Status {
    plan.objects.clear();
    if (plan.folder) {
      Status listed = adapter.objectsBelowPath(plan.sourceKey, [&](const platform::S3ObjectEntry& object) {
        // Keys with an empty name segment below it ("f//x") have no path
        // that could name them at the destination.
        if (object.key.starts_with("/") || object.key.find("//") != std::string::npos) emptyNamed = true;
        plan.objects.push_back(
            PlannedObject{object.key, object.etag, wholeSeconds(object.lastModified), false, object.size});
      }, [&] {
        // Requests waiting for the move see each page.
        if (pageCame) pageCame();
        return true;
      });
      // A folder's marker, if it has one, is among the objects listed.
      return listed;
    }
    auto head = adapter.headAtPath(plan.sourceKey);
    if (!head) return head.error();
    plan.size = head->size;
    plan.objects.push_back(PlannedObject{"", head->etag, head->lastModified ? wholeSeconds(*head->lastModified) : 0,
                                         false, head->size});
    // The file a file move replaces, as it is now: only that version is
    // copied over.
    auto replaced = adapter.headAtPath(plan.destinationKey);
    if (!replaced && !isNotFound(replaced.error())) return replaced.error();
    plan.replacedETag = replaced ? replaced->etag : std::string();
    return Status::success();
  });
  if (!looked) {
    forGood = isNotFound(looked.error());
    if (forGood) return looked.error();
    return inputOutputError("Looking at " + volumePath + " to move it failed: " + errorReason(looked.error()));
  }
  forGood = true;
  if (emptyNamed) {
    return inputOutputError("Not moving " + volumePath +
                            ": it holds keys with an empty name segment, which cannot be moved");
  }
  // Every key below a folder grows with its name: none may outgrow what
  // the service holds, or the move would stop half-way. The listing names
  // them all (those no name of the volume shows included).
  if (plan.folder && plan.destinationKey.size() > plan.sourceKey.size()) {
    std::size_t longest = 0;
    for (const PlannedObject& object : plan.objects) {
      if (!object.name.empty()) longest = std::max(longest, keyBytesBelow(plan.sourceKey) + object.name.size());
    }
    if (longest > 0 && longest + plan.destinationKey.size() - plan.sourceKey.size() > maxObjectKeyBytes) {
      writeLog("Not moving " + volumePath + ": a key below it would be longer than the service's " +
               std::to_string(maxObjectKeyBytes) + " bytes");
      return makeError(posixErrorDomain, ENAMETOOLONG,
                       "Not moving " + volumePath + ": a name below it would grow longer than the service's " +
                           std::to_string(maxObjectKeyBytes) + " bytes");
    }
  }
  forGood = false;
  return Status::success();
}

}  // namespace

Result<MovePlan> planMove(KorimoConnection& connection, const std::string& bucket, const std::string& sourceKey,
                          const std::string& destinationKey, bool folder, std::uint64_t size,
                          const std::string& volumePath) {
  MovePlan plan;
  plan.bucket = bucket;
  plan.sourceKey = sourceKey;
  plan.destinationKey = destinationKey;
  plan.folder = folder;
  plan.size = size;
  plan.versioned = true;
  plan.looksFirst = true;
  bool forGood = false;
  if (Status listed = listPlannedObjects(connection, plan, volumePath, forGood, {}); !listed) return listed.error();
  return plan;
}

MoveAttemptResult runPlannedMove(KorimoConnection& connection, RunningMove& attempt) {
  const RecordedMove& move = attempt.record();
  const std::optional<MovePlan>& plan = move.plan;
  if (!plan) {
    return MoveAttemptResult::failed(MoveAttemptOutcome::unfinished,
                                     inputOutputError("The record of the move of " + move.rs + " names no keys"));
  }
  if (plan->versioned && !plan->listed) {
    // Recorded before its listing: the objects are listed and recorded now,
    // before any of them moves. What the listing finds that could never
    // move refuses the whole move, with nothing moved.
    MovePlan listed = *plan;
    listed.listed = true;
    bool forGood = false;
    const auto pageCame = [&] { MoveJournal::shared().noteProgress(move.id); };
    if (Status found = listPlannedObjects(connection, listed, move.src, forGood, pageCame); !found) {
      if (forGood) {
        MoveAttemptResult refused = MoveAttemptResult::failed(MoveAttemptOutcome::nothingMoved, found.error());
        refused.shown.atOldName = true;
        refused.shown.oldName = std::make_shared<KorimoFileAttributes>(std::make_shared<S3FileObject>(
            plan->bucket, plan->sourceKey, connection.defaultModificationDate(), true, 0));
        return refused;
      }
      return MoveAttemptResult::failed(MoveAttemptOutcome::unfinished, found.error());
    }
    if (Status saved = attempt.planListed(std::move(listed)); !saved) {
      return MoveAttemptResult::failed(MoveAttemptOutcome::unfinished, saved.error());
    }
  }
  if (!plan->versioned) {
    // A record of the previous version: the source as it is now.
    auto source = std::make_shared<S3FileObject>(plan->bucket, plan->sourceKey, Clock::shared().now(), plan->folder,
                                                 plan->size);
    auto moved = connection.replicateAndRemove(source, move.rs, plan->destinationKey);
    if (!moved) return MoveAttemptResult::failed(MoveAttemptOutcome::unfinished, moved.error());
    return MoveAttemptResult::done(moved.value());
  }
  PlanRun run(connection, *plan, attempt);
  return run.run();
}

}  // namespace korimo

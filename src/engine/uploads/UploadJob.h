// The upload job of one written file and the hand-over between the
// scheduler, the job and its end handler.
//
// An UploadEnd is made once per started upload and lives until the upload is
// finished for good; each attempt (the first and every retry) is one
// operation on the connection's "Upload queue". The pause between two
// attempts is waited out off the queue (RetryPauses), holding no place of it.
//
// Lock: UploadEnd::mu guards `handler` and `base` only. The job holds none of the
// connection's locks across the remote upload, a remote removal or the retry
// pause. Lock order: docs/locking.md.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/Error.h"
#include "foundation/RankedMutex.h"

namespace korimo {

class baseConnection;
class cacheObj;

// What an upload may replace on the service, so that it never goes over
// another client's write: decided when the upload starts, for an upload a
// folder move carried (baseConnection::uploadsCarriedByMoves).
struct UploadBase {
  enum class Kind : std::uint8_t {
    any,      // not known, or not looked at (an upload no folder move
              // carried, a pending upload restored at start, a name stored
              // encrypted, a retry after an attempt that may have stored it)
    nothing,  // a file made here that no attempt may have stored yet
    version,  // the version `etag` the local copy was read from or last stored as
  };
  Kind kind = Kind::any;
  std::string etag;  // of `version`, as a reply header names it
};

// The end of one upload (all attempts): what the end handler works on.
struct UploadEnd {
  std::weak_ptr<baseConnection> connection;
  std::shared_ptr<cacheObj> entry;
  std::string remotePath;
  std::string path;  // the key in cachedFiles and waitingUploads

  RankedMutex mu{lockRank::leaf, "UploadEnd::mu"};
  // protects the following: the end handler, emptied when the upload is
  // finished for good so that no further retry can be queued
  std::function<void(std::optional<Error>, bool completed)> handler;
  // what the next attempt may replace (an attempt that may have stored the
  // object makes it `any`: that object may be this upload's own)
  UploadBase base;
};

// What an upload of `entry` starting now may replace: `nothing` for a file
// made here that no upload may have stored (`onlyHere`), the version of the
// copy where it is known, else `any`. Only for an object stored under its
// volume name (`remotePath` == `path`): a free name beside it is then found
// the same way when another client wrote it.
// Whether an attempt failed because the service holds another object than
// the one the upload may replace (its condition was not met: nothing was
// stored).
bool uploadMetAnotherVersion(const Error& error);

UploadBase uploadBaseOf(cacheObj& entry, bool onlyHere, const std::string& remotePath, const std::string& path);

// Puts one attempt of the upload on the connection's upload queue.
void enqueueUpload(const std::shared_ptr<baseConnection>& connection, const std::shared_ptr<UploadEnd>& end);

// The end handler of startUpload: retries a failed attempt after
// 10 * n + 10 s (n counted failures; attempts while the network is
// unreachable or no login holds usable keys (isNotLoggedIn) are not
// counted, and the latter go again as soon as a login succeeds), marks the file failed after the last one or
// at once when the service refused it for good (platform::isFinalS3Refusal;
// the entry's uploadRefused tells it apart), telling the user the file's
// name and the reason once, and otherwise clears the upload's bookkeeping.
// A failed file keeps its data and its record. An attempt that failed
// because the file's local data is gone ends the upload's bookkeeping at
// once (it is logged): nothing is left to send. `completed` tells that the
// data reached the remote side.
void uploadEnded(const std::shared_ptr<UploadEnd>& end, std::optional<Error> error, bool completed);

// After a login brought usable keys: uploads that wait for their next try
// because no login held keys go at once. Any thread, no lock held.
void wakeUploadsWaitingForLogin();

}  // namespace korimo

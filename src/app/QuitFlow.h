// Deciding whether the program may quit, and the work once it will: the
// questions about running encryption jobs, unfinished uploads and mounted
// volumes (one question, one answer, when there are both), then every
// volume unmounted on a worker (each with a deadline, a forced detach for
// those that do not go), and the download cache removed when this run made
// it. Pending uploads are never discarded here: their
// files and records stay for the next start.
//
// No locks of its own; the registry lock is taken only to copy lists.
#pragma once

#include <chrono>
#include <string>

namespace korimo {

struct QuitState {
  bool encryptionRunning = false;
  bool isRebooting = false;
};

// Asks as needed (through alertOnMainThread) and answers whether to quit.
bool shouldTerminate(const QuitState& state);

struct UnmountReport {
  int unmounted = 0;
  int forced = 0;  // detached after the deadline or a failed unmount
};

// Stops every upload of every connection: a running one is cancelled (its
// file and record stay for the next start), a waiting one does not start.
// Waits, at most `bound`, until the upload queues are empty.
void stopUploadsForQuit(std::chrono::milliseconds bound);

// Unmounts every mounted connection and removes each one's folder once it
// is no longer a mount point (rmdir only); blocks the calling thread (a
// worker) at most about `deadline` plus a bounded forced detach per late
// volume.
UnmountReport unmountAllForQuit(std::chrono::milliseconds deadline);

// Removes the cache folder (contents included) when `createdThisRun`.
void removeCacheFolder(const std::string& path, bool createdThisRun);

}  // namespace korimo

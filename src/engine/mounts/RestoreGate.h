// What every mount waits for before its volume answers a request: the
// restore of the pending uploads the last run left. Until an upload is back
// in place, a request about its file would see the service's older copy,
// and a write would land on that copy. The shell that restores on a queue
// of its own (the program) installs the wait; one that restores before it
// mounts anything (the headless tool) installs none, and nothing waits.
//
// No lock: the installed wait is an atomic shared pointer, read once per
// mount and never held by anything while it runs.
#pragma once

#include <chrono>
#include <functional>

namespace korimo {

// Answers, within `limit`, whether the restores the volume must wait for
// have ended.
using PendingUploadRestoreWait = std::function<bool(std::chrono::milliseconds limit)>;

// Installs `wait` (none: nothing to wait for). Any thread.
void setPendingUploadRestoreWait(PendingUploadRestoreWait wait);

// Waits with the installed wait, at most `limit`; true at once when none is
// installed. Never called on the queue the restores run on. Any thread.
bool waitForPendingUploadRestore(std::chrono::milliseconds limit);

}  // namespace korimo

// The main queue: where the user interface and the notification handlers of
// the application run. The application installs its event loop as the main
// queue's executor; until then (and in tests) a thread of its own serves it.
#pragma once

#include <functional>
#include <memory>

#include "foundation/DispatchQueue.h"

namespace korimo {

// The main queue of the process.
std::shared_ptr<DispatchQueue> mainQueue();

// True on the thread that serves the main queue.
bool isMainThread();

// Hands the main queue to an event loop: `post` must run the closure later on
// the loop's thread, and `onLoopThread` tell whether the caller is on it.
// Closures posted before remain on the fallback thread.
void setMainQueueExecutor(std::function<void(Task)> post, std::function<bool()> onLoopThread);

}  // namespace korimo

// Running closures on a given Qt thread: the user-interface thread (where
// every widget lives) or any QThread that runs an event loop.
//
// The waiting forms always have a deadline of the process clock, except that
// a caller already on the target thread runs the closure directly. After a
// deadline passes, a closure that has not started yet never runs; one that
// has started finishes on its own, so closures must own what they capture
// (copies or shared pointers, never references to the caller's locals).
//
// No shared state: each call keeps its own small wait record (a mutex and a
// condition variable, guarding its started / finished / abandoned flags).
#pragma once

#include <chrono>
#include <functional>

class QThread;

namespace korimo {

// The thread of the QCoreApplication, or null before it exists.
QThread* guiThread();

// True on the QCoreApplication's thread.
bool isGuiThread();

// Queues `block` on `thread`'s event loop and returns at once. The thread
// must run its event loop for the closure to run.
void runOnThread(QThread* thread, std::function<void()> block);

// Runs `block` on `thread` and waits until it has finished or `timeout`
// (process clock) has passed; answers whether it finished. On `thread`
// itself the closure runs at once.
bool runOnThreadAndWait(QThread* thread, std::function<void()> block, std::chrono::nanoseconds timeout);

// The same with the user-interface thread.
inline void runOnGuiThread(std::function<void()> block) { runOnThread(guiThread(), std::move(block)); }
inline bool runOnGuiThreadAndWait(std::function<void()> block, std::chrono::nanoseconds timeout) {
  return runOnThreadAndWait(guiThread(), std::move(block), timeout);
}

}  // namespace korimo

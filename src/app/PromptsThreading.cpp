/*
 * Runs closures on a chosen Qt thread, either posted and forgotten or with the caller waiting up
 * to a timeout. Both ways go through post(), which queues the closure on the target's event loop,
 * so that thread must be running one. A waiting caller and its closure share a WaitRecord, kept
 * alive by whichever side finishes last.
 */
#include "app/PromptsThreading.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "foundation/RankedMutex.h"

namespace korimo {

namespace {

// Posts `block` to `thread` through a throw-away context object living there.
bool post(QThread* thread, std::function<void()> block) {
  if (thread == nullptr) return false;
  auto* context = new QObject;
  // A queued call runs in the thread its context object belongs to, so the move has to come before
  // the posting.
  context->moveToThread(thread);
  return QMetaObject::invokeMethod(
      context,
      [context, block = std::move(block)] {
        block();
        delete context;
      },
      Qt::QueuedConnection);
}

struct WaitRecord {
  RankedMutex mu{lockRank::leaf, "the prompts wait record mu"};
  std::condition_variable_any cv;
  // guarded by mu
  bool started = false;
  bool finished = false;
  bool abandoned = false;
};

}  // namespace

QThread* guiThread() {
  QCoreApplication* app = QCoreApplication::instance();
  // Null until the application object exists, which callers treat as having no user interface.
  return app ? app->thread() : nullptr;
}

bool isGuiThread() {
  QThread* gui = guiThread();
  return gui != nullptr && QThread::currentThread() == gui;
}

void runOnThread(QThread* thread, std::function<void()> block) {
  if (!post(thread, std::move(block))) writeLog("runOnThread: no such thread, the closure is dropped");
}

bool runOnThreadAndWait(QThread* thread, std::function<void()> block, std::chrono::nanoseconds timeout) {
  // Queuing to the current thread and then waiting would block the very thread that has to run the
  // closure.
  if (thread != nullptr && QThread::currentThread() == thread) {
    block();
    return true;
  }
  auto record = std::make_shared<WaitRecord>();
  bool posted = post(thread, [record, block = std::move(block)] {
    {
      std::lock_guard hold(record->mu);
      // A closure whose caller timed out before it began is skipped.
      if (record->abandoned) return;
      record->started = true;
    }
    // Run without the lock, so that the waiting caller can wake and time out meanwhile.
    block();
    {
      std::lock_guard hold(record->mu);
      record->finished = true;
    }
    record->cv.notify_all();
  });
  if (!posted) {
    writeLog("runOnThreadAndWait: no such thread, the closure is dropped");
    return false;
  }
  std::unique_lock lock(record->mu);
  bool done = Clock::shared().waitFor(record->cv, lock, timeout, [&] { return record->finished; });
  // This stops only a closure that has not begun. One already running goes on to its end although
  // the caller gets false, so it must not refer to the caller's locals.
  if (!done) record->abandoned = true;
  return done;
}

}  // namespace korimo

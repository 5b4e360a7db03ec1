// The queues, operation queues, notification centre and monitor that the
// rest of the program runs on.
#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "foundation/Error.h"
#include "foundation/MainQueue.h"
#include "foundation/Monitor.h"
#include "foundation/NotificationCenter.h"
#include "foundation/OperationQueue.h"
#include "foundation/PooledQueue.h"
#include "support/FrozenClock.h"

namespace korimo {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::settle;

// A gate that operations wait on until the test opens it (bounded).
struct Gate {
  // Guards open, which is written by the test thread and read by the workers.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock<std::mutex> l(mu);
    // The predicate covers both a release that came before the wait and a spurious wake-up. After
    // 10 s the worker goes on anyway, so a failed test ends instead of hanging.
    cv.wait_for(l, 10s, [&] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    // Several workers may wait on one gate, so all are woken. The gate stays open, and later
    // callers pass straight through.
    cv.notify_all();
  }
};

TEST(ErrorsTest, PosixAndCancelErrors) {
  Error e = posixError(ENOENT);
  EXPECT_EQ(e.domain, "NSPOSIXErrorDomain");
  EXPECT_EQ(e.code, ENOENT);
  EXPECT_TRUE(e.userInfo.empty());
  // Compares addresses: each call must return a reference to the same object.
  EXPECT_EQ(&canceledByUserError(), &canceledByUserError());
  EXPECT_EQ(canceledByUserError().domain, "Canceled by user");
  EXPECT_EQ(canceledByUserError().code, -1);
  EXPECT_TRUE(Error({"Canceled by user", -1, {}}) == canceledByUserError());
}

TEST(MonitorTest, NestedEntryAndFailingBodyLeaveTheMonitorFree) {
  Monitor m{lockRank::leaf, "a test monitor"};
  // The inner call enters a monitor its own thread already holds, so a lock that is not recursive
  // would block here.
  int depth = synchronizedOn(m, [&] { return synchronizedOn(m, [] { return 2; }); });
  EXPECT_EQ(depth, 2);

  Status s = synchronizedOnThrowing(m, [] { return Status(posixError(EIO)); });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code, EIO);
  std::atomic<bool> entered{false};
  // The probe needs another thread, because this one could re-enter the monitor even if an earlier
  // call had left it locked.
  std::thread other([&] { entered = m.try_lock_for(1s); if (entered) m.unlock(); });
  other.join();
  EXPECT_TRUE(entered);

  // The exception must reach the caller and still release the monitor on its way out.
  EXPECT_THROW(synchronizedOn(m, []() -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  std::thread again([&] { entered = m.try_lock_for(1s); if (entered) m.unlock(); });
  again.join();
  EXPECT_TRUE(entered);
}

TEST(QueueTest, SerialQueueRunsOneAtATimeInOrder) {
  auto q = SerialQueue::make("serial");
  // A plain vector is enough: the queue runs one closure at a time, and the test reads it only
  // after the sync below.
  std::vector<int> order;
  std::atomic<int> inside{0}, maxInside{0};
  for (int i = 0; i < 200; ++i) {
    q->async([&, i] {
      int now = ++inside;
      maxInside = std::max(maxInside.load(), now);
      order.push_back(i);
      --inside;
    });
  }
  // The empty closure queues behind the 200 others, so its return means that they have all run.
  ASSERT_TRUE(q->sync([] {}, 10s));
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(maxInside.load(), 1);
}

TEST(QueueTest, ConcurrentQueueHonoursItsWidth) {
  auto q = ConcurrentQueue::make("concurrent", 3);
  Gate gate;
  std::atomic<int> inside{0}, maxInside{0}, done{0};
  for (int i = 0; i < 9; ++i) {
    q->async([&] {
      int now = ++inside;
      int prev = maxInside.load();
      // A failed exchange reloads prev, so the loop ends once this thread has stored its value or
      // another has stored one at least as large.
      while (now > prev && !maxInside.compare_exchange_weak(prev, now)) {}
      gate.wait();
      --inside;
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return inside.load() == 3; }));
  // With three closures held at the gate, this pause gives a fourth the chance to start if the
  // width were not kept.
  settle();
  EXPECT_EQ(inside.load(), 3);
  gate.release();
  ASSERT_TRUE(eventually([&] { return done.load() == 9; }));
  EXPECT_EQ(maxInside.load(), 3);
}

TEST(QueueTest, SyncHasADeadlineAndRunsInlineOnItsOwnQueue) {
  test::FrozenClock frozen;
  // Set after FrozenClock is in place, so the clock runs at its normal rate for the time limits
  // below.
  Clock::shared().setScale(1.0);
  auto q = SerialQueue::make("sync");
  Gate gate;
  q->async([&] { gate.wait(); });
  EXPECT_FALSE(q->sync([] {}, 50ms));  // the queue is busy: the wait ends
  gate.release();
  std::atomic<bool> inner{false};
  // The inner sync is called from the queue's own closure. Queued normally, it would wait for the
  // closure that is waiting for it, so it has to run inline.
  EXPECT_TRUE(q->sync([&] { EXPECT_TRUE(q->sync([&] { inner = true; }, 1s)); }, 5s));
  EXPECT_TRUE(inner);
}

TEST(QueueTest, AsyncAfterWaitsForTheProcessClock) {
  test::FrozenClock clock;
  auto q = SerialQueue::make("after");
  std::atomic<bool> ran{false};
  q->asyncAfter(5s, [&] { ran = true; });
  // Real time passes here while the process clock stands still, so a delay counted in real time
  // would start to show.
  settle();
  EXPECT_FALSE(ran);
  clock.advance(5s);
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(QueueTest, AQueueReleasedFromItsOwnThreadDoesNotHang) {
  auto q = SerialQueue::make("self release");
  std::atomic<bool> finished{false};
  std::weak_ptr<SerialQueue> weak = q;
  // The closure owns a copy of the pointer and is mutable so that it can drop it. Whichever of the
  // two resets comes last destroys the queue.
  q->async([q, &finished]() mutable {
    q.reset();  // may drop the last reference on the queue's own thread
    finished = true;
  });
  q.reset();
  // The expired weak pointer shows that the queue itself is gone, not only that its closure ran.
  EXPECT_TRUE(eventually([&] { return finished.load() && weak.expired(); }));
}

TEST(OperationQueueTest, WidthOrderAndSnapshot) {
  auto q = OperationQueue::make("Upload queue", 2);
  EXPECT_EQ(q->name(), "Upload queue");
  Gate gate;
  std::vector<std::shared_ptr<Operation>> ops;
  std::mutex startedMu;
  std::vector<int> started;
  for (int i = 0; i < 5; ++i) {
    auto op = baseOperation::make([&, i] {
      { std::lock_guard<std::mutex> g(startedMu); started.push_back(i); }
      gate.wait();
    });
    op->name = "op" + std::to_string(i);
    ops.push_back(op);
    q->addOperation(op);
  }
  ASSERT_TRUE(eventually([&] { std::lock_guard<std::mutex> g(startedMu); return started.size() == 2; }));
  settle();
  // Running operations still count: two at the gate and three waiting make five.
  EXPECT_EQ(q->operationCount(), 5u);
  auto snapshot = q->operations();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(snapshot[i], ops[i]);
  EXPECT_EQ(q->indexOfOperation(ops[3].get()), 3);
  EXPECT_TRUE(ops[0]->isExecuting());
  EXPECT_FALSE(ops[2]->isExecuting());
  {
    // Two threads start the first two; which of them records first is theirs to race.
    std::lock_guard<std::mutex> g(startedMu);
    auto firstTwo = started;
    std::sort(firstTwo.begin(), firstTwo.end());
    EXPECT_EQ(firstTwo, (std::vector<int>{0, 1}));
  }
  // Two operations are still held at the gate, so this wait can only end by its time limit.
  EXPECT_FALSE(q->waitUntilAllOperationsAreFinished(30ms));
  gate.release();
  EXPECT_TRUE(q->waitUntilAllOperationsAreFinished(10s));
  EXPECT_EQ(q->operationCount(), 0u);
  EXPECT_EQ(q->indexOfOperation(ops[3].get()), -1);
  for (auto& op : ops) EXPECT_TRUE(op->isFinished());
  std::lock_guard<std::mutex> g(startedMu);
  EXPECT_EQ(started.size(), 5u);
}

TEST(OperationQueueTest, CancelledOperationNeverRunsAndReleasesItsClosure) {
  auto q = OperationQueue::make("Delta queue", 1);
  Gate gate;
  // Takes the queue's single slot, so the operation added next cannot start before it is
  // cancelled.
  q->addOperation([&] { gate.wait(); });
  auto captured = std::make_shared<int>(7);
  std::weak_ptr<int> weakCapture = captured;
  std::atomic<bool> ran{false};
  auto op = baseOperation::make([captured, &ran] { ran = true; });
  // From here the operation's closure is the only owner of the integer.
  captured.reset();
  q->addOperation(op);
  op->cancel();
  gate.release();
  // A cancelled operation still has to reach the finished state, or whoever waits for it would be
  // stuck until the limit.
  ASSERT_TRUE(op->waitUntilFinished(10s));
  EXPECT_FALSE(ran);
  // The operation is still alive through op, so the integer can only be gone because the closure
  // was dropped.
  EXPECT_TRUE(weakCapture.expired());

  // A closure that ran is released too.
  auto kept = std::make_shared<int>(1);
  std::weak_ptr<int> weakKept = kept;
  auto second = q->addOperation([kept] {});
  kept.reset();
  ASSERT_TRUE(second->waitUntilFinished(10s));
  EXPECT_TRUE(weakKept.expired());
}

TEST(OperationQueueTest, DestroyingTheQueueCancelsWhatHasNotStarted) {
  std::atomic<int> ran{0};
  Gate gate;
  {
    auto q = OperationQueue::make("short lived", 1);
    q->addOperation([&] { gate.wait(); ++ran; });
    for (int i = 0; i < 3; ++i) q->addOperation([&] { ++ran; });
    // The first operation must be running before the queue goes. Otherwise it could be cancelled
    // with the rest and the count would be 0, not 1.
    ASSERT_TRUE(eventually([&] { return q->operations().front()->isExecuting(); }));
    // Opens the gate from a second thread after a pause, so the queue's destruction can begin
    // while the first operation is still held.
    std::thread opener([&] { settle(); gate.release(); });
    q.reset();
    opener.join();
  }
  EXPECT_EQ(ran.load(), 1);
}

TEST(NotificationCenterTest, DeliversByNameOnThePosterOrTheObserversQueue) {
  NotificationCenter center;
  // Needs no lock, since observers added with a null queue run on the posting thread, here the
  // test's own.
  std::vector<std::string> seen;
  std::thread::id poster = std::this_thread::get_id(), onQueue;
  auto q = SerialQueue::make("observer");
  std::atomic<int> queued{0};
  auto a = center.addObserver("UploadsDidChangeNotification", nullptr,
                              [&](const Notification& n) { seen.push_back(n.name); });
  // An empty name subscribes to every notification, whatever it is called.
  center.addObserver("", nullptr, [&](const Notification& n) { seen.push_back("any:" + n.name); });
  center.addObserver("AttachedPluginsDidChange", q, [&](const Notification&) {
    onQueue = std::this_thread::get_id();
    ++queued;
  });
  center.post("UploadsDidChangeNotification");
  center.post("AttachedPluginsDidChange");
  // Read straight after the posts, so direct delivery must be complete when post returns. For one
  // name, observers run in the order they were added.
  EXPECT_EQ(seen, (std::vector<std::string>{"UploadsDidChangeNotification",
                                            "any:UploadsDidChangeNotification",
                                            "any:AttachedPluginsDidChange"}));
  ASSERT_TRUE(eventually([&] { return queued.load() == 1; }));
  // onQueue is not atomic, but it is written before queued is raised and read only after that rise
  // has been seen.
  EXPECT_NE(onQueue, poster);
  center.removeObserver(a);
  seen.clear();
  center.post("UploadsDidChangeNotification");
  EXPECT_EQ(seen, (std::vector<std::string>{"any:UploadsDidChangeNotification"}));
}

TEST(MainQueueTest, FallbackThreadAndInstalledExecutor) {
  std::atomic<bool> onMain{false};
  ASSERT_TRUE(mainQueue()->sync([&] { onMain = isMainThread(); }, 10s));
  EXPECT_TRUE(onMain);
  // With no executor installed, main-queue closures run on a thread of their own, so the test's
  // thread is not the main one.
  EXPECT_FALSE(isMainThread());

  // An event loop takes over: closures go to it.
  auto loop = SerialQueue::make("event loop");
  // The two functions belong together: the first hands closures to the loop, the second answers
  // whether the caller is on it, which isMainThread then reports.
  setMainQueueExecutor([loop](Task t) { loop->async(std::move(t)); },
                       [loop] { return loop->isCurrent(); });
  std::atomic<bool> ranOnLoop{false};
  ASSERT_TRUE(mainQueue()->sync([&] { ranOnLoop = loop->isCurrent() && isMainThread(); }, 10s));
  EXPECT_TRUE(ranOnLoop);
  // The executor is global state. Left in place, it would send the main-queue work of later tests
  // to this loop.
  setMainQueueExecutor(nullptr, nullptr);
}

}  // namespace
}  // namespace korimo

/*
 * Holds one atomic flag and six queues shared by the whole process, each in a static local inside
 * its accessor. The first call makes the object, even when several threads arrive together, and
 * later calls to a queue accessor return a shared pointer to the same queue.
 */
#include "engine/EngineGlobals.h"

namespace korimo {

namespace {

// False until setOsxfuseUsable() is called, so an earlier reader is told that FUSE is not usable.
std::atomic<bool>& usableFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

bool osxfuseUsable() { return usableFlag().load(); }

void setOsxfuseUsable(bool usable) { usableFlag().store(usable); }

// The queues below are made on first use and never destroyed: work may still
// be queued on them while the process exits.

std::shared_ptr<OperationQueue> unmountQueue() {
  // The shared pointer itself is on the heap, so its reference is not released at exit.
  static auto* queue = new std::shared_ptr<OperationQueue>(OperationQueue::make("Unmount queue", 5));
  return *queue;
}

std::shared_ptr<SerialQueue> removeUploadQueue() {
  static auto* queue = new std::shared_ptr<SerialQueue>(SerialQueue::make("removeUpload queue"));
  return *queue;
}

std::shared_ptr<ConcurrentQueue> internalMoveQueue() {
  static auto* queue = new std::shared_ptr<ConcurrentQueue>(
      ConcurrentQueue::make("internalMoveItemAtPath queue", 64));
  return *queue;
}

std::shared_ptr<SerialQueue> deltaTimerQueue() {
  static auto* queue = new std::shared_ptr<SerialQueue>(SerialQueue::make("DeltaTimerQueue"));
  return *queue;
}

std::shared_ptr<SerialQueue> uploadSchedulerQueue() {
  static auto* queue = new std::shared_ptr<SerialQueue>(SerialQueue::make("UploadSchedullerQueue"));
  return *queue;
}

std::shared_ptr<ConcurrentQueue> forcedUnmountQueue() {
  static auto* queue = new std::shared_ptr<ConcurrentQueue>(
      ConcurrentQueue::make("Forced unmount queue", 8));
  return *queue;
}

}  // namespace korimo

#include "foundation/RankedMutex.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

// Under a sanitizer its own stack printer names the functions.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace korimo {

namespace {

std::atomic<LockOrderHandler> installedHandler{nullptr};

void reportAndAbort(const LockOrderViolation& v) {
  if (v.again) {
    std::fprintf(stderr, "lock order violation: \"%s\" (rank %d) taken again by the thread that holds it\n",
                 v.takenName, v.takenRank);
  } else {
    std::fprintf(stderr,
                 "lock order violation: \"%s\" (rank %d) taken while \"%s\" (rank %d) is held; "
                 "a lock may only be taken under locks of a lower rank (docs/locking.md)\n",
                 v.takenName, v.takenRank, v.heldName, v.heldRank);
  }
  if (__sanitizer_print_stack_trace) {
    __sanitizer_print_stack_trace();
  } else {
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
  }
  std::fflush(stderr);
  std::abort();
}

void report(const LockOrderViolation& v) {
  LockOrderHandler handler = installedHandler.load(std::memory_order_acquire);
  if (handler) {
    handler(v);
  } else {
    reportAndAbort(v);
  }
}

// The locks this thread holds, in no particular order (a violation is a
// comparison with the highest rank held). Plain data, so the thread-local
// needs no constructor or guard; a thread holds a handful at most.
struct Held {
  const void* lock;
  const char* name;
  int rank;
  int depth;  // holds of a recursive lock
};
constexpr int maxHeld = 48;
thread_local Held held[maxHeld];
thread_local int heldCount = 0;

}  // namespace

LockOrderHandler setLockOrderHandler(LockOrderHandler handler) {
  return installedHandler.exchange(handler, std::memory_order_acq_rel);
}

namespace lockorder {

void willTake(const void* lock, int rank, const char* name, bool recursive) {
  int highest = -1;
  for (int i = 0; i < heldCount; ++i) {
    if (held[i].lock == lock) {
      if (recursive) return;  // re-entry never waits
      report({name, rank, name, rank, true});
      return;
    }
    if (held[i].rank >= rank && (highest < 0 || held[i].rank > held[highest].rank)) highest = i;
  }
  if (highest >= 0) report({held[highest].name, held[highest].rank, name, rank, false});
}

void taken(const void* lock, int rank, const char* name) {
  for (int i = 0; i < heldCount; ++i) {
    if (held[i].lock == lock) {
      ++held[i].depth;
      return;
    }
  }
  // More locks at once than any path of the program holds: the ones past
  // the list go unchecked rather than stop the program.
  if (heldCount == maxHeld) return;
  held[heldCount++] = Held{lock, name, rank, 1};
}

void released(const void* lock) {
  for (int i = heldCount - 1; i >= 0; --i) {
    if (held[i].lock != lock) continue;
    if (--held[i].depth == 0) held[i] = held[--heldCount];
    return;
  }
}

}  // namespace lockorder

}  // namespace korimo

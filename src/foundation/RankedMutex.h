// Mutexes that carry their place in the one lock order (docs/locking.md):
// each lock has a rank, the `#` column of the table, and a name. Where the
// rank check is built in (KORIMO_LOCK_RANKS: debug and test builds), every
// acquisition checks that the thread holds no lock of the same or a higher
// rank; the same recursive lock may be taken again by the thread that holds
// it. A violation is reported with both locks' names and ranks and stops the
// program, so a test that takes locks against the table fails on the spot
// and not only when an unlucky interleaving deadlocks.
//
// The wrappers keep the standard lock()/unlock()/try_lock() interface:
// std::lock_guard, std::unique_lock and std::condition_variable_any work
// with them as with the standard mutexes (a condition wait gives the lock up
// and takes it again through unlock()/lock(), so the held list stays true).
// Without the check they are the standard mutexes and nothing more.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "foundation/LockRanks.h"

#ifndef KORIMO_LOCK_RANKS
#error "KORIMO_LOCK_RANKS must be defined (0 or 1) for every file of the program (see CMakeLists.txt)"
#endif

namespace korimo {

// A lock taken against the order: `taken` while `held` is held, or a
// non-recursive lock taken again by the thread that holds it (`again`).
struct LockOrderViolation {
  const char* heldName;
  int heldRank;
  const char* takenName;
  int takenRank;
  bool again;
};

// Called on a violation. The default writes the report to stderr and
// aborts; a test of the check installs its own. Answers the handler it
// replaces (nullptr: the default).
using LockOrderHandler = void (*)(const LockOrderViolation&);
LockOrderHandler setLockOrderHandler(LockOrderHandler handler);

// Whether this build checks the order.
inline constexpr bool lockRanksChecked = KORIMO_LOCK_RANKS != 0;

namespace lockorder {
// The checks behind the wrappers; `lock` identifies the lock.
void willTake(const void* lock, int rank, const char* name, bool recursive);
void taken(const void* lock, int rank, const char* name);
void released(const void* lock);
}  // namespace lockorder

template <class M, bool Recursive>
class BasicRankedMutex {
 public:
#if KORIMO_LOCK_RANKS
  constexpr BasicRankedMutex(int rank, const char* name) noexcept : rank_(rank), name_(name) {}
#else
  constexpr BasicRankedMutex(int, const char*) noexcept {}
#endif
  BasicRankedMutex(const BasicRankedMutex&) = delete;
  BasicRankedMutex& operator=(const BasicRankedMutex&) = delete;

#if KORIMO_LOCK_RANKS
  void lock() {
    lockorder::willTake(this, rank_, name_, Recursive);
    m_.lock();
    lockorder::taken(this, rank_, name_);
  }
  bool try_lock() {
    lockorder::willTake(this, rank_, name_, Recursive);
    if (!m_.try_lock()) return false;
    lockorder::taken(this, rank_, name_);
    return true;
  }
  void unlock() {
    lockorder::released(this);
    m_.unlock();
  }
  int rank() const { return rank_; }
  const char* name() const { return name_; }
#else
  void lock() { m_.lock(); }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }
#endif

 protected:
  M m_;
#if KORIMO_LOCK_RANKS
  int rank_;
  const char* name_;
#endif
};

using RankedMutex = BasicRankedMutex<std::mutex, false>;
using RankedRecursiveMutex = BasicRankedMutex<std::recursive_mutex, true>;

// A readers-writer lock: a shared hold counts as a hold of the lock.
class RankedSharedMutex : public BasicRankedMutex<std::shared_mutex, false> {
 public:
  using BasicRankedMutex::BasicRankedMutex;
#if KORIMO_LOCK_RANKS
  void lock_shared() {
    lockorder::willTake(this, rank_, name_, false);
    m_.lock_shared();
    lockorder::taken(this, rank_, name_);
  }
  bool try_lock_shared() {
    lockorder::willTake(this, rank_, name_, false);
    if (!m_.try_lock_shared()) return false;
    lockorder::taken(this, rank_, name_);
    return true;
  }
  void unlock_shared() {
    lockorder::released(this);
    m_.unlock_shared();
  }
#else
  void lock_shared() { m_.lock_shared(); }
  bool try_lock_shared() { return m_.try_lock_shared(); }
  void unlock_shared() { m_.unlock_shared(); }
#endif
};

}  // namespace korimo

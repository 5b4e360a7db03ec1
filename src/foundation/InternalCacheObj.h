// internalCacheObj: a cache entry with an expiry time. The engine keeps
// entries in its own tables and decides when to drop or refresh them; an
// entry never removes itself.
//
// Lifetime of a subclass: override lifetime() and nothing else. A fresh
// entry expires lifetime() seconds after its construction, where lifetime()
// is the one of the entry's actual class. (C++ does not dispatch virtual
// calls from a base constructor, so the constructor only records the
// construction time; the expiry is worked out from it with the subclass's
// lifetime() on first use. lifetime() must answer the same value for the
// whole life of an object.) Do not ask for the expiry from inside a
// constructor.
//
// Lock: the entry itself (a recursive Monitor). It guards createdAt_ and
// expireDate_, and subclasses guard their own fields with it too. Every
// public method takes it; callers may also take it (synchronizedOn(*entry,
// ...)) to make several calls atomic. No method takes any other lock while
// holding it.
#pragma once

#include <optional>

#include "foundation/Clock.h"
#include "foundation/Monitor.h"

namespace korimo {

class internalCacheObj : public Monitor {
 public:
  // Expires lifetime() seconds from now (see the file comment).
  internalCacheObj();
  ~internalCacheObj() override;

  // Seconds a fresh or refreshed entry stays valid: 30. Constant per class.
  // Thread-safe, takes no lock.
  virtual double lifetime() const;

  // True once the expiry moment has come (expiry minus now <= 0).
  virtual bool isExpired();

  // Makes the entry expired from this moment on.
  virtual void expire();

  // Restarts the lifetime: expiry = now + lifetime().
  virtual void refresh();

  // The moment the entry expires (or expired).
  Time expireDate();

 protected:
  // The expiry moment; the monitor must be held.
  Time _currentExpireDate() const;

  // Now + seconds, with an absurd (negative, non-finite, or beyond a
  // century) lifetime clamped so the arithmetic cannot overflow.
  static Time _datePlusSeconds(Time from, double seconds);

 private:
  // guarded by *this
  Time createdAt_;
  std::optional<Time> expireDate_;  // absent until expire() or refresh()
};

}  // namespace korimo

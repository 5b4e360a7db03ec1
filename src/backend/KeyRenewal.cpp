// Renewing the service keys: the expiry check before S3 work, the renewal of
// keys the service refused, the class set-up's login, and the pace of
// re-logins after failed ones. A failed re-login is tried again by a later
// request once the shortest pause after it is over (a refused password
// included: the stored login stays), and on its own at the end of the
// growing pause while uploads wait, so a volume recovers by itself when the
// service answers again; requests in the pause that need new keys fail at
// once (notLoggedInError), and each
// failed attempt writes one log line. Every login that brings usable keys
// wakes the uploads that wait for one.
//
// Locks: `turn` lets one re-login run at a time and is held across its
// exchange (never availableBucketsLock, which is taken only for short reads
// and writes of the record). It is taken with a deadline, first of all locks
// (lock order: docs/locking.md); resetBucketConnections and the shell's hook
// run after it was left. `stateLock` guards the refused key and the last
// failure and is a leaf.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "engine/ConnectionRegistry.h"
#include "engine/uploads/UploadJob.h"
#include "foundation/NotLoggedIn.h"
#include "foundation/PooledQueue.h"
#include "foundation/CallDeadline.h"
#include "foundation/Log.h"
#include "foundation/RankedMutex.h"

namespace korimo {

namespace {

// Longest wait for another thread's re-login: its exchange and its
// secret-store write each have their own deadline; this is their sum with
// some slack.
constexpr auto waitForOtherLogin = std::chrono::seconds(40);

struct Renewal {
  RankedMutex turn{lockRank::reloginTurn, "the re-login turn"};
  ReloginBackoff backoff;
  RankedMutex stateLock{lockRank::relogin, "KeyRenewal stateLock"};
  // protects the following
  std::string refusedKey;   // a key the service refused that no login replaced yet
  std::string lastFailure;  // why the last re-login failed
  std::optional<Error> storedLoginFailure;  // why the set-up's login failed, until the login window takes it
};

Renewal& renewal() {
  static auto* r = new Renewal;
  return *r;
}

// Takes `lock` within `span` (real time), trying every millisecond: a plain
// mutex taken this way is one the race checker follows, which a timed
// mutex's clock-based wait is not.
bool lockWithin(std::unique_lock<RankedMutex>& lock, std::chrono::nanoseconds span) {
  const auto deadline = std::chrono::steady_clock::now() + span;
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct KeyState {
  std::string key;
  bool present = false;   // access key and secret
  bool expiring = false;  // no expiry, or less than 60 s ahead
  bool past = false;      // no expiry, or passed
};

KeyState currentKeys() {
  return synchronizedOn(availableBucketsLock(), [] {
    const KorimoCredentials& c = sharedCredentials();
    KeyState s;
    s.key = c.AccessKeyId.value_or("");
    s.present = !s.key.empty() && !c.SecretAccessKey.value_or("").empty();
    s.expiring = c.isExpired();
    s.past = !c.Expires || *c.Expires <= Clock::shared().now();
    return s;
  });
}

bool isRefused(const std::string& key) {
  Renewal& r = renewal();
  std::lock_guard hold(r.stateLock);
  return !key.empty() && key == r.refusedKey;
}

// Keys a request may still be sent with, even when due for renewal.
bool usable(const KeyState& keys) { return keys.present && !keys.past && !isRefused(keys.key); }

void forgetFailures() {
  Renewal& r = renewal();
  r.backoff.succeeded();
  std::lock_guard hold(r.stateLock);
  r.refusedKey.clear();
  r.lastFailure.clear();
}

std::string secondsText(std::chrono::nanoseconds span) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(span).count());
  return text;
}

// What a request that needs new keys answers while the re-login pauses.
Error pausedError(std::chrono::nanoseconds left) {
  Renewal& r = renewal();
  std::string why;
  {
    std::lock_guard hold(r.stateLock);
    why = r.lastFailure;
  }
  return notLoggedInError("Not logged in to the service: logging in again failed (" + why +
                          "); the next attempt is in " + secondsText(left));
}

// Set on the thread of a retry nobody asked for (retryAfterPause).
thread_local bool unaskedRetry = false;

// Once the pause after a failed re-login is over, it is tried again without
// a request asking for it, as long as uploads wait (a connection is in the
// known list); otherwise the next request tries it.
void retryAfterPause(std::chrono::milliseconds pause) {
  static const std::shared_ptr<SerialQueue> queue = SerialQueue::make("re-login queue");
  queue->asyncAfter(pause, [] {
    if (renewal().backoff.failuresInARow() == 0) return;  // a login succeeded meanwhile
    if (copyConnectionList(true).empty()) return;
    unaskedRetry = true;
    (void)korimoConnectionClass().ensureUsableKeys();
    unaskedRetry = false;
  });
}

void tellShellLoggedInAgain() {
  if (auto hook = korimoShellHooks().loggedInAgain) hook();
}

// Until when the next attempt must wait for this caller: a request brings
// it forward (ReloginBackoff.h); the retries nobody asked for keep the
// growing pause.
std::optional<Time> attemptWaitsUntil(const Renewal& r, Time now) {
  return unaskedRetry ? r.backoff.waitingUntil(now) : r.backoff.requestWaitingUntil(now);
}

// One renewal: because the keys expire (refusedKey none) or because the
// service refused `refusedKey`.
Status renew(const std::optional<std::string>& refusedKey) {
  Renewal& r = renewal();
  std::unique_lock turn(r.turn, std::defer_lock);
  // Inside a call, no longer than the time left in it.
  std::chrono::nanoseconds otherLoginWait = waitForOtherLogin;
  if (auto left = realTimeLeftInCall()) otherLoginWait = std::min(otherLoginWait, *left);
  if (!lockWithin(turn, otherLoginWait)) {
    if (otherLoginWait < waitForOtherLogin) {
      return callDeadlineError("The call's time limit passed while another login with the service ran");
    }
    return makeError(posixErrorDomain, ETIMEDOUT, "Another login with the service has not ended in time");
  }
  KeyState keys = currentKeys();
  if (refusedKey) {
    if (keys.present && keys.key != *refusedKey) {
      // Renewed by another thread meanwhile: adapters with the refused key
      // go all the same.
      turn.unlock();
      korimoConnectionClass().resetBucketConnections();
      return {};
    }
    std::lock_guard hold(r.stateLock);
    r.refusedKey = *refusedKey;
  }
  if (!keys.expiring && usable(keys)) return {};
  // Logged out, or the start's login was refused (which clears the
  // password): nothing to try until the user logs in again.
  const bool canLogIn = synchronizedOn(availableBucketsLock(), [] {
    const KorimoCredentials& c = sharedCredentials();
    return !c.Email.value_or("").empty() && !c.Password.value_or("").empty();
  });
  if (!canLogIn) return usable(keys) ? Status() : Status(notLoggedInError("Not logged in: the keys ran out"));

  const Time now = Clock::shared().now();
  if (auto until = attemptWaitsUntil(r, now)) {
    if (usable(keys)) return {};
    return pausedError(std::chrono::duration_cast<std::chrono::nanoseconds>(*until - now));
  }

  // A refusal keeps the stored login: once the pause is over, whatever asks
  // for keys next tries it again.
  Status result = sharedCredentials().loginAgain(KorimoCredentials::Refusal::keepRecord);
  if (result.ok()) {
    const bool afterFailures = r.backoff.failuresInARow() > 0;
    forgetFailures();
    turn.unlock();
    if (afterFailures) writeLog("Logged in to the service again");
    korimoConnectionClass().resetBucketConnections();
    wakeUploadsWaitingForLogin();
    if (afterFailures) tellShellLoggedInAgain();
    return {};
  }
  keys = currentKeys();
  // A logout or a login through a window replaced the record while this one
  // ran: its answer no longer counts, and nothing is to be tried again.
  if (result.error().isCancel()) {
    return usable(keys) ? Status() : Status(notLoggedInError("Logged out while logging in again"));
  }

  // Cut by the call's deadline, the login said nothing of the service nor
  // of the account: no failure for the pause between attempts.
  if (isCallDeadlineError(result.error()) || callDeadlinePassed()) {
    turn.unlock();
    if (usable(keys)) return {};
    return result;
  }
  const std::string why = result.error().localizedDescription();
  const auto pause = r.backoff.failed(now);
  {
    std::lock_guard hold(r.stateLock);
    r.lastFailure = why;
  }
  turn.unlock();
  writeLog("Logging in to the service again failed (" + why + "); the next attempt is in " + secondsText(pause) +
           ", and requests that need new keys fail until then");
  retryAfterPause(pause);
  if (usable(keys)) return {};
  return pausedError(pause);
}

}  // namespace

Status KorimoConnectionClass::ensureUsableKeys() const {
  const KeyState keys = currentKeys();
  if (!keys.expiring && usable(keys)) return {};
  return renew(std::nullopt);
}

void KorimoConnectionClass::reloginIfExpired() const { (void)ensureUsableKeys(); }

Status KorimoConnectionClass::renewRefusedKey(const std::string& refusedKey) const { return renew(refusedKey); }

bool KorimoConnectionClass::forceRelogin(const std::string& refusedKey) const {
  return renewRefusedKey(refusedKey).ok();
}

bool KorimoConnectionClass::loginWithStoredCredentials() const {
  Renewal& r = renewal();
  std::unique_lock turn(r.turn, std::defer_lock);
  if (!lockWithin(turn, waitForOtherLogin)) return false;
  const bool stored = synchronizedOn(availableBucketsLock(), [] {
    const KorimoCredentials& c = sharedCredentials();
    return !c.Email.value_or("").empty() && !c.Password.value_or("").empty();
  });
  Status result = sharedCredentials().loginAgain();
  if (result.ok()) {
    forgetFailures();
    turn.unlock();
    wakeUploadsWaitingForLogin();
  } else {
    writeLog("Logging in with the stored account failed: " + result.error().localizedDescription());
    // A start with no stored account has nothing to say.
    if (stored && !result.error().isCancel()) {
      std::lock_guard hold(r.stateLock);
      r.storedLoginFailure = result.error();
    }
  }
  return result.ok();
}

std::optional<Error> KorimoConnectionClass::takeStoredLoginFailure() const {
  Renewal& r = renewal();
  std::lock_guard hold(r.stateLock);
  std::optional<Error> failure = std::move(r.storedLoginFailure);
  r.storedLoginFailure.reset();
  return failure;
}

void KorimoConnectionClass::keysReplacedByLogin() const {
  forgetFailures();
  resetBucketConnections();
  wakeUploadsWaitingForLogin();
  tellShellLoggedInAgain();
}

void KorimoConnectionClass::setReloginBackoffSteps(ReloginBackoff::Steps steps) { renewal().backoff.setSteps(steps); }

void KorimoConnectionClass::resetReloginBackoff() { forgetFailures(); }

}  // namespace korimo

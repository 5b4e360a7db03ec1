/*
 * Folds a stream of success and failure reports into one flag and passes on only its flips, so ten
 * failures in a row cause one listener call.
 */
#include "platform/http/ServiceLink.h"

#include <mutex>

#include "foundation/RankedMutex.h"

namespace korimo::platform {

namespace {

struct LinkState {
  RankedMutex mu{lockRank::leaf, "ServiceLink watch mu"};
  // protected by mu
  bool reachable = true;
  ServiceLinkListener listener;
};

LinkState& linkState() {
  // Never deleted, so a thread still reporting during process exit finds a live mutex.
  static auto* state = new LinkState();
  return *state;
}

void report(bool reachable, const std::string& why) {
  ServiceLinkListener listener;
  {
    LinkState& s = linkState();
    std::lock_guard hold(s.mu);
    if (s.reachable == reachable) return;
    s.reachable = reachable;
    // Copied here and called after the lock is released, so a listener may itself call
    // serviceReachable() without deadlocking.
    listener = s.listener;
  }
  if (listener) listener(reachable, why);
}

}  // namespace

void noteServiceAnswered() { report(true, {}); }

void noteServiceUnreachable(const std::string& why) { report(false, why); }

bool serviceReachable() {
  LinkState& s = linkState();
  std::lock_guard hold(s.mu);
  return s.reachable;
}

void setServiceLinkListener(ServiceLinkListener listener) {
  LinkState& s = linkState();
  std::lock_guard hold(s.mu);
  s.listener = std::move(listener);
}

void resetServiceLinkForTesting() {
  LinkState& s = linkState();
  std::lock_guard hold(s.mu);
  s.reachable = true;
}

}  // namespace korimo::platform

/*
 * Keeps observers in a table by id and delivers a posted notification to those whose name matches
 * or is empty. Ids grow with each registration, so matching observers are served in that order.
 */
#include "foundation/NotificationCenter.h"

#include <vector>

namespace korimo {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* center = new NotificationCenter();
  return *center;
}

NotificationCenter::ObserverId NotificationCenter::addObserver(
    std::string name, std::shared_ptr<DispatchQueue> queue, Handler handler) {
  std::lock_guard g(mu_);
  ObserverId id = nextId_++;
  observers_.emplace(id, Observer{std::move(name), std::move(queue),
                                  std::make_shared<Handler>(std::move(handler))});
  return id;
}

void NotificationCenter::removeObserver(ObserverId id) {
  std::lock_guard g(mu_);
  observers_.erase(id);
}

void NotificationCenter::post(const Notification& notification) {
  // Each copy shares ownership of its handler, so a removal during delivery can't destroy it.
  std::vector<Observer> targets;
  {
    std::lock_guard g(mu_);
    for (auto& [id, observer] : observers_) {
      if (observer.name.empty() || observer.name == notification.name) targets.push_back(observer);
    }
  }
  for (auto& observer : targets) {
    if (observer.queue) {
      // The closure copies the notification because it may outlive the caller's; `object` is
      // copied as a bare pointer.
      observer.queue->async([handler = observer.handler, notification] { (*handler)(notification); });
    } else {
      (*observer.handler)(notification);
    }
  }
}

}  // namespace korimo

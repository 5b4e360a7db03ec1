// The process's notification centre: named notifications posted by one part
// of the program and observed by others. Delivery is synchronous on the
// posting thread, or asynchronous on the observer's queue when it gave one.
//
// Lock: `mu_` guards the observer table; handlers are called without it, so a
// handler may post, add or remove observers. A handler removed while another
// thread is delivering to it may still run once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/DispatchQueue.h"
#include "foundation/RankedMutex.h"

namespace korimo {

struct Notification {
  std::string name;
  const void* object = nullptr;  // the sender, when it matters to observers
  nlohmann::json userInfo;       // null when there is none
};

class NotificationCenter {
 public:
  using ObserverId = std::uint64_t;
  using Handler = std::function<void(const Notification&)>;

  static NotificationCenter& defaultCenter();

  // Observes notifications named `name` (every notification when empty).
  // With a queue, the handler runs there; otherwise on the posting thread.
  ObserverId addObserver(std::string name, std::shared_ptr<DispatchQueue> queue, Handler handler);
  void removeObserver(ObserverId id);

  void post(const Notification& notification);
  void post(const std::string& name) { post(Notification{name, nullptr, nullptr}); }

 private:
  struct Observer {
    std::string name;
    std::shared_ptr<DispatchQueue> queue;
    std::shared_ptr<Handler> handler;
  };
  RankedMutex mu_{lockRank::queue, "NotificationCenter::mu_"};
  // protects the following
  std::map<ObserverId, Observer> observers_;
  ObserverId nextId_ = 1;
};

}  // namespace korimo

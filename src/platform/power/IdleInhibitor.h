// Keeps the machine from idle sleep while an object of this class lives (an
// upload in progress): the session manager's inhibitor lock
// Inhibit("idle:sleep", "Korimo", why, "block") on the system bus, held as
// the file descriptor it answers and released by closing it.
//
// When there is no system bus, no session manager on it, or no answer
// within the timeout, the object holds nothing (held() is false); the first
// such failure of the process is logged, later ones are not. Nothing here
// ever waits longer than the timeout.
//
// Immutable after construction; safe to make on any thread (each object
// uses a bus connection of its own, closed before the constructor returns).
#pragma once

#include <chrono>
#include <string>

namespace korimo::platform {

class IdleInhibitor {
 public:
  // Connect and call together take at most this long.
  static constexpr std::chrono::milliseconds defaultTimeout{2000};

  // `why` names the holder ("KorimoClient upload").
  explicit IdleInhibitor(std::string why, std::chrono::milliseconds timeout = defaultTimeout);
  ~IdleInhibitor();
  IdleInhibitor(const IdleInhibitor&) = delete;
  IdleInhibitor& operator=(const IdleInhibitor&) = delete;

  // Whether an inhibitor is actually held.
  bool held() const { return fd_ >= 0; }
  const std::string& why() const { return why_; }

 private:
  const std::string why_;
  int fd_ = -1;  // the inhibitor's descriptor, -1 when none is held
};

}  // namespace korimo::platform

// Keeps the machine from idle sleep while an object of this class lives
// (an upload in progress). The session manager's inhibitor needs a system
// bus client, which this build does not carry, so for now the object holds
// nothing: held() answers false and nothing is released at the end. When
// there is no system bus socket at all this is logged once per process.
//
// Immutable after construction; safe to make on any thread.
#pragma once

#include <string>

namespace korimo::platform {

class IdleInhibitor {
 public:
  // `why` names the holder ("KorimoClient upload").
  explicit IdleInhibitor(std::string why);
  ~IdleInhibitor();
  IdleInhibitor(const IdleInhibitor&) = delete;
  IdleInhibitor& operator=(const IdleInhibitor&) = delete;

  // Whether an inhibitor is actually held.
  bool held() const { return held_; }
  const std::string& why() const { return why_; }

  // Where the system bus is looked for.
  static constexpr const char* systemBusSocket = "/run/dbus/system_bus_socket";

 private:
  const std::string why_;
  bool held_ = false;
};

}  // namespace korimo::platform

// A private D-Bus daemon standing in for the system bus, with mock services
// from python3-dbusmock's templates on it ("logind", "networkmanager").
//
// start() launches the daemon on a socket in a temporary folder and points
// DBUS_SYSTEM_BUS_ADDRESS of this process at it; the variable is restored
// and every process started here is killed when the object goes (they also
// die with the test process). Where dbus-daemon or the dbusmock module is
// missing, start()/startTemplate() answer null/false with the reason, for
// GTEST_SKIP().
//
// Used from the test's thread only; nothing here is locked.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/TempDir.h"

typedef struct sd_bus sd_bus;

namespace korimo::test {

class DbusMock {
 public:
  static std::unique_ptr<DbusMock> start(std::string* whyNot);
  ~DbusMock();
  DbusMock(const DbusMock&) = delete;
  DbusMock& operator=(const DbusMock&) = delete;

  // Runs `python3 -m dbusmock --system --template <name>` (with the JSON
  // parameters, when given) and waits until it owns `busName`.
  bool startTemplate(const std::string& name, const std::string& busName, std::string* whyNot,
                     const std::string& parametersJson = {});

  // Stops the daemon or the template processes (SIGSTOP): a bus or a
  // service that never answers.
  void freezeBus();
  void freezeServices();

  const std::string& address() const { return address_; }

  // Runs `body` on a connection of its own to the private bus and answers
  // its result (negative errno on failure, as sd-bus does). Calls made in
  // it should pass a timeout.
  int withBus(const std::function<int(sd_bus* bus)>& body);

 private:
  DbusMock() = default;

  TempDir dir_{"korimo-dbus"};
  pid_t daemon_ = -1;
  std::vector<pid_t> services_;
  std::string address_;
  std::optional<std::string> savedAddress_;
  bool addressSet_ = false;
};

}  // namespace korimo::test

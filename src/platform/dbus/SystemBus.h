// A private connection to the system bus with a deadline on everything done
// through it. The address is DBUS_SYSTEM_BUS_ADDRESS when set, else the
// standard socket. The handshake and every call made with call() end by the
// deadline fixed at connect(), counted on the real monotonic clock (a wait on
// another process, not on the program's own timers).
//
// One connection belongs to one thread at a time: the object is not shared,
// it is made, used and closed by its caller. Nothing here is locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/Error.h"
#include "foundation/Result.h"

typedef struct sd_bus sd_bus;
typedef struct sd_bus_message sd_bus_message;

namespace korimo::platform {

// Errors of this layer carry the bus error name in this domain (code: errno).
inline constexpr const char* busErrorDomain = "org.freedesktop.DBus";

class SystemBus {
 public:
  // Connects and completes the handshake within `timeout`.
  static Result<std::unique_ptr<SystemBus>> connect(std::chrono::milliseconds timeout);
  ~SystemBus();
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  sd_bus* bus() const { return bus_; }

  // Sends `call` (a method call made on bus()) and answers its reply, or
  // the error (ETIMEDOUT once the deadline passed). The caller unrefs the
  // reply.
  Result<sd_bus_message*> call(sd_bus_message* call);

  // Whether an error means that nobody owns the name called (the service is
  // simply not there).
  static bool isServiceMissing(const Error& error);

 private:
  SystemBus(sd_bus* bus, std::chrono::steady_clock::time_point deadline) : bus_(bus), deadline_(deadline) {}
  std::uint64_t remainingMicros() const;

  sd_bus* const bus_;
  const std::chrono::steady_clock::time_point deadline_;
};

}  // namespace korimo::platform

/*
 * Drives an sd-bus connection to the system bus against one absolute deadline. Connecting fixes
 * that deadline and runs the handshake in a loop; each later call may wait only for the time still
 * left. Failures become errors in one domain, and a bus error's name is kept in userInfo, where
 * the check for a missing service looks it up.
 */
#include "platform/dbus/SystemBus.h"

#include <systemd/sd-bus.h>

#include <cerrno>

namespace korimo::platform {

namespace {

// Takes sd-bus's negative return value and stores it positive: -110 becomes code 110.
Error errnoError(int negativeErrno, const std::string& what) {
  return makeError(busErrorDomain, -negativeErrno, what + ": " + posixError(-negativeErrno).localizedDescription());
}

}  // namespace

Result<std::unique_ptr<SystemBus>> SystemBus::connect(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  sd_bus* raw = nullptr;
  // Honours DBUS_SYSTEM_BUS_ADDRESS; the socket is non-blocking, so this
  // returns at once and the handshake runs below.
  int r = sd_bus_open_system(&raw);
  if (r < 0) return errnoError(r, "no system bus");
  // Owned from here on, so each early return below also closes the connection.
  std::unique_ptr<SystemBus> bus(new SystemBus(raw, deadline));
  for (;;) {
    r = sd_bus_is_ready(raw);
    if (r > 0) return bus;
    if (r < 0) return errnoError(r, "system bus connection failed");
    r = sd_bus_process(raw, nullptr);
    if (r < 0) return errnoError(r, "system bus connection failed");
    // Progress was made and more may be queued, so process again before sleeping.
    if (r > 0) continue;
    if (std::chrono::steady_clock::now() >= deadline) return errnoError(-ETIMEDOUT, "system bus did not answer");
    r = sd_bus_wait(raw, bus->remainingMicros());
    // A signal only cuts the wait short; the loop goes round again.
    if (r < 0 && r != -EINTR) return errnoError(r, "system bus connection failed");
  }
}

SystemBus::~SystemBus() {
  // No flush: it would wait without a deadline, and every message sent here
  // was a call whose answer is no longer awaited.
  sd_bus_close_unref(bus_);
}

std::uint64_t SystemBus::remainingMicros() const {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - std::chrono::steady_clock::now());
  // sd-bus reads 0 as "its default timeout": never pass it.
  return left.count() > 0 ? static_cast<std::uint64_t>(left.count()) : 1;
}

Result<sd_bus_message*> SystemBus::call(sd_bus_message* message) {
  // Checked here because remainingMicros() answers 1, not 0, once time is up, and the message
  // would still be sent.
  if (std::chrono::steady_clock::now() >= deadline_) return errnoError(-ETIMEDOUT, "system bus call timed out");
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call(bus_, message, remainingMicros(), &error, &reply);
  if (r < 0) {
    Error e = sd_bus_error_is_set(&error)
                  ? makeError(busErrorDomain, -r, std::string(error.name) + ": " + (error.message ? error.message : ""))
                  : errnoError(r, "system bus call failed");
    // Must precede sd_bus_error_free, which releases the name.
    if (sd_bus_error_is_set(&error)) e.userInfo["name"] = error.name;
    sd_bus_error_free(&error);
    return e;
  }
  sd_bus_error_free(&error);
  return reply;
}

bool SystemBus::isServiceMissing(const Error& error) {
  auto name = error.userInfo.find("name");
  if (name == error.userInfo.end()) return false;
  return name->second == SD_BUS_ERROR_SERVICE_UNKNOWN || name->second == SD_BUS_ERROR_NAME_HAS_NO_OWNER ||
         name->second == "org.freedesktop.systemd1.NoSuchUnit";
}

}  // namespace korimo::platform

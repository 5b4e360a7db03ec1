/*
 * Holds a logind inhibitor lock for the lifetime of an object. The constructor connects to the
 * system bus, calls Inhibit and keeps its own duplicate of the descriptor in the reply; the
 * destructor closes it, which ends the lock. A failure leaves the descriptor at -1 and goes to the
 * log, not to the caller.
 */
#include "platform/power/IdleInhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>

#include "foundation/Log.h"
#include "platform/dbus/SystemBus.h"

namespace korimo::platform {

namespace {

std::atomic<bool> failureLogged{false};

void logFailureOnce(const Error& error) {
  // exchange sets the flag and reads its old value in one step, so of two threads failing together
  // only one logs.
  if (failureLogged.exchange(true)) return;
  writeLog("no idle inhibitor, transfers do not keep the machine awake: " + error.localizedDescription());
}

// Takes the inhibitor; answers its descriptor (owned by the caller).
Result<int> takeInhibitor(const std::string& why, std::chrono::milliseconds timeout) {
  auto connected = SystemBus::connect(timeout);
  if (!connected) return connected.error();
  SystemBus& bus = *connected.value();
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus.bus(), &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                         "org.freedesktop.login1.Manager", "Inhibit");
  // "block" holds sleep off until the descriptor is closed, where logind's "delay" mode would only
  // postpone it briefly.
  if (r >= 0) r = sd_bus_message_append(call, "ssss", "idle:sleep", "Korimo", why.c_str(), "block");
  if (r < 0) {
    sd_bus_message_unref(call);
    return makeError(busErrorDomain, -r, "cannot build the inhibitor request");
  }
  auto answered = bus.call(call);
  sd_bus_message_unref(call);
  if (!answered) return answered.error();
  sd_bus_message* reply = answered.value();
  int received = -1;
  r = sd_bus_message_read(reply, "h", &received);
  // The reply owns `received`: keep a copy of our own past its release.
  const int fd = r >= 0 ? ::fcntl(received, F_DUPFD_CLOEXEC, 3) : -1;
  sd_bus_message_unref(reply);
  if (r < 0) return makeError(busErrorDomain, -r, "unexpected inhibitor answer");
  if (fd < 0) return posixError(errno);
  return fd;
}

}  // namespace

IdleInhibitor::IdleInhibitor(std::string why, std::chrono::milliseconds timeout) : why_(std::move(why)) {
  auto taken = takeInhibitor(why_, timeout);
  if (taken) {
    fd_ = taken.value();
  } else {
    // No exception is thrown: the holder's work goes on without the lock, and held() tells the
    // difference.
    logFailureOnce(taken.error());
  }
}

IdleInhibitor::~IdleInhibitor() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace korimo::platform

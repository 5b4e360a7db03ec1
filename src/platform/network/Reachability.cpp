/*
 * Judges whether a host can be reached from up to three sources. An installed probe answers alone;
 * without one, NetworkManager is asked over the system bus, and where it has no clear answer a
 * datagram connect tests the routes to the host. An unknown from NetworkManager moves the question
 * on, while an unknown at the end counts as reachable. Threads share only the probe, under its
 * mutex, and an atomic flag that limits logging.
 */
#include "platform/network/Reachability.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "foundation/Log.h"
#include "foundation/RankedMutex.h"
#include "platform/dbus/SystemBus.h"

namespace korimo::platform {

namespace {

RankedMutex probeMu{lockRank::leaf, "probeMu"};
ReachabilityProbe installedProbe;  // guarded by probeMu

// NMState values.
constexpr std::uint32_t nmStateAsleep = 10;
constexpr std::uint32_t nmStateDisconnected = 20;
constexpr std::uint32_t nmStateDisconnecting = 30;
constexpr std::uint32_t nmStateConnectedGlobal = 70;
// NMConnectivityState values.
constexpr std::uint32_t nmConnectivityFull = 4;

constexpr const char* nmService = "org.freedesktop.NetworkManager";

// Set by the first logged failure, so that repeated checks do not fill the log.
std::atomic<bool> failureLogged{false};

// One "u" property of the NetworkManager object.
Result<std::uint32_t> readProperty(SystemBus& bus, const char* name) {
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus.bus(), &call, nmService, "/org/freedesktop/NetworkManager",
                                         "org.freedesktop.DBus.Properties", "Get");
  if (r >= 0) r = sd_bus_message_append(call, "ss", nmService, name);
  if (r < 0) {
    // Also right when creating the message failed: the pointer is then null, which sd-bus accepts
    // here.
    sd_bus_message_unref(call);
    return makeError(busErrorDomain, -r, "cannot build the property request");
  }
  auto answered = bus.call(call);
  sd_bus_message_unref(call);
  if (!answered) return answered.error();
  sd_bus_message* reply = answered.value();
  std::uint32_t value = 0;
  // Get wraps the value in a variant, which has to be entered before the number can be read. Both
  // steps answer above 0 on success, 0 when nothing is left to read (reported as EBADMSG) and a
  // negative errno on failure.
  r = sd_bus_message_enter_container(reply, 'v', "u");
  if (r > 0) r = sd_bus_message_read(reply, "u", &value);
  sd_bus_message_unref(reply);
  if (r <= 0) return makeError(busErrorDomain, r < 0 ? -r : EBADMSG, std::string("unexpected value of ") + name);
  return value;
}

}  // namespace

// The offline states win over any connectivity. State 50 with connectivity 4 is reachable, with
// connectivity 2 or none it is unknown.
Reachability reachabilityFromNetworkManager(std::uint32_t state, std::optional<std::uint32_t> connectivity) {
  if (state == nmStateAsleep || state == nmStateDisconnected || state == nmStateDisconnecting) {
    return Reachability::unreachable;
  }
  if (state == nmStateConnectedGlobal || connectivity == nmConnectivityFull) return Reachability::reachable;
  return Reachability::unknown;
}

std::optional<Reachability> networkManagerReachability(std::chrono::milliseconds timeout) {
  auto connected = SystemBus::connect(timeout);
  if (!connected) return std::nullopt;
  SystemBus& bus = *connected.value();
  auto state = readProperty(bus, "State");
  if (!state) {
    // Not running is the ordinary case on many machines; anything else is
    // worth one line in the log.
    if (!SystemBus::isServiceMissing(state.error()) && !failureLogged.exchange(true)) {
      writeLog("NetworkManager state unavailable: " + state.error().localizedDescription());
    }
    return std::nullopt;
  }
  // The state alone often settles it, which saves the second bus call.
  Reachability answer = reachabilityFromNetworkManager(state.value(), std::nullopt);
  if (answer != Reachability::unknown) return answer;
  auto connectivity = readProperty(bus, "Connectivity");
  // The state was read, so this is "cannot tell" rather than no answer; hostReachability goes on
  // to the routes in both cases.
  if (!connectivity) return Reachability::unknown;
  return reachabilityFromNetworkManager(state.value(), connectivity.value());
}

Reachability routeReachability(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // A name that does not resolve is unknown, not unreachable, so isHostReachable still lets the
  // caller try.
  if (::getaddrinfo(host.c_str(), "443", &hints, &found) != 0 || !found) return Reachability::unknown;
  Reachability answer = Reachability::unknown;
  // One address with a route is enough: if the IPv6 address fails with ENETUNREACH and the IPv4
  // one connects, the host is reachable. Other failures leave the answer as it was.
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // A datagram connect only picks a route; nothing goes on the wire.
    const int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    // Saved before close, which may overwrite errno.
    const int failure = rc == 0 ? 0 : errno;
    ::close(fd);
    if (rc == 0) {
      answer = Reachability::reachable;
      break;
    }
    if (failure == ENETUNREACH || failure == EHOSTUNREACH || failure == EADDRNOTAVAIL) {
      answer = Reachability::unreachable;
    }
  }
  ::freeaddrinfo(found);
  return answer;
}

Reachability hostReachability(const std::string& host) {
  ReachabilityProbe probe;
  {
    // The probe is copied under the lock and called after its release, so a slow probe holds
    // nobody up and may itself call setReachabilityProbe.
    std::lock_guard hold(probeMu);
    probe = installedProbe;
  }
  if (probe) return probe(host);
  const std::optional<Reachability> network = networkManagerReachability();
  if (network && *network != Reachability::unknown) return *network;
  return routeReachability(host);
}

bool isHostReachable(const std::string& host) { return hostReachability(host) != Reachability::unreachable; }

void setReachabilityProbe(ReachabilityProbe probe) {
  std::lock_guard hold(probeMu);
  installedProbe = std::move(probe);
}

}  // namespace korimo::platform

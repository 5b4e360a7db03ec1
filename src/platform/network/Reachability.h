// Whether a host can be reached at this moment.
//
// NetworkManager is asked first (its State and Connectivity properties on
// the system bus): no network at all (asleep, disconnected, disconnecting)
// answers unreachable, a connection with full connectivity answers
// reachable. When it cannot tell (unknown, connecting, local or site
// connectivity, a portal), or when it is not on the bus, the routing table
// decides: the host name is resolved and a UDP socket is connected to it,
// which sends nothing. No route to the host answers unreachable; a failure
// to tell (no address, no socket) answers unknown, which callers count as
// reachable. Every bus call has a deadline (networkManagerTimeout).
//
// Tests replace the probe with setReachabilityProbe. The probe in force is
// guarded by an internal mutex, held only to copy it; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace korimo::platform {

enum class Reachability { reachable, unreachable, unknown };

using ReachabilityProbe = std::function<Reachability(const std::string& host)>;

// Connecting to the bus and both property reads take at most this long.
inline constexpr std::chrono::milliseconds networkManagerTimeout{1000};

// The routing check itself.
Reachability routeReachability(const std::string& host);

// What NetworkManager's global State (NMState) and, when read, Connectivity
// (NMConnectivityState) say: unreachable, reachable, or unknown when they
// cannot tell.
Reachability reachabilityFromNetworkManager(std::uint32_t state, std::optional<std::uint32_t> connectivity);

// NetworkManager's answer, or none when it is not on the system bus (or
// there is no bus, or it does not answer in time).
std::optional<Reachability> networkManagerReachability(
    std::chrono::milliseconds timeout = networkManagerTimeout);

// The installed probe's answer (unless replaced: NetworkManager's answer
// when it knows, else the routing check).
Reachability hostReachability(const std::string& host);

// hostReachability != unreachable.
bool isHostReachable(const std::string& host);

// Replaces the probe; an empty one puts the default check back.
void setReachabilityProbe(ReachabilityProbe probe);

}  // namespace korimo::platform

// Whether a host can be reached at this moment, as far as the routing
// table tells: the host name is resolved and a UDP socket is connected to
// it, which sends nothing. No route to the host answers unreachable; a
// failure to tell (no address, no socket) answers unknown, which callers
// count as reachable.
//
// Tests replace the probe with setReachabilityProbe. The probe in force is
// guarded by an internal mutex, held only to copy it; safe from any thread.
#pragma once

#include <functional>
#include <string>

namespace korimo::platform {

enum class Reachability { reachable, unreachable, unknown };

using ReachabilityProbe = std::function<Reachability(const std::string& host)>;

// The routing check itself.
Reachability routeReachability(const std::string& host);

// The installed probe's answer (the routing check unless replaced).
Reachability hostReachability(const std::string& host);

// hostReachability != unreachable.
bool isHostReachable(const std::string& host);

// Replaces the probe; an empty one puts the routing check back.
void setReachabilityProbe(ReachabilityProbe probe);

}  // namespace korimo::platform

// Whether the service answers, as the exchanges with it tell: any reply
// (whatever its status) says it is reached; a failure to reach it at all
// (connection refused, no such host, no reply in time: a TLS handshake
// that stalls and a request never answered included) says it is not.
// Other failures (a connection cut half-way, a TLS refusal, a local error)
// change nothing. While an outage is shown, the remote-change poll asks
// the service (engine/listings/DeltaPoll.cpp), so that its end is seen
// without any use of the volumes. The S3 client and the account requests report here; the
// application listens for the changes to tell the user once per outage.
//
// State: the current answer and the listener, under one internal mutex that
// is never held while the listener runs. Any thread.
#pragma once

#include <functional>
#include <string>

namespace korimo::platform {

// `reachable` is the new state; `why` the failure that began an outage
// ("" when the service answers again).
using ServiceLinkListener = std::function<void(bool reachable, const std::string& why)>;

// Reports of the exchanges; a report that changes the state calls the
// listener on the reporting thread, after the state is updated.
void noteServiceAnswered();
void noteServiceUnreachable(const std::string& why);

// Whether the last report that changed anything said reached (true at
// start).
bool serviceReachable();

// The one listener (none: the changes are only kept).
void setServiceLinkListener(ServiceLinkListener listener);

// Back to "reached" without telling anyone (tests).
void resetServiceLinkForTesting();

}  // namespace korimo::platform

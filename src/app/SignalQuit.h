// SIGTERM, SIGINT and SIGHUP end the client the way the Quit item does,
// without its questions: pending uploads keep their files and records for
// the next start, every volume is unmounted, the process exits with 0.
// The signal handler only writes into a pipe (platform/signals); a socket
// notifier brings each signal into the Qt event loop, where the delegate's
// quit runs.
//
// GUI thread only; no locks.
#pragma once

namespace korimo {

class AppDelegate;

// Installs the hand-off once; a signal that came before the event loop runs
// is handled once it does. A second signal while quitting is only logged.
void quitOnStopSignals(AppDelegate& delegate);

}  // namespace korimo

// The engine's one-time set-up (ConnectionClass::classSetup) and the two
// process-wide timers it starts.
#pragma once

namespace korimo {

// One firing of each process-wide timer: the remote-change poll of every
// served connection, and the upload pump.
void deltaPoll();
void uploadPump();

// Whether the class set-up has run in this process.
bool classSetupDone();

}  // namespace korimo

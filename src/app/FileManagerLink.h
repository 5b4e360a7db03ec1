// Starts the file-manager link of the running program: the server learns the
// folder that holds the mount points, its requests go to FileManagerRequests,
// and it is served on the session bus until the application quits. Without a
// session bus, or with the name owned by another program, the program runs
// on without the link (one log line says why).
//
// GUI thread, once, after the QApplication is made.
#pragma once

namespace korimo {

void startFileManagerLink();

}  // namespace korimo

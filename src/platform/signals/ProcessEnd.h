// The end of the process once the program's own shutdown is done.
//
// Worker threads may still run then: a late unmount, an upload being
// stopped, a request waiting for a slow server. Returning from main() would
// run the static destructors and exit handlers (of the program, OpenSSL,
// libcurl, Qt) while those threads still use what they tear down. So the
// process ends here without them: everything that must outlive it is on
// disk already (the settings and the upload records are written before
// their setters return, the log goes out with write(2)), the standard
// streams are flushed here, and the kernel releases descriptors, flock
// locks and bus connections.
//
// Under AddressSanitizer the leak check runs first, as it would at a normal
// exit (threads still running keep what they reach). _exit is used rather
// than _Exit because ThreadSanitizer intercepts _exit to end with its own
// status when it reported a race.
//
// Any thread; never returns.
#pragma once

namespace korimo::platform {

[[noreturn]] void endProcess(int status);

}  // namespace korimo::platform

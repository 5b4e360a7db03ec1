// Keeps a test process that serves its own volumes from becoming a process
// nobody can end.
//
// A thread that waits on a request to a volume of its own process is stuck
// once a serving thread has taken the request: the kernel waits for the
// answer, even through SIGKILL, until the connection ends, and the
// connection ends only when the last descriptor of /dev/fuse is gone; the
// dying process holds that descriptor itself. A crash (abort, a sanitizer
// report, a fault) or ctest's kill after a time-out would leave a process in
// state D that neither ctest nor kill -9 ends.
//
// installMountGuard() (once, at the start of the test process):
// - on SIGABRT, SIGSEGV, SIGBUS, SIGILL and SIGFPE it first closes every
//   /dev/fuse descriptor of the process, so the connections end when the
//   serving threads die, and then lets the signal act as before;
// - a watchdog ends the process the same way when one test runs longer than
//   KORIMO_TEST_TIME_LIMIT seconds (default 110, below ctest's 120), naming
//   the test, so a test that waits forever on its own volume fails instead.
//
// Threading: the handlers use only async-signal-safe calls. The watchdog
// thread reads the running test's start and name from atomics and a buffer
// the listener writes before it publishes the start.
#pragma once

namespace korimo::test {

void installMountGuard();

// Closes every descriptor of this process that is open on /dev/fuse.
// Async-signal-safe.
void closeFuseDescriptors();

}  // namespace korimo::test

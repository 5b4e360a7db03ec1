/*
 * Closes the process's /dev/fuse descriptors before it dies, whether from a fatal signal or from a
 * test that runs too long. When the last descriptor of a FUSE connection closes, the kernel ends
 * the connection, and calls waiting on that volume fail instead of hanging. installMountGuard()
 * sets the signal handlers and adds a test listener; the listener notes the running test's name
 * and start time, which a detached thread polls.
 */
#include "support/MountGuard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace korimo::test {

namespace {

constexpr int kGuardedSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE};
// The scan covers descriptors 3 to 4095.
constexpr int kMaxDescriptor = 4096;

// The handler replaced for each guarded signal, at the same index as in kGuardedSignals.
struct sigaction gPrevious[sizeof kGuardedSignals / sizeof kGuardedSignals[0]];

// "/proc/self/fd/<fd>" written without the formatting functions.
void descriptorLink(int fd, char* out) {
  static const char prefix[] = "/proc/self/fd/";
  std::memcpy(out, prefix, sizeof prefix - 1);
  // Digits come out last first and are copied back in reverse: 407 gives 7, 0, 4. The do loop
  // makes 0 one digit.
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + fd % 10);
    fd /= 10;
  } while (fd > 0);
  char* p = out + sizeof prefix - 1;
  while (n > 0) *p++ = digits[--n];
  *p = '\0';
}

// Must keep to calls allowed in a signal handler, so no allocation or stdio. The signal stays
// blocked while this runs, so one raised here arrives after the return, at the restored handler.
void onFatalSignal(int sig, siginfo_t* info, void* /*context*/) {
  closeFuseDescriptors();
  for (std::size_t i = 0; i < sizeof kGuardedSignals / sizeof kGuardedSignals[0]; ++i) {
    if (kGuardedSignals[i] == sig) sigaction(sig, &gPrevious[i], nullptr);
  }
  // A fault comes back when the instruction runs again, now to the previous
  // handler; a signal that was sent is sent again.
  if (info == nullptr || info->si_code <= 0) raise(sig);
}

// ---- the watchdog ------------------------------------------------------------

std::atomic<std::int64_t> gTestStartMs{0};  // 0: no test running
// Written before the start time is stored, which publishes it to the watchdog thread.
char gTestName[512];

// Steady time, so a test that freezes or moves the process clock does not affect the limit.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void watch(std::int64_t limitMs);

// Starts the watchdog with the first test (a child process that runs a body
// instead of the tests has none).
class WatchedTests : public ::testing::EmptyTestEventListener {
 public:
  explicit WatchedTests(std::int64_t limitMs) : limitMs_(limitMs) {}

 private:
  void OnTestStart(const ::testing::TestInfo& info) override {
    if (!started_) {
      started_ = true;
      std::thread(watch, limitMs_).detach();
    }
    const std::string name = std::string(info.test_suite_name()) + "." + info.name();
    const std::size_t n = std::min(name.size(), sizeof gTestName - 1);
    std::memcpy(gTestName, name.data(), n);
    gTestName[n] = '\0';
    gTestStartMs.store(nowMs());
  }
  void OnTestEnd(const ::testing::TestInfo&) override { gTestStartMs.store(0); }

  const std::int64_t limitMs_;
  bool started_ = false;
};

void watch(std::int64_t limitMs) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::int64_t start = gTestStartMs.load();
    if (start == 0 || nowMs() - start < limitMs) continue;
    const std::string line = std::string("\n") + gTestName + " ran longer than " + std::to_string(limitMs / 1000) +
                             " s; its volumes are cut off and the process ends\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
    // Comes before abort() so that the volumes are cut off first; the SIGABRT handler then scans
    // again and finds none left.
    closeFuseDescriptors();
    std::abort();
  }
}

}  // namespace

void closeFuseDescriptors() {
  static const char device[] = "/dev/fuse";
  char link[32];
  // One byte longer than needed, so a longer path gives a different length and is not mistaken for
  // the device. readlink() adds no terminator, hence the comparison by length.
  char target[sizeof device + 1];
  for (int fd = 3; fd < kMaxDescriptor; ++fd) {
    descriptorLink(fd, link);
    const ssize_t n = readlink(link, target, sizeof target);
    if (n == static_cast<ssize_t>(sizeof device - 1) && std::memcmp(target, device, sizeof device - 1) == 0) {
      close(fd);
    }
  }
}

// Call it once, before the tests run: a second call would save onFatalSignal as its own previous
// handler.
void installMountGuard() {
  for (std::size_t i = 0; i < sizeof kGuardedSignals / sizeof kGuardedSignals[0]; ++i) {
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(kGuardedSignals[i], &action, &gPrevious[i]);
  }
  std::int64_t limitSeconds = 110;
  if (const char* text = std::getenv("KORIMO_TEST_TIME_LIMIT")) limitSeconds = std::atoll(text);
  // Zero, a negative number or text that is no number turns the watchdog off, while the signal
  // handlers stay. The listener added below belongs to the test framework, which deletes it.
  if (limitSeconds <= 0) return;
  ::testing::UnitTest::GetInstance()->listeners().Append(new WatchedTests(limitSeconds * 1000));
}

}  // namespace korimo::test

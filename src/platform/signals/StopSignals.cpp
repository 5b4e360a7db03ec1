/*
 * A pipe turns asynchronous signals into bytes that ordinary code can read. Installation creates
 * the pipe, publishes its two ends in atomics and then registers the handler, which writes one
 * byte per signal; takeStopSignal() pulls a byte out, and waitForStopSignal() alternates that with
 * poll(). Until installation the read end is -1 and both readers answer none at once.
 */
#include "platform/signals/StopSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "foundation/RankedMutex.h"

namespace korimo::platform {

namespace {

std::atomic<int> writeEnd{-1};
std::atomic<int> readEnd{-1};

void onStopSignal(int signo) {
  // The interrupted code may be about to read errno after a failed call of its own, and write()
  // could overwrite it.
  const int saved = errno;
  const int fd = writeEnd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signo);
    // A full pipe drops the byte: enough signals are waiting already.
    ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

Result<int> installStopSignals() {
  static RankedMutex installing{lockRank::leaf, "StopSignals installing"};
  std::lock_guard hold(installing);
  if (readEnd.load() >= 0) return readEnd.load();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return posixError(errno);
  // Both ends are published before a handler is registered, so a signal arriving during the loop
  // below already finds a pipe to write to.
  writeEnd.store(fds[1]);
  readEnd.store(fds[0]);
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    if (::sigaction(signo, &action, nullptr) != 0) return posixError(errno);
  }
  return fds[0];
}

int stopSignalFd() { return readEnd.load(); }

std::optional<int> takeStopSignal() {
  const int fd = readEnd.load();
  if (fd < 0) return std::nullopt;
  unsigned char byte = 0;
  for (;;) {
    ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) return static_cast<int>(byte);
    // Only an interrupted read is retried; an empty pipe fails with EAGAIN and ends as none.
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

std::optional<int> waitForStopSignal(std::optional<std::chrono::milliseconds> timeout) {
  const int fd = readEnd.load();
  if (fd < 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    // The pipe is tried before the clock, so even a zero timeout picks up a signal that is already
    // waiting.
    if (auto signo = takeStopSignal()) return signo;
    int wait = -1;
    if (timeout) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      // The cap keeps the value within poll()'s int: a timeout of 90000 ms polls for 60000, then
      // for about 30000.
      wait = static_cast<int>(std::min<long long>(left.count(), 60000));
    }
    struct pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, wait) < 0 && errno != EINTR) return std::nullopt;
  }
}

std::string stopSignalName(int signo) {
  switch (signo) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signo);
  }
}

}  // namespace korimo::platform

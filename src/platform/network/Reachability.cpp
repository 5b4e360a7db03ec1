#include "platform/network/Reachability.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace korimo::platform {

namespace {

std::mutex probeMu;
ReachabilityProbe installedProbe;  // guarded by probeMu

}  // namespace

Reachability routeReachability(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), "443", &hints, &found) != 0 || !found) return Reachability::unknown;
  Reachability answer = Reachability::unknown;
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // A datagram connect only picks a route; nothing goes on the wire.
    const int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    const int failure = rc == 0 ? 0 : errno;
    ::close(fd);
    if (rc == 0) {
      answer = Reachability::reachable;
      break;
    }
    if (failure == ENETUNREACH || failure == EHOSTUNREACH || failure == EADDRNOTAVAIL) {
      answer = Reachability::unreachable;
    }
  }
  ::freeaddrinfo(found);
  return answer;
}

Reachability hostReachability(const std::string& host) {
  ReachabilityProbe probe;
  {
    std::lock_guard<std::mutex> hold(probeMu);
    probe = installedProbe;
  }
  return probe ? probe(host) : routeReachability(host);
}

bool isHostReachable(const std::string& host) { return hostReachability(host) != Reachability::unreachable; }

void setReachabilityProbe(ReachabilityProbe probe) {
  std::lock_guard<std::mutex> hold(probeMu);
  installedProbe = std::move(probe);
}

}  // namespace korimo::platform

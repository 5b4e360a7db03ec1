/*
 * Splits off a port at the last colon, then walks the host once, with the label's length and the
 * previous character enough to catch empty labels and hyphens at an edge.
 */
#include "backend/ServiceDomain.h"

namespace korimo {

bool isValidServiceDomain(const std::string& domain) {
  std::string host = domain;
  if (auto colon = domain.rfind(':'); colon != std::string::npos) {
    host = domain.substr(0, colon);
    const std::string port = domain.substr(colon + 1);
    // Bounded before std::stol, which would throw on an empty or overlong number.
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    const long value = std::stol(port);
    if (value < 1 || value > 65535) return false;
  }
  if (host.empty() || host.size() > 253) return false;
  std::size_t labelLength = 0;
  char previous = '.';
  for (char c : host) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '.') {
      if (labelLength == 0 || previous == '-') return false;
      labelLength = 0;
    } else if (alnum || c == '-') {
      if (c == '-' && labelLength == 0) return false;
      if (++labelLength > 63) return false;
    } else {
      return false;
    }
    previous = c;
  }
  // No dot closes the last label, so it is checked here; "a.b." ends with length 0 and is refused.
  return labelLength > 0 && previous != '-';
}

}  // namespace korimo

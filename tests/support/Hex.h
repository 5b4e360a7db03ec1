// Lower-case hexadecimal text of a byte string (keys and vectors handed to
// the openssl command line in cross-checks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korimo::test {

inline std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace korimo::test

// Bytes as lower-case hexadecimal text (digests in requests, ETags and
// logs). A pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace korimo {

inline std::string hexText(const unsigned char* bytes, std::size_t count) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0xF]);
  }
  return text;
}

}  // namespace korimo

/*
 * Converts colours between hexadecimal text, packed integers and RGBColor. Reading goes through
 * one 32-bit value whose low three bytes become the components; both writers go through
 * componentByte, so text and integer agree. A byte read by either reader comes back unchanged when
 * written.
 */
#include "foundation/ColorHex.h"

#include <cmath>
#include <cstdio>
#include <optional>

namespace korimo {

namespace {

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isScannerWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A hexadecimal scan: white space, optional "0x", digits as far as they go.
// None when no digit follows; 0xFFFFFFFF when the value overflows.
std::optional<std::uint32_t> scanHexInt(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && isScannerWhiteSpace(text[pos])) ++pos;
  bool prefixed = false;
  if (text.size() - pos >= 2 && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
    pos += 2;
    prefixed = true;
  }
  std::uint64_t value = 0;
  bool any = false;
  bool overflow = false;
  while (pos < text.size()) {
    int d = hexDigitValue(text[pos]);
    if (d < 0) break;
    any = true;
    value = (value << 4) | static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFull) {
      overflow = true;
      // Dropping the high bits keeps the shift within 64 bits however many digits follow; the
      // result no longer matters once overflow is set.
      value &= 0xFFFFFFFFull;
    }
    ++pos;
  }
  if (!any) return prefixed ? std::optional<std::uint32_t>(0) : std::nullopt;  // "0x" read as 0
  return overflow ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

int componentByte(double c) {
  if (!(c > 0.0)) return 0;  // also NaN
  if (c > 1.0) c = 1.0;
  // The factor just under 256 gives the bytes nearly equal shares of 0..1 while 1.0 still yields
  // 255, not 256. 0.5 gives 127, and 128/255 gives 128 again.
  return static_cast<int>(c * 255.99998474121094);
}

}  // namespace

RGBColor colorFromHexRGB(std::string_view text) {
  std::string replaced;
  replaced.reserve(text.size() + 4);
  for (char c : text) {
    // "#ff8000" becomes "0xff8000", so red is 255, green 128 and blue 0 before the division. A "#"
    // further on ends the number at its "x": "12#34" reads as 0x120.
    if (c == '#') replaced += "0x";
    else replaced += c;
  }
  const std::uint32_t value = scanHexInt(replaced).value_or(0);
  auto part = [&](int shift) {
    return static_cast<double>(static_cast<float>((value >> shift) & 0xFF) / 255.0f);
  };
  return RGBColor{part(16), part(8), part(0), 1.0};
}

// Double division can differ in the last digits from colorFromHexRGB's single precision, so == may
// fail between the two for the same bytes.
RGBColor colorFromInt(std::uint32_t value) {
  auto part = [&](int shift) { return static_cast<double>((value >> shift) & 0xFF) / 255.0; };
  return RGBColor{part(16), part(8), part(0), 1.0};
}

std::uint32_t intValueOfColor(const RGBColor& color) {
  return 0xFF000000u + static_cast<std::uint32_t>(componentByte(color.red)) * 65536u +
         static_cast<std::uint32_t>(componentByte(color.green)) * 256u +
         static_cast<std::uint32_t>(componentByte(color.blue));
}

std::string hexadecimalValueOfColor(const RGBColor& color) {
  // Exactly "#", six digits and the terminator; it fits because componentByte stays within 0..255.
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", componentByte(color.red),
                componentByte(color.green), componentByte(color.blue));
  return text;
}

}  // namespace korimo

// Colours from and to hexadecimal text ("#rrggbb") and packed integers,
// without any GUI toolkit; the user-interface layer converts RGBColor to its
// own colour type. All colours are sRGB. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korimo {

struct RGBColor {
  double red = 0.0;
  double green = 0.0;
  double blue = 0.0;
  double alpha = 1.0;

  friend bool operator==(const RGBColor&, const RGBColor&) = default;
};

// Every "#" of `text` becomes "0x", then the text is read as one hexadecimal
// integer: leading white space skipped, an optional "0x"/"0X", then hex
// digits as far as they go (a value too large for 32 bits reads as
// 0xFFFFFFFF). Red = bits 16-23, green = 8-15, blue = 0-7, each divided by
// 255 in single precision; alpha 1. Text without hex digits reads as 0,
// opaque black.
RGBColor colorFromHexRGB(std::string_view text);

// The same split of `value`, divided by 255 in double precision; alpha 1.
RGBColor colorFromInt(std::uint32_t value);

// 0xFF000000 + red * 65536 + green * 256 + blue, where each component c
// (clamped to 0..1) becomes the integer part of c * 255.99998474121094. The
// top byte is always 0xFF whatever the alpha.
std::uint32_t intValueOfColor(const RGBColor& color);

// "#" followed by red, green and blue as two lower-case hex digits each,
// from the same integers as intValueOfColor.
std::string hexadecimalValueOfColor(const RGBColor& color);

}  // namespace korimo

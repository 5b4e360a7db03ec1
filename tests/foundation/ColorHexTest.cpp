/*
 * Checks the conversions between RGBColor and its two packed forms, hex text and 32-bit integers.
 * Tables of literal values pin how malformed text is read and how components are clamped and cut
 * on writing. The last test then sends values through a reader and back out through the matching
 * writer, which must return what went in.
 */
#include "foundation/ColorHex.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korimo {
namespace {

// A component as the hex reader computes it: single-precision division.
double f255(int v) { return static_cast<double>(static_cast<float>(v) / 255.0f); }

TEST(ColorHexTest, ReadsHexText) {
  struct Case {
    std::string text;
    RGBColor color;
  };
  const RGBColor black{0, 0, 0, 1};
  const std::vector<Case> cases = {
      {"#ff0000", {1, 0, 0, 1}},
      {"ff0000", {1, 0, 0, 1}},
      {"0xff0000", {1, 0, 0, 1}},
      {"#00FF00", {0, 1, 0, 1}},
      {"#0000ff", {0, 0, 1, 1}},
      {"#102030", {f255(0x10), f255(0x20), f255(0x30), 1}},
      {"  #102030", {f255(0x10), f255(0x20), f255(0x30), 1}},
      {"#12345g", {f255(0x01), f255(0x23), f255(0x45), 1}},  // digits as far as they go
      {"#ffffffffff", {1, 1, 1, 1}},                          // overflow reads as all ones
      {"nothex", black},
      {"", black},
      {"#", black},
      {"##ff0000", black},  // "0x0xff0000": reads the 0 only
  };
  for (const auto& c : cases) EXPECT_EQ(colorFromHexRGB(c.text), c.color) << c.text;
}

TEST(ColorHexTest, ReadsPackedIntegers) {
  // The expected components use double division here, unlike the single-precision f255 values of
  // the text reader.
  EXPECT_EQ(colorFromInt(0x123456), (RGBColor{0x12 / 255.0, 0x34 / 255.0, 0x56 / 255.0, 1}));
  // The top byte is ignored.
  EXPECT_EQ(colorFromInt(0xAB000000), (RGBColor{0, 0, 0, 1}));
}

TEST(ColorHexTest, WritesIntegersAndHexText) {
  struct Case {
    RGBColor color;
    std::uint32_t value;
    std::string hex;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Components are multiplied by 255 and cut: 0.5 gives 127.5, so 7f, and 0.25 gives 63.75, so 3f.
  // The top byte stays FF even for alpha 0.5.
  const std::vector<Case> cases = {
      {{1, 1, 1, 1}, 0xFFFFFFFF, "#ffffff"},
      {{0, 0, 0, 1}, 0xFF000000, "#000000"},
      {{1, 0, 0, 0.5}, 0xFFFF0000, "#ff0000"},  // alpha never enters
      {{0.5, 0.25, 0.75, 1}, 0xFF7F3FBF, "#7f3fbf"},  // integer part, no rounding
      {{1.5, -0.2, nan, 1}, 0xFFFF0000, "#ff0000"},  // out-of-range components clamp
  };
  for (const auto& c : cases) {
    EXPECT_EQ(intValueOfColor(c.color), c.value) << c.hex;
    EXPECT_EQ(hexadecimalValueOfColor(c.color), c.hex);
  }
}

TEST(ColorHexTest, RoundTripsThroughBothReaders) {
  // Because the writers cut, a component landing just below its integer would come back one too
  // small.
  for (std::uint32_t v : {0x000000u, 0x0a0b0cu, 0x808080u, 0x7f7f7fu, 0x010203u, 0xfefdfcu, 0xffffffu}) {
    EXPECT_EQ(intValueOfColor(colorFromInt(v)), 0xFF000000u | v);
    // Room for '#', six digits and the terminating null.
    char text[8];
    std::snprintf(text, sizeof text, "#%06x", v);
    EXPECT_EQ(hexadecimalValueOfColor(colorFromHexRGB(text)), text);
  }
}

}  // namespace
}  // namespace korimo

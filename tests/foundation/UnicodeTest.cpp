/*
 * Checks the UTF-8 helpers: validating, decoding and encoding code points, decomposing, measuring
 * and cutting text, and telling control from format characters. Non-ASCII text is given as byte
 * escapes, so that malformed sequences reach the helpers exactly as written. The decoder moves a
 * position owned by the caller, which the round-trip test uses to confirm that it consumes just
 * what the encoder wrote. The tests share no state.
 */
#include "foundation/Unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korimo::unicode {
namespace {

using namespace std::string_literals;

TEST(UnicodeTest, ValidatesUtf8Strictly) {
  struct Case {
    std::string text;
    bool valid;
  };
  // A slash is 2F and fits in one byte, so its two, three and four byte forms must be refused, or
  // the same character would have several spellings. F4 8F BF BF is the last code point, and F4 90
  // 80 80 would be the one after it.
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},                 // é
      {"\xE4\xB8\x80", true},                // U+4E00
      {"\xF0\x9F\x98\x80", true},            // U+1F600
      {"a\0b"s, true},                       // embedded NUL
      {"\xF4\x8F\xBF\xBF", true},            // U+10FFFF
      {"\x80", false},                       // lone continuation byte
      {"\xC3", false},                       // truncated
      {"\xE2\x82", false},                   // truncated
      {"\xC0\xAF", false},                   // overlong "/"
      {"\xE0\x80\xAF", false},               // overlong "/"
      {"\xF0\x80\x80\xAF", false},           // overlong "/"
      {"\xED\xA0\x80", false},               // surrogate U+D800
      {"\xF4\x90\x80\x80", false},           // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},       // five-byte form
      {"ok\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(UnicodeTest, DecodeSkipsOneByteOnMalformedInput) {
  // The position goes 0, 1, 2, 4: one byte for "a", one for the bad FF, two for the accented
  // letter. Moving on after a failure lets a caller's loop reach the next good character instead
  // of standing still.
  const std::string text = "a\xFF\xC3\xA9";
  std::size_t pos = 0;
  EXPECT_EQ(decodeCodePoint(text, pos), U'a');
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(decodeCodePoint(text, pos), std::nullopt);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(decodeCodePoint(text, pos), U'\u00E9');
  EXPECT_EQ(pos, 4u);
}

TEST(UnicodeTest, AppendUtf8RoundTripsEveryLength) {
  // These values cover encoded lengths of one to four bytes and both ends of the range. U+FFFD
  // must decode as an ordinary character, since failure is told by an empty optional.
  for (char32_t cp : {U'\0', U'A', U'\u00E9', U'\u4E00', U'\uFFFD', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    appendUtf8(s, cp);
    std::size_t pos = 0;
    EXPECT_EQ(decodeCodePoint(s, pos), cp);
    EXPECT_EQ(pos, s.size());
  }
}

TEST(UnicodeTest, DecomposesToFormD) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Decomposition can lengthen text: the Hangul syllable takes three bytes and becomes three jamo
  // of three bytes each.
  const std::vector<Case> cases = {
      {"", ""},
      {"abc", "abc"},
      {"\xC3\xA9", "e\xCC\x81"},                         // é -> e + U+0301
      {"e\xCC\x81", "e\xCC\x81"},                        // already NFD
      {"\xE2\x84\xAB", "A\xCC\x8A"},                     // U+212B Angstrom sign
      {"\xED\x95\x9C", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"},  // Hangul syllable -> jamo
      {"\xD0\xB9", "\xD0\xB8\xCC\x86"},                  // Cyrillic short i
      {"a\0\xC3\xA9"s, "a\0e\xCC\x81"s},                 // NUL kept
  };
  for (const auto& c : cases) {
    auto nfd = decomposed(c.in);
    ASSERT_TRUE(nfd.has_value()) << testing::PrintToString(c.in);
    EXPECT_EQ(*nfd, c.out) << testing::PrintToString(c.in);
  }
  // Malformed text gives no result at all rather than a partly decomposed one.
  EXPECT_EQ(decomposed("bad\xFF"), std::nullopt);
  EXPECT_EQ(decomposed("\xED\xA0\x80"), std::nullopt);
}

TEST(UnicodeTest, MeasuresAndCutsInUtf16Units) {
  // Lies above U+FFFF, so it takes four bytes in UTF-8 but two units in UTF-16; "a" plus this one
  // measures 3.
  const std::string emoji = "\xF0\x9F\x98\x80";
  EXPECT_EQ(utf16Length(""), 0u);
  EXPECT_EQ(utf16Length("ab\xC3\xA9"), 3u);
  EXPECT_EQ(utf16Length("a" + emoji), 3u);

  EXPECT_EQ(truncatedToUtf16Units("ab" + emoji, 4), "ab" + emoji);
  EXPECT_EQ(truncatedToUtf16Units("ab" + emoji, 3), "ab");  // pair not split
  EXPECT_EQ(truncatedToUtf16Units("ab" + emoji + "c", 5), "ab" + emoji + "c");
  // The limit counts units and not bytes: one unit keeps the whole two-byte letter.
  EXPECT_EQ(truncatedToUtf16Units("\xC3\xA9\xC3\xA9", 1), "\xC3\xA9");
  EXPECT_EQ(truncatedToUtf16Units("abc", 0), "");
}

TEST(UnicodeTest, CutsBytesAtCodePointBoundary) {
  const std::string text = "a\xC3\xA9\xE4\xB8\x80";  // a é U+4E00: 1 + 2 + 3 bytes
  EXPECT_EQ(truncatedToBytes(text, 6), text);
  // Bytes 3 to 5 hold the last character, so cuts at 5 and at 4 both fall back to 3. A cut at 2
  // lands inside the accented letter and falls back to 1.
  EXPECT_EQ(truncatedToBytes(text, 5), "a\xC3\xA9");
  EXPECT_EQ(truncatedToBytes(text, 4), "a\xC3\xA9");
  EXPECT_EQ(truncatedToBytes(text, 3), "a\xC3\xA9");
  EXPECT_EQ(truncatedToBytes(text, 2), "a");
  EXPECT_EQ(truncatedToBytes(text, 0), "");
}

TEST(UnicodeTest, GeneralCategoriesControlAndFormat) {
  for (char32_t cp : {U'\0', U'\t', U'\x1F', U'\x7F', U'\u0085', U'\u009F'}) {
    EXPECT_TRUE(isControlCategory(cp)) << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {U'\u00AD', U'\u200D', U'\u200E', U'\uFEFF', U'\U000E0001'}) {
    EXPECT_TRUE(isFormatCategory(cp)) << static_cast<unsigned>(cp);
    EXPECT_FALSE(isControlCategory(cp)) << static_cast<unsigned>(cp);
  }
  // U+2028 is a line separator, a category of its own, so it belongs to neither group.
  for (char32_t cp : {U'a', U' ', U'/', U'\u00E9', U'\u2028', U'\u4E00', U'\U0001F600'}) {
    EXPECT_FALSE(isControlCategory(cp)) << static_cast<unsigned>(cp);
    EXPECT_FALSE(isFormatCategory(cp)) << static_cast<unsigned>(cp);
  }
}

}  // namespace
}  // namespace korimo::unicode

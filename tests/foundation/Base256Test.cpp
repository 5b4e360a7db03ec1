/*
 * Checks a byte-to-text code that writes each byte as one character from a 256-character alphabet,
 * so encoded names can serve as file names. One test examines each alphabet character alone and
 * another pins chosen indices to exact code points. The rest run bytes through the encoder and
 * back through the decoder, which must return the same bytes even when foreign text is mixed in.
 */
#include "foundation/Base256.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/Unicode.h"

namespace korimo {
namespace {

std::string utf8(char32_t cp) {
  std::string s;
  unicode::appendUtf8(s, cp);
  return s;
}

std::vector<std::uint8_t> allBytes() {
  std::vector<std::uint8_t> bytes;
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<std::uint8_t>(b));
  return bytes;
}

TEST(Base256Test, AlphabetIsSafeInFileNames) {
  std::set<char32_t> seen;
  for (int i = 0; i < 256; ++i) {
    const char32_t c = base256AlphabetCharacter(static_cast<std::uint8_t>(i));
    SCOPED_TRACE(testing::Message() << "index " << i << " U+" << std::hex << static_cast<unsigned>(c));
    EXPECT_TRUE(seen.insert(c).second) << "duplicate";
    EXPECT_LT(c, 0x10000u) << "not one UTF-16 unit";
    EXPECT_FALSE(c >= 0xD800 && c <= 0xDFFF);
    EXPECT_NE(c, U'/');
    EXPECT_NE(c, U'.');
    EXPECT_NE(c, U':');
    EXPECT_FALSE(unicode::isControlCategory(c) || unicode::isFormatCategory(c));
    // A character that NFD splits would fail here: U+0439 becomes U+0438 plus U+0306.
    EXPECT_EQ(unicode::decomposed(utf8(c)), utf8(c)) << "changed by NFD";
  }
  EXPECT_EQ(seen.size(), 256u);
  // A whole encoded name is already in NFD, so the file system keeps it as is.
  const std::string all = base256Encoded(allBytes());
  EXPECT_EQ(unicode::decomposed(all), all);
}

TEST(Base256Test, AlphabetLayoutIsPinned) {
  // Encrypted names on servers depend on this table: it must never change.
  struct Case {
    int index;
    char32_t character;
  };
  // The cases pin the ends of each run and both sides of its gaps: 210 to 211 steps over U+03C2,
  // and 226 to 227 over U+0439.
  const std::vector<Case> cases = {
      {0, U'\u4E00'},   {1, U'\u4E01'},   {167, U'\u4EA7'}, {168, U'a'},      {193, U'z'},
      {194, U'\u03B1'}, {210, U'\u03C1'}, {211, U'\u03C3'}, {217, U'\u03C9'}, {218, U'\u0430'},
      {226, U'\u0438'}, {227, U'\u043A'}, {244, U'\u044B'}, {245, U'0'},      {254, U'9'},
      {255, U'_'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base256AlphabetCharacter(static_cast<std::uint8_t>(c.index)), c.character) << c.index;
  }
}

TEST(Base256Test, EncodesOneCharacterPerByte) {
  EXPECT_EQ(base256Encoded(std::vector<std::uint8_t>{}), "");
  const std::vector<std::uint8_t> bytes = {0, 1, 255};
  const std::string text = base256Encoded(bytes);
  // Bytes 0 and 1 take three UTF-8 bytes each and 255 takes one, so the text is 7 bytes long but 3
  // UTF-16 units.
  EXPECT_EQ(text, "\xE4\xB8\x80\xE4\xB8\x81_");
  EXPECT_EQ(unicode::utf16Length(text), 3u);
  EXPECT_EQ(dataWithBase256EncodedString(text), bytes);
  // The explicit length is needed because the first byte is zero and would otherwise end the
  // literal at once.
  EXPECT_EQ(base256Encoded(std::string_view("\x00\x01\xFF", 3)), text);
}

TEST(Base256Test, RoundTripsEveryByteAndRandomData) {
  const auto bytes = allBytes();
  EXPECT_EQ(dataWithBase256EncodedString(base256Encoded(bytes)), bytes);

  // The fixed seed gives the same data on every run, so a failure can be repeated.
  std::mt19937 rng(42);
  for (std::size_t length : {1u, 2u, 17u, 255u, 1000u}) {
    std::vector<std::uint8_t> data(length);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    EXPECT_EQ(dataWithBase256EncodedString(base256Encoded(data)), data) << length;
  }
  EXPECT_TRUE(dataWithBase256EncodedString("").empty());
}

TEST(Base256Test, DecodingSkipsForeignCharactersAndBadBytes) {
  const std::vector<std::uint8_t> bytes = {7, 200, 255, 0};
  const std::string encoded = base256Encoded(bytes);
  // Interleave characters that are not in the alphabet: upper case, ".",
  // "/", ":", "-", é, final sigma, short i, an emoji, U+4EA8 and bad UTF-8.
  const std::vector<std::string> foreign = {
      "A", ".", "/", ":", "-", "\xC3\xA9", "\xCF\x82", "\xD0\xB9", "\xF0\x9F\x98\x80",
      "\xE4\xBA\xA8", "\xFF", "\xE4\xB8"};
  std::string mixed;
  std::size_t pos = 0;
  std::size_t k = 0;
  while (pos < encoded.size()) {
    mixed += foreign[k++ % foreign.size()];
    // Alphabet characters differ in UTF-8 length, so decoding moves next past one whole character
    // and the slice never cuts it.
    std::size_t next = pos;
    (void)unicode::decodeCodePoint(encoded, next);
    mixed.append(encoded, pos, next - pos);
    pos = next;
  }
  // Four encoded characters used up foreign[0] to foreign[3]; the other eight follow here, so the
  // text ends in a truncated sequence.
  for (; k < foreign.size(); ++k) mixed += foreign[k];
  EXPECT_EQ(dataWithBase256EncodedString(mixed), bytes);
}

}  // namespace
}  // namespace korimo

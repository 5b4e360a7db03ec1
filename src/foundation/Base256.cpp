/*
 * Turns bytes into text and back through a fixed set of 256 characters, one for each byte value.
 * makeAlphabet lays the table out at compile time, and both encoders append ready UTF-8 pieces
 * made from it. Decoding does not search the table: indexOf computes each index from the same
 * ranges, so the two functions must agree or encoded text would not read back.
 */
#include "foundation/Base256.h"

#include <array>
#include <optional>

#include "foundation/Unicode.h"

namespace korimo {

namespace {

using Alphabet = std::array<char32_t, 256>;

constexpr Alphabet makeAlphabet() {
  Alphabet table{};
  std::size_t i = 0;
  for (char32_t c = 0x4E00; c <= 0x4EA7; ++c) table[i++] = c;       // 168
  for (char32_t c = U'a'; c <= U'z'; ++c) table[i++] = c;           // 26
  for (char32_t c = 0x03B1; c <= 0x03C9; ++c) {                     // 24
    if (c != 0x03C2) table[i++] = c;
  }
  for (char32_t c = 0x0430; c <= 0x044B; ++c) {                     // 27
    if (c != 0x0439) table[i++] = c;
  }
  for (char32_t c = U'0'; c <= U'9'; ++c) table[i++] = c;           // 10
  table[i++] = U'_';                                                // 1
  return table;
}

constexpr Alphabet alphabet = makeAlphabet();
// Checks both sides of the range borders. A table filled too short would leave entry 255 at zero
// and stop the build here.
static_assert(alphabet[167] == 0x4EA7 && alphabet[168] == U'a' && alphabet[194] == 0x03B1 &&
                  alphabet[217] == 0x03C9 && alphabet[218] == 0x0430 && alphabet[244] == 0x044B &&
                  alphabet[245] == U'0' && alphabet[255] == U'_',
              "the alphabet layout is fixed");

// UTF-8 text of every entry, so encoding is a plain append.
const std::array<std::string, 256>& encodedAlphabet() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    for (std::size_t i = 0; i < alphabet.size(); ++i) unicode::appendUtf8(t[i], alphabet[i]);
    return t;
  }();
  return table;
}

// Inverse of makeAlphabet. Past a left-out letter the index drops by one to close the gap: U+03C3
// gives 194 + 18 - 1 = 211, right after U+03C1 at 210.
std::optional<std::uint8_t> indexOf(char32_t c) {
  if (c >= 0x4E00 && c <= 0x4EA7) return static_cast<std::uint8_t>(c - 0x4E00);
  if (c >= U'a' && c <= U'z') return static_cast<std::uint8_t>(168 + (c - U'a'));
  if (c >= 0x03B1 && c <= 0x03C9 && c != 0x03C2) {
    return static_cast<std::uint8_t>(194 + (c - 0x03B1) - (c > 0x03C2 ? 1 : 0));
  }
  if (c >= 0x0430 && c <= 0x044B && c != 0x0439) {
    return static_cast<std::uint8_t>(218 + (c - 0x0430) - (c > 0x0439 ? 1 : 0));
  }
  if (c >= U'0' && c <= U'9') return static_cast<std::uint8_t>(245 + (c - U'0'));
  if (c == U'_') return static_cast<std::uint8_t>(255);
  return std::nullopt;
}

template <class Bytes>
std::string encode(const Bytes& bytes) {
  const auto& table = encodedAlphabet();
  std::string out;
  out.reserve(bytes.size() * 3);
  // The cast matters for string_view input: where char is signed, a byte of 0x80 or more would
  // otherwise become a huge index.
  for (auto b : bytes) out += table[static_cast<std::uint8_t>(b)];
  return out;
}

}  // namespace

char32_t base256AlphabetCharacter(std::uint8_t index) { return alphabet[index]; }

std::string base256Encoded(const std::vector<std::uint8_t>& bytes) { return encode(bytes); }

std::string base256Encoded(std::string_view bytes) { return encode(bytes); }

std::vector<std::uint8_t> dataWithBase256EncodedString(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The loop has no step of its own, so it relies on this call moving pos forward, for malformed
    // bytes too.
    auto cp = unicode::decodeCodePoint(text, pos);
    if (!cp) continue;
    if (auto index = indexOf(*cp)) out.push_back(*index);
  }
  return out;
}

}  // namespace korimo

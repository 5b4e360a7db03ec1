// Base256: writes bytes as a file-name string, one character per byte, and
// reads them back. Encrypted file names are stored in this form.
//
// THE ALPHABET IS FIXED FOREVER. Names written with one table can only be
// read with the same table; changing a single entry makes every existing
// encrypted name unreadable. Index -> character:
//     0..167  U+4E00..U+4EA7   (CJK unified ideographs, in order)
//   168..193  "a".."z"
//   194..217  U+03B1..U+03C9 without U+03C2 (Greek small alpha..omega,
//             final sigma left out)
//   218..244  U+0430..U+0438, U+043A..U+044B (Cyrillic small a..yeru,
//             short i U+0439 left out)
//   245..254  "0".."9"
//   255       "_"
// Every character is a single UTF-16 code unit, is unchanged by canonical
// decomposition (volume paths are stored in NFD, so a decomposable letter
// would change the name), is none of "/", "." and ":", and all 256 differ.
//
// Pure functions over immutable tables; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korimo {

// The code point of alphabet entry `index`.
char32_t base256AlphabetCharacter(std::uint8_t index);

// One alphabet character per byte, in byte order (UTF-8); "" for no bytes.
std::string base256Encoded(const std::vector<std::uint8_t>& bytes);
std::string base256Encoded(std::string_view bytes);

// One byte per alphabet character of `text`, in order: the character's
// index. Characters outside the alphabet and malformed UTF-8 bytes are
// skipped without error.
std::vector<std::uint8_t> dataWithBase256EncodedString(std::string_view text);

}  // namespace korimo

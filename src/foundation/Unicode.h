// Unicode text services over utf8proc: strict UTF-8 decoding, canonical
// decomposition (NFD) and composition (NFC), UTF-16 lengths and cuts,
// general categories.
//
// Every text is a UTF-8 std::string. Functions that need valid UTF-8 say what
// they do with invalid input. All functions are pure and safe to call from
// any thread without outside locking.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korimo::unicode {

// Answers whether `text` is well-formed UTF-8: no overlong forms, no
// surrogate code points, nothing above U+10FFFF, no truncated sequence.
// Embedded NUL bytes are well-formed.
bool isValidUtf8(std::string_view text);

// Decodes the code point that starts at byte `pos` of `text` (pos < size).
// On a well-formed sequence: advances `pos` past it and answers the code
// point. On a malformed one: advances `pos` by one byte and answers none, so
// a loop `while (pos < text.size())` always ends.
std::optional<char32_t> decodeCodePoint(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `cp` (must be a Unicode scalar value).
void appendUtf8(std::string& out, char32_t cp);

// Canonical decomposition (normalisation form D) of `text`; none when `text`
// is not valid UTF-8. Embedded NULs are kept.
std::optional<std::string> decomposed(std::string_view text);
// Canonical composition (normalisation form C), likewise.
std::optional<std::string> composed(std::string_view text);

// Bytes of the first code point of `text` and the combining marks that
// follow it (0 for an empty text; a malformed first byte counts alone).
std::size_t firstClusterLength(std::string_view text);

// Number of UTF-16 code units of `text` (two for a code point above U+FFFF).
// A malformed byte counts as one unit (as its U+FFFD replacement would).
std::size_t utf16Length(std::string_view text);

// The longest prefix of `text` whose UTF-16 length is at most `maxUnits`,
// cut at a code-point boundary: a code point that needs a surrogate pair is
// never split but left out whole. `text` must be valid UTF-8.
std::string truncatedToUtf16Units(std::string_view text, std::size_t maxUnits);

// The longest prefix of `text` of at most `maxBytes` bytes that ends at a
// code-point boundary. `text` must be valid UTF-8.
std::string truncatedToBytes(std::string_view text, std::size_t maxBytes);

// General category Cc (Other, control): U+0000..U+001F and U+007F..U+009F.
bool isControlCategory(char32_t cp);
// General category Cf (Other, format): soft hyphen, bidi marks, ZWJ, BOM, ...
bool isFormatCategory(char32_t cp);

// `text` with its letters lowered as the C library lowers single bytes
// (header names, codes, extensions; not for names shown to users).
std::string asciiLowercased(std::string text);

}  // namespace korimo::unicode

/*
 * Most functions here are loops over decodeCodePoint, a strict decoder that moves forward at least
 * one byte per call, so they end on malformed input too. Normalisation checks validity with the
 * same decoder and then hands the text to utf8proc, which also supplies combining classes and
 * categories. No state is kept between calls.
 */
#include "foundation/Unicode.h"

#include <utf8proc.h>

#include <cctype>
#include <cstdlib>
#include <memory>

namespace korimo::unicode {

namespace {

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::optional<char32_t> decodeCodePoint(std::string_view text, std::size_t& pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  const unsigned char b0 = s[pos];
  std::size_t length = 0;
  char32_t cp = 0;
  // Smallest code point that needs this length. It exposes overlong forms: C0 AF decodes to 0x2F,
  // which is below 0x80.
  char32_t minimum = 0;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    cp = b0 & 0x1F;
    minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    cp = b0 & 0x0F;
    minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    cp = b0 & 0x07;
    minimum = 0x10000;
  } else {
    // A continuation byte or F8..FF can't start a sequence.
    ++pos;
    return std::nullopt;
  }
  // Checked before the loop, which reads up to s[pos + length - 1].
  if (size - pos < length) {
    ++pos;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (!isContinuation(s[pos + i])) {
      // Just the lead byte is skipped, because the offending byte may start a good sequence: E2 41
      // gives none, then "A".
      ++pos;
      return std::nullopt;
    }
    // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (s[pos + i] & 0x3F);
  }
  // Four bytes can carry values up to 0x1FFFFF, hence the upper bound.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += length;
  return cp;
}

bool isValidUtf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!decodeCodePoint(text, pos)) return false;
  }
  return true;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives C3 (0xC0 | 3) and A9 (0x80 | 0x29).
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

std::optional<std::string> normalized(std::string_view text, int form) {
  if (!isValidUtf8(text)) return std::nullopt;
  if (text.empty()) return std::string();
  utf8proc_uint8_t* out = nullptr;
  // No UTF8PROC_NULLTERM: the length is given, so embedded NULs are kept.
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &out,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | form));
  // utf8proc_map allocates its result with malloc and leaves it to the caller; the owner frees it
  // on every return and if building the string throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(out, &std::free);
  if (n < 0 || out == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace

std::optional<std::string> decomposed(std::string_view text) { return normalized(text, UTF8PROC_DECOMPOSE); }

std::optional<std::string> composed(std::string_view text) { return normalized(text, UTF8PROC_COMPOSE); }

std::size_t firstClusterLength(std::string_view text) {
  std::size_t pos = 0;
  // After a malformed first byte pos is already 1, which is the promised answer.
  if (text.empty() || !decodeCodePoint(text, pos)) return pos;
  while (pos < text.size()) {
    std::size_t next = pos;
    auto cp = decodeCodePoint(text, next);
    // Class 0 ends the cluster: "e", U+0301, "x" gives 3 bytes. A zero-width joiner has class 0
    // too, so joined emoji are not kept together.
    if (!cp || utf8proc_get_property(static_cast<utf8proc_int32_t>(*cp))->combining_class == 0) break;
    pos = next;
  }
  return pos;
}

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = decodeCodePoint(text, pos);
    units += (cp && *cp > 0xFFFF) ? 2 : 1;
  }
  return units;
}

std::string truncatedToUtf16Units(std::string_view text, std::size_t maxUnits) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    auto cp = decodeCodePoint(text, next);
    const std::size_t width = (cp && *cp > 0xFFFF) ? 2 : 1;
    // Stops at the first code point that does not fit: "a" followed by U+1F600 needs 3 units, so a
    // limit of 2 gives "a".
    if (units + width > maxUnits) break;
    units += width;
    pos = next;
  }
  return std::string(text.substr(0, pos));
}

std::string truncatedToBytes(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  // s[cut] is the first byte left out, and it exists because the text is longer than maxBytes. For
  // C3 A9 C3 A9 and a limit of 3, cut moves from 3 to 2.
  std::size_t cut = maxBytes;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  // Step back over continuation bytes to the start of the cut code point.
  while (cut > 0 && isContinuation(s[cut])) --cut;
  return std::string(text.substr(0, cut));
}

bool isControlCategory(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CC;
}

bool isFormatCategory(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CF;
}

std::string asciiLowercased(std::string text) {
  // std::tolower is undefined for negative values other than EOF, so bytes above 0x7F go through
  // unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace korimo::unicode

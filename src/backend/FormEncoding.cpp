/*
 * Text is validated as a whole before a single byte is encoded, so the caller gets a complete
 * encoding or none at all. The encoder then goes byte by byte and asks the allowed-set test about
 * each one, so a character of several bytes comes out as one escape per byte: C3 A9 becomes
 * "%C3%A9".
 */
#include "backend/FormEncoding.h"

#include <cstdint>

namespace korimo {

namespace {

bool isAllowed(unsigned char c, AllowedSet allowed) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '\'': case '(':
    case ')': case '*': case ',': case ';': case '=': case ':': case '@': case '/': case '?':
      return true;
    case '+': case '&':
      return allowed == AllowedSet::urlQuery;
    // "%" lands here as well, so text that is already encoded is encoded again: "%20" becomes
    // "%2520".
    default:
      return false;
  }
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    int extra;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte must lie inside the text. For E2 82 alone, i = 0, extra = 2 and n
    // = 2 end here, before the loop would read past the end.
    if (i + static_cast<size_t>(extra) >= n) return false;
    for (int k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

std::optional<std::string> percentEncode(std::string_view text, AllowedSet allowed) {
  if (!isValidUtf8(text)) return std::nullopt;
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Three bytes out per byte in is the worst case, so the appends below never reallocate.
  out.reserve(text.size() * 3);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (isAllowed(c, allowed)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace korimo

#include "foundation/FileNameHelpers.h"

#include <uuid/uuid.h>

#include <regex>

#include "foundation/Log.h"
#include "foundation/Unicode.h"

namespace korimo {

namespace {

// The longest address path that mail transport carries (RFC 5321). Longer
// texts are refused before matching: the standard library's regex matcher
// recurses once per character and overflows the stack on very long input.
constexpr std::size_t maxEmailLength = 254;

}  // namespace

bool illegalFileNameCharacters(char32_t cp) {
  if (cp == U'/') return true;
  if (cp >= 0x0001 && cp <= 0x001F) return true;
  if ((cp >= 0x000A && cp <= 0x000D) || cp == 0x0085 || cp == 0x2028 || cp == 0x2029) return true;
  return unicode::isControlCategory(cp) || unicode::isFormatCategory(cp);
}

bool containsIllegalFileNameCharacters(std::string_view name) {
  std::size_t pos = 0;
  while (pos < name.size()) {
    auto cp = unicode::decodeCodePoint(name, pos);
    if (!cp || illegalFileNameCharacters(*cp)) return true;
  }
  return false;
}

std::string sanitizedFileName(std::string_view name) {
  if (name.empty()) return "";
  if (!unicode::isValidUtf8(name)) {
    writeLog("bad filename: " + std::string(name));
    return std::string(unsupportedFileNameReplacement);
  }

  std::string kept;
  kept.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::size_t start = pos;
    auto cp = unicode::decodeCodePoint(name, pos);
    if (cp && !illegalFileNameCharacters(*cp)) kept.append(name.substr(start, pos - start));
  }

  kept = unicode::truncatedToUtf16Units(kept, maxFileNameUtf16Units);
  if (kept.empty()) return "";

  auto nfd = unicode::decomposed(kept);
  if (!nfd) {  // cannot happen for valid input; kept for safety
    writeLog("bad filename: " + std::string(name));
    return std::string(unsupportedFileNameReplacement);
  }
  return unicode::truncatedToBytes(*nfd, maxFileNameBytes);
}

bool isValidEmail(std::string_view text) {
  if (text.size() > maxEmailLength) return false;
  static const std::regex pattern("[A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,20}");
  return std::regex_match(text.begin(), text.end(), pattern);
}

std::string newUUIDString() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_upper(uuid, text);
  return std::string(text, 36);
}

}  // namespace korimo

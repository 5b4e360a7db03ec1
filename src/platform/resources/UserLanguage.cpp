/*
 * Picks the user's locale from the environment and turns it into names to try, the most specific
 * first.
 */
#include "platform/resources/UserLanguage.h"

#include <cstdlib>

namespace korimo::platform {

std::vector<std::string> languageCandidates(std::string_view locale) {
  // language[_territory][.codeset][@modifier]
  std::string_view name = locale.substr(0, locale.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return {};
  if (name.find('/') != std::string_view::npos || name.front() == '.') return {};

  // "de_AT.UTF-8" gives "de_AT", then "de"; plain "de" gives only itself.
  std::vector<std::string> out{std::string(name)};
  if (auto sep = name.find('_'); sep != std::string_view::npos && sep > 0) {
    out.emplace_back(name.substr(0, sep));
  }
  return out;
}

std::vector<std::string> preferredLanguageCandidates() {
  if (const char* list = std::getenv("LANGUAGE"); list != nullptr) {
    std::string_view rest(list);
    while (!rest.empty()) {
      auto colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      // The first non-empty entry decides alone: ":de:fr" uses "de", and "C:de" gives no
      // candidates.
      if (!entry.empty()) return languageCandidates(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // In POSIX order of precedence; the first non-empty one decides, even when it is "C".
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    if (value != nullptr && value[0] != '\0') return languageCandidates(value);
  }
  return {};
}

}  // namespace korimo::platform

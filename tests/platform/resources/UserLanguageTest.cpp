/*
 * Checks how locale settings turn into language names to try, the full locale before the bare
 * language. One table gives single settings to languageCandidates; the other puts whole
 * environments in place and asks preferredLanguageCandidates. That second test changes the process
 * environment, and each of its rows writes all four variables, so no value of an earlier row
 * decides a later one.
 */
#include "platform/resources/UserLanguage.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korimo::platform {
namespace {

using Names = std::vector<std::string>;

TEST(UserLanguage, CandidatesOfOneLocaleSetting) {
  const std::pair<const char*, Names> cases[] = {
      {"de_DE.UTF-8", {"de_DE", "de"}},
      {"de_DE@euro", {"de_DE", "de"}},
      {"sr_RS.UTF-8@latin", {"sr_RS", "sr"}},
      {"fr", {"fr"}},
      {"pt_BR", {"pt_BR", "pt"}},
      {"C", {}},
      {"C.UTF-8", {}},
      {"POSIX", {}},
      {"", {}},
      {".UTF-8", {}},
      {"../etc", {}},
      {"a/b", {}},
  };
  for (const auto& [locale, expected] : cases) {
    EXPECT_EQ(languageCandidates(locale), expected) << '"' << locale << '"';
  }
}

TEST(UserLanguage, EnvironmentPrecedence) {
  struct Case {
    const char* language;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    Names expected;
  };
  // Only the first non-empty LANGUAGE entry counts: "fr_CA:de" gives fr_CA and fr without de, and
  // ":de:fr" gives de. An empty variable is passed over like an unset one.
  const Case cases[] = {
      {"fr_CA:de", "it_IT.UTF-8", "es_ES", "nl_NL", {"fr_CA", "fr"}},
      {":de:fr", nullptr, nullptr, nullptr, {"de"}},
      {"", "it_IT.UTF-8", "es_ES", "nl_NL", {"it_IT", "it"}},
      {nullptr, "", "es_ES", "nl_NL", {"es_ES", "es"}},
      {nullptr, nullptr, nullptr, "nl_NL.UTF-8", {"nl_NL", "nl"}},
      // LC_ALL=C is a setting: it names no language and ends the search.
      {nullptr, "C", "es_ES", "nl_NL", {}},
      {nullptr, nullptr, nullptr, nullptr, {}},
  };
  auto put = [](const char* var, const char* value) {
    if (value == nullptr) {
      unsetenv(var);
    } else {
      setenv(var, value, 1);
    }
  };
  for (const auto& c : cases) {
    put("LANGUAGE", c.language);
    put("LC_ALL", c.lcAll);
    put("LC_MESSAGES", c.lcMessages);
    put("LANG", c.lang);
    EXPECT_EQ(preferredLanguageCandidates(), c.expected)
        << "LANGUAGE=" << (c.language ? c.language : "(unset)");
  }
}

}  // namespace
}  // namespace korimo::platform

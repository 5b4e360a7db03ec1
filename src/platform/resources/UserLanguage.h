// The user's interface language, read from the locale environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korimo::platform {

// The language names to try for one locale setting, most specific first:
// "de_DE.UTF-8" and "de_DE@euro" give {"de_DE", "de"}, "fr" gives {"fr"}.
// "C", "POSIX" (with or without an encoding) and "" give nothing, meaning
// "no preference". Names that could step out of a folder ("/", a leading
// ".") give nothing either.
std::vector<std::string> languageCandidates(std::string_view locale);

// The candidates of the user's setting: the first non-empty entry of the
// colon list in $LANGUAGE, else $LC_ALL, else $LC_MESSAGES, else $LANG (the
// first of these that is set and not empty). Empty when that setting names
// no language. Reads the environment on every call.
std::vector<std::string> preferredLanguageCandidates();

}  // namespace korimo::platform

// Looks up every text the user sees by key. A lookup tries the main bundle
// (the user's language) first, then the development-language bundle, and
// answers the key itself when neither has it. Lookups never fail.
//
// Only static operations. Process-wide state, in Localizer.cpp:
//   - key suffixes: guarded by their own mutex;
//   - the cached development-language ("native") bundle and its load time:
//     guarded by one mutex, so a lookup sees either no bundle or a complete
//     one. The two mutexes are never held together; the native-bundle mutex
//     may be held while the process clock's own lock is taken (now()).
// All operations may run on any thread, except the menu operations, which
// run wherever the menus live (the user-interface thread).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/LocalizableMenu.h"
#include "foundation/StringsBundle.h"

namespace korimo {

// The program's name as the user sees it (stands in for the title of the
// application menu).
inline constexpr std::string_view applicationName = "Korimo";

// The default value passed to a bundle lookup so that a missing key can be
// told apart from a translation. A translation with exactly this text is
// therefore treated as missing.
inline constexpr std::string_view localizerNotFoundValue = "__NOT_FOUND__";

class Localizer {
 public:
  Localizer() = delete;

  // How long a loaded development-language bundle stays cached. A use does
  // not extend it; the first use after it runs out loads the bundle again.
  static constexpr std::chrono::seconds nativeBundleLifetime{5};

  // The text of `key` in `table` (none = the default table): the user's
  // language, else the development language, else the key itself.
  static std::string localizedStringForKey(std::string_view key,
                                           std::optional<std::string_view> table = {});

  // The text of `key` for `count` things, by the plural rule of the
  // language in use: the table's "key#one" or "key#other" (the categories
  // of pluralCategory), else "key#other", else "key". The text is still a
  // format: the count is filled in by the caller.
  static std::string localizedCountFormat(std::string_view key, long long count,
                                          std::optional<std::string_view> table = {});

  // The plural category ("one" or "other") of `count` in `language`.
  static std::string pluralCategory(std::string_view language, long long count);

  // The development-language text of `key`, whatever the user's language;
  // the key itself when that language has none.
  static std::string nonLocalizedStringForKey(std::string_view key,
                                              std::optional<std::string_view> table = {});

  // Titles of the standard alert buttons ("button-ok", "button-cancel",
  // "button-yes", "button-no", "button-dont-show").
  static std::string okButtonTitle();
  static std::string cancelButtonTitle();
  static std::string yesButtonTitle();
  static std::string noButtonTitle();
  static std::string dontShowAgainButtonTitle();

  // Localises one item under the key prefix + "_" + its title (its
  // submenu's title when it has one; "Apple" stands for the application's
  // name). Without a translation the title stays. A submenu gets the same
  // title and its items are localised under that key as their prefix, so
  // nested keys read prefix_Title_Subtitle. Items with an empty title are
  // left alone. Finally, an item aimed at the application delegate is
  // validated.
  static void localizeMenuItem(LocalizableMenuItem& item, std::string_view prefix,
                               std::optional<std::string_view> table = {});
  // localizeMenuItem for every item of `menu`, in order.
  static void localizeMenu(LocalizableMenu& menu, std::string_view prefix,
                           std::optional<std::string_view> table = {});

  // Drops the cached development-language bundle at once.
  static void cleanNativeBundle();

  // The lookup of `key` in one bundle, preferring suffixed variants: for
  // each key suffix from the last to the first, key + suffix is tried; the
  // first one the bundle has wins. Otherwise the bundle's answer for the
  // plain key with `value` as default (the key when `value` is none or
  // empty).
  static std::string localizedStringForKey(std::string_view key,
                                           std::optional<std::string_view> value,
                                           std::optional<std::string_view> table,
                                           const StringsBundle& bundle);

  // Variants of every key preferred over the plain key, later ones first.
  // Empty at start.
  static std::vector<std::string> keySuffixes();
  static void setKeySuffixes(std::vector<std::string> suffixes);

  // The cached development-language bundle, loaded when absent or older
  // than nativeBundleLifetime. None, after a log line "Can't locate native
  // localization(<language>)", when that language's folder does not exist;
  // that is retried (and logged) on every call.
  static std::shared_ptr<const StringsBundle> nativeBundle();
};

// The text of `key` in the user's language.
inline std::string localizedText(const char* key) { return Localizer::localizedStringForKey(key); }

}  // namespace korimo

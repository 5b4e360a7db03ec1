/*
 * Turns a key into display text through two string bundles, each searched with the key suffixes
 * first. The two-argument lookup asks the main bundle with a sentinel default and, on a miss, asks
 * the cached native bundle with the key as default; the count, button and menu operations build
 * their keys and go through it. The suffix list and the cached bundle sit behind separate mutexes
 * of equal rank, so neither may be taken while the other is held.
 */
#include "foundation/Localizer.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "foundation/RankedMutex.h"

namespace korimo {

namespace {

struct SuffixState {
  RankedMutex mu{lockRank::localizer, "the localiser mu"};  // takes leaf locks only
  // protects the following
  std::vector<std::string> suffixes;
};

struct NativeBundleCache {
  RankedMutex mu{lockRank::localizer, "the localiser mu"};  // takes leaf locks only
  // protects the following
  std::shared_ptr<const StringsBundle> bundle;
  Time loadedAt;
};

// Never destroyed: lookups may run on other threads while the process exits.
SuffixState& suffixState() {
  static auto* state = new SuffixState();
  return *state;
}

NativeBundleCache& nativeCache() {
  static auto* cache = new NativeBundleCache();
  return *cache;
}

}  // namespace

std::string Localizer::localizedStringForKey(std::string_view key,
                                             std::optional<std::string_view> table) {
  std::string r = localizedStringForKey(key, localizerNotFoundValue, table, StringsBundle::main());
  if (r != localizerNotFoundValue) return r;
  // `native` holds a reference for the whole lookup, so the bundle survives being dropped from the
  // cache meanwhile. The cache lock is already released here, as the lookup takes the suffix lock
  // of the same rank.
  if (auto native = nativeBundle()) return localizedStringForKey(key, key, table, *native);
  return std::string(key);
}

std::string Localizer::pluralCategory(std::string_view language, long long count) {
  // Keeps the part before the first "_" or "-": "pt-BR" gives "pt". With no separator,
  // find_first_of returns npos and substr keeps the whole string.
  const std::string_view base = language.substr(0, language.find_first_of("_-"));
  // Languages without plural forms, and those where zero takes the singular.
  for (std::string_view none : {"ja", "ko", "zh", "th", "vi", "id"}) {
    if (base == none) return "other";
  }
  for (std::string_view zeroOne : {"fr", "pt"}) {
    if (base == zeroOne) return count == 0 || count == 1 ? "one" : "other";
  }
  return count == 1 ? "one" : "other";
}

std::string Localizer::localizedCountFormat(std::string_view key, long long count,
                                            std::optional<std::string_view> table) {
  const std::string category = pluralCategory(StringsBundle::main().language(), count);
  // A missing key comes back as itself, which is how a miss is recognised. With "files" and a
  // count of 1 in "en", the order is "files#one", "files#other", then "files".
  for (const std::string& variant : {std::string(key) + "#" + category, std::string(key) + "#other"}) {
    std::string text = localizedStringForKey(variant, table);
    if (text != variant) return text;
  }
  return localizedStringForKey(key, table);
}

std::string Localizer::nonLocalizedStringForKey(std::string_view key,
                                                std::optional<std::string_view> table) {
  if (auto native = nativeBundle()) return localizedStringForKey(key, key, table, *native);
  return std::string(key);
}

std::string Localizer::okButtonTitle() { return localizedStringForKey("button-ok"); }
std::string Localizer::cancelButtonTitle() { return localizedStringForKey("button-cancel"); }
std::string Localizer::yesButtonTitle() { return localizedStringForKey("button-yes"); }
std::string Localizer::noButtonTitle() { return localizedStringForKey("button-no"); }
std::string Localizer::dontShowAgainButtonTitle() {
  return localizedStringForKey("button-dont-show");
}

void Localizer::localizeMenuItem(LocalizableMenuItem& item, std::string_view prefix,
                                 std::optional<std::string_view> table) {
  LocalizableMenu* submenu = item.submenu();
  std::string title = submenu != nullptr ? submenu->title() : item.title();
  if (!title.empty()) {
    if (title == "Apple") title = applicationName;
    // The key comes from the current title, so this must run before the title is translated.
    // Prefix "menu" and title "File" give "menu_File", and an "Open" item below it gives
    // "menu_File_Open".
    std::string key = std::string(prefix) + "_" + title;
    std::string text = localizedStringForKey(key, table);
    if (text == key) text = title;
    item.setTitle(text);
    if (submenu != nullptr) {
      submenu->setTitle(text);
      // Passes the key rather than the translated text, so nested keys don't depend on the
      // language.
      localizeMenu(*submenu, key, table);
    }
  }
  if (item.isTargetApplicationDelegate()) item.validate();
}

void Localizer::localizeMenu(LocalizableMenu& menu, std::string_view prefix,
                             std::optional<std::string_view> table) {
  for (LocalizableMenuItem* item : menu.items()) {
    if (item != nullptr) localizeMenuItem(*item, prefix, table);
  }
}

void Localizer::cleanNativeBundle() {
  auto& cache = nativeCache();
  std::shared_ptr<const StringsBundle> dropped;
  {
    std::lock_guard guard(cache.mu);
    dropped = std::move(cache.bundle);
    cache.bundle = nullptr;
  }
  // `dropped` goes here, outside the lock; lookups still using it keep it.
}

std::string Localizer::localizedStringForKey(std::string_view key,
                                             std::optional<std::string_view> value,
                                             std::optional<std::string_view> table,
                                             const StringsBundle& bundle) {
  std::vector<std::string> suffixes = keySuffixes();
  // With suffixes {"-a", "-b"}, "title" is tried as "title-b", "title-a", then plain. The sentinel
  // default marks a miss, so `value` is used only for the plain key.
  for (auto it = suffixes.rbegin(); it != suffixes.rend(); ++it) {
    std::string suffixed = std::string(key) + *it;
    std::string r = bundle.localizedString(suffixed, localizerNotFoundValue, table);
    if (r != localizerNotFoundValue) return r;
  }
  return bundle.localizedString(key, value, table);
}

std::vector<std::string> Localizer::keySuffixes() {
  auto& state = suffixState();
  std::lock_guard guard(state.mu);
  // Returns a copy made under the lock, so a running lookup isn't disturbed by setKeySuffixes.
  return state.suffixes;
}

void Localizer::setKeySuffixes(std::vector<std::string> suffixes) {
  auto& state = suffixState();
  std::lock_guard guard(state.mu);
  state.suffixes = std::move(suffixes);
}

std::shared_ptr<const StringsBundle> Localizer::nativeBundle() {
  const std::string language = StringsBundle::main().developmentLocalization();
  auto& cache = nativeCache();
  std::shared_ptr<const StringsBundle> expired;  // released after the lock
  {
    // Held through the load, so concurrent callers wait and share one bundle instead of each
    // loading their own.
    std::lock_guard guard(cache.mu);
    Time now = Clock::shared().now();
    // An age of exactly nativeBundleLifetime counts as expired: a bundle 4 seconds old is served,
    // one 5 seconds old is reloaded.
    if (cache.bundle && now - cache.loadedAt < nativeBundleLifetime) return cache.bundle;
    expired = std::move(cache.bundle);
    cache.bundle = nullptr;

    auto folder = StringsBundle::localizationFolder(language);
    std::error_code ec;
    // The error_code overload doesn't throw; a check that fails reads as no folder.
    if (folder && std::filesystem::is_directory(*folder, ec)) {
      cache.bundle = std::make_shared<const StringsBundle>(language, folder);
      cache.loadedAt = now;
      return cache.bundle;
    }
  }
  writeLog("Can't locate native localization(" + language + ")");
  return nullptr;
}

}  // namespace korimo

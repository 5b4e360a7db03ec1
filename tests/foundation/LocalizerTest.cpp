/*
 * Drives Localizer over string tables that each test writes into a temporary folder, which
 * environment variables make the process's data folder. A lookup tries the user's language, then
 * English, then answers the key itself; the tests walk this chain for plain keys, plural forms,
 * key suffixes and menu trees. The English bundle is cached for a while, so some tests move the
 * shared Clock or drop the cache to force a reload. Tables and environment must be in place before
 * the first lookup, and failures are observed through captured standard error.
 */
#include "foundation/Localizer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Clock.h"
#include "support/TempDir.h"

namespace korimo {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A data folder of our own, made the process's data folder and language
// before the first lookup (the main bundle is fixed on first use; every test
// runs in its own process).
class LocalizerTest : public ::testing::Test {
 protected:
  // Writes one table, for example strings/fr/Localizable.json below the data folder. An existing
  // file is replaced, not merged, so a second call for the same table removes the keys it doesn't
  // repeat.
  void writeTable(const std::string& language, const std::string& table, const json& strings) {
    fs::create_directories(data_ / "strings" / language);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a lookup can read it.
    std::ofstream(data_ / "strings" / language / (table + ".json")) << strings.dump(2);
  }

  void useDataFolder(const char* language) {
    setenv("KORIMO_DATA_DIR", data_.path().c_str(), 1);
    setenv("LANGUAGE", language, 1);
  }

  // The usual tables: English has every key, French a translation of some.
  void writeStandardTables() {
    writeTable("en", "Localizable",
               {{"greeting", "Hello"},
                {"only-en", "Only in English"},
                {"marker", "English marker"},
                {"button-ok", "OK"},
                {"button-cancel", "Cancel"},
                {"button-yes", "Yes"},
                {"button-no", "No"},
                {"button-dont-show", "Don't show again"}});
    writeTable("fr", "Localizable",
               {{"greeting", "Bonjour"},
                {"only-fr", "Seulement en francais"},
                {"marker", "__NOT_FOUND__"},
                {"button-ok", "D'accord"},
                {"button-no", "Non"}});
    writeTable("en", "Other", {{"greeting", "Hello from Other"}});
  }

  // The suffixes and the cached English bundle belong to the process, not to the fixture, so they
  // are put back here.
  void TearDown() override {
    Localizer::setKeySuffixes({});
    Localizer::cleanNativeBundle();
  }

  test::TempDir data_{"korimo-strings"};
};

// Collects what the process writes to standard error while it lives.
class StderrFileCapture {
 public:
  // Redirects the descriptor itself, so both C and C++ output to standard error end up in the
  // file. The original is duplicated first; without that copy there would be nothing to restore.
  StderrFileCapture() {
    saved_ = dup(STDERR_FILENO);
    int fd = open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrFileCapture() { restore(); }
  // Ends the capture before reading, so call it after the lookups whose messages are wanted. A
  // later call reads the same file again.
  std::string text() {
    restore();
    std::ifstream in(dir_ / "stderr");
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  // Runs from both text() and the destructor. The -1 makes the second run do nothing, so a
  // descriptor number that may since have been reused is not closed.
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  test::TempDir dir_{"korimo-stderr"};
  int saved_ = -1;
};

// Counts overlapping matches too, since the search resumes one character further on: "aa" occurs
// twice in "aaa".
size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(LocalizerTest, FallsBackFromUserLanguageToDevelopmentLanguageToKey) {
  writeStandardTables();
  useDataFolder("fr_FR.UTF-8");  // no fr_FR folder: the fr tables serve

  struct Case {
    const char* key;
    std::optional<std::string_view> table;
    const char* localized;
    const char* nonLocalized;
  };
  const Case cases[] = {
      {"greeting", {}, "Bonjour", "Hello"},
      {"only-en", {}, "Only in English", "Only in English"},
      {"only-fr", {}, "Seulement en francais", "only-fr"},
      {"missing", {}, "missing", "missing"},
      // A translation reading "__NOT_FOUND__" counts as no translation.
      {"marker", {}, "English marker", "English marker"},
      {"greeting", "Localizable", "Bonjour", "Hello"},
      // French has no such table: English answers.
      {"greeting", "Other", "Hello from Other", "Hello from Other"},
      {"greeting", "Missing", "greeting", "greeting"},
      // A table name cannot reach outside the language folder.
      {"greeting", "../fr/Localizable", "greeting", "greeting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " in " + std::string(c.table.value_or("default")));
    EXPECT_EQ(Localizer::localizedStringForKey(c.key, c.table), c.localized);
    EXPECT_EQ(Localizer::nonLocalizedStringForKey(c.key, c.table), c.nonLocalized);
  }

  // French has its own OK and No; Cancel, Yes and the last title come from English, so one set of
  // buttons can mix languages.
  EXPECT_EQ(Localizer::okButtonTitle(), "D'accord");
  EXPECT_EQ(Localizer::cancelButtonTitle(), "Cancel");
  EXPECT_EQ(Localizer::yesButtonTitle(), "Yes");
  EXPECT_EQ(Localizer::noButtonTitle(), "Non");
  EXPECT_EQ(Localizer::dontShowAgainButtonTitle(), "Don't show again");
}

TEST_F(LocalizerTest, CountFormatsFollowTheLanguagesPluralRule) {
  writeTable("en", "Localizable",
             {{"files#one", "%d file"}, {"files#other", "%d files"}, {"only-other#other", "%d things"},
              {"plain", "%d plain"}});
  writeTable("fr", "Localizable", {{"files#one", "%d fichier"}, {"files#other", "%d fichiers"}});
  useDataFolder("fr_FR.UTF-8");
  struct Case {
    const char* key;
    long long count;
    const char* format;
  };
  // The category follows the language whose table is being read. For "only-other" with 1, French
  // has no form at all; English asks for "only-other#one", doesn't find it and takes
  // "only-other#other". For "plain" the bare key serves.
  const Case cases[] = {
      // French: zero and one take the singular.
      {"files", 0, "%d fichier"},
      {"files", 1, "%d fichier"},
      {"files", 2, "%d fichiers"},
      // Only an "other" form, or no plural forms at all, in English.
      {"only-other", 1, "%d things"},
      {"plain", 1, "%d plain"},
      {"missing", 3, "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.count));
    // The answer is still a format: the count picks the form but isn't filled in.
    EXPECT_EQ(Localizer::localizedCountFormat(c.key, c.count), c.format);
  }
  EXPECT_EQ(Localizer::pluralCategory("en", 1), "one");
  EXPECT_EQ(Localizer::pluralCategory("en_GB", 0), "other");
  EXPECT_EQ(Localizer::pluralCategory("ja", 1), "other");
}

TEST_F(LocalizerTest, UnavailableUserLanguageUsesDevelopmentLanguage) {
  writeStandardTables();
  // Only the first entry of LANGUAGE counts; there is no German.
  useDataFolder("de_DE:fr");
  // The French tables exist and French is second in the list, yet English is chosen.
  EXPECT_EQ(StringsBundle::main().language(), "en");
  EXPECT_EQ(Localizer::localizedStringForKey("greeting"), "Hello");
  EXPECT_EQ(Localizer::okButtonTitle(), "OK");
}

TEST_F(LocalizerTest, CLocaleUsesDevelopmentLanguage) {
  writeStandardTables();
  // Set by hand rather than through useDataFolder, which would set LANGUAGE; here it has to be
  // absent so that LC_ALL is consulted.
  setenv("KORIMO_DATA_DIR", data_.path().c_str(), 1);
  unsetenv("LANGUAGE");
  setenv("LC_ALL", "C.UTF-8", 1);
  setenv("LANG", "fr_FR.UTF-8", 1);  // LC_ALL takes precedence
  EXPECT_EQ(Localizer::localizedStringForKey("greeting"), "Hello");
}

TEST_F(LocalizerTest, BundleLookupAnswersDefaultValueOrKey) {
  writeStandardTables();
  useDataFolder("fr");
  // The user's language is French, but an explicit bundle is searched alone, so "greeting" gives
  // "Hello" and not "Bonjour".
  StringsBundle bundle("en", data_.path() / "strings" / "en");
  EXPECT_EQ(Localizer::localizedStringForKey("greeting", "dflt", {}, bundle), "Hello");
  EXPECT_EQ(Localizer::localizedStringForKey("missing", "dflt", {}, bundle), "dflt");
  // An empty default counts as no default: the key comes back, not an empty string.
  EXPECT_EQ(Localizer::localizedStringForKey("missing", "", {}, bundle), "missing");
  EXPECT_EQ(Localizer::localizedStringForKey("missing", std::nullopt, {}, bundle), "missing");

  // A bundle without a folder has no tables, so its lookups end at the key.
  StringsBundle nowhere("en", std::nullopt);
  EXPECT_EQ(Localizer::localizedStringForKey("greeting", std::nullopt, {}, nowhere), "greeting");
}

TEST_F(LocalizerTest, UnreadableTableCountsAsMissing) {
  writeStandardTables();
  fs::create_directories(data_ / "strings" / "fr");
  // Cuts the JSON off in the middle of a string, replacing the good French table. The whole table
  // then counts as missing and English answers.
  std::ofstream(data_ / "strings" / "fr" / "Localizable.json") << "{\"greeting\": \"Bon";
  // A value that isn't a string makes only its own key missing; "text" in the same table still
  // answers.
  writeTable("en", "Odd", {{"number", 3}, {"text", "Text"}});
  useDataFolder("fr");
  StderrFileCapture err;
  EXPECT_EQ(Localizer::localizedStringForKey("greeting"), "Hello");
  EXPECT_EQ(Localizer::localizedStringForKey("number", "Odd"), "number");
  EXPECT_EQ(Localizer::localizedStringForKey("text", "Odd"), "Text");
  EXPECT_NE(err.text().find("Can't read strings table"), std::string::npos);
}

TEST_F(LocalizerTest, LaterKeySuffixWins) {
  writeStandardTables();
  // Replaces the standard tables, so only the keys listed here and in the English table below
  // exist.
  writeTable("fr", "Localizable",
             {{"both", "plain fr"},
              {"both-a", "variant a"},
              {"both-b", "variant b"},
              {"first", "plain first"},
              {"first-a", "first a"},
              {"plain", "plain only"}});
  writeTable("en", "Localizable",
             {{"en-only", "plain en"}, {"en-only-b", "en b"}, {"both", "plain en"}});
  useDataFolder("fr");
  Localizer::setKeySuffixes({"-a", "-b"});
  EXPECT_EQ(Localizer::keySuffixes(), (std::vector<std::string>{"-a", "-b"}));

  // Suffixes are tried from the last to the first, then the bare key. "both" finds "both-b" at
  // once; "first" has no "-b" form and takes "first-a"; "plain" has neither. "en-only" has nothing
  // in French, so the English "en-only-b" answers.
  const std::pair<const char*, const char*> cases[] = {
      {"both", "variant b"},
      {"first", "first a"},
      {"plain", "plain only"},
      {"en-only", "en b"},
      {"none", "none"},
  };
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(Localizer::localizedStringForKey(key), expected) << key;
  }
  // English holds neither "both-a" nor "both-b", so the bare key answers here even with the
  // suffixes set.
  EXPECT_EQ(Localizer::nonLocalizedStringForKey("both"), "plain en");

  Localizer::setKeySuffixes({});
  EXPECT_EQ(Localizer::localizedStringForKey("both"), "plain fr");
}

TEST_F(LocalizerTest, MissingDevelopmentLanguageLogsOnEveryAttemptAndAnswersKey) {
  writeTable("fr", "Localizable", {{"greeting", "Bonjour"}});
  useDataFolder("fr");
  StderrFileCapture err;
  EXPECT_EQ(Localizer::localizedStringForKey("greeting"), "Bonjour");
  EXPECT_EQ(Localizer::localizedStringForKey("missing"), "missing");
  EXPECT_EQ(Localizer::nonLocalizedStringForKey("greeting"), "greeting");
  EXPECT_EQ(Localizer::nativeBundle(), nullptr);
  // The three are the lookup of "missing", the non-localised lookup and the direct nativeBundle
  // call. "greeting" was found in French and never needed English, so it logs nothing. The failure
  // isn't cached, or the count would be 1.
  EXPECT_EQ(countOf(err.text(), "Can't locate native localization(en)"), 3u);
}

TEST_F(LocalizerTest, NoDataFolderAtAllAnswersKeys) {
  setenv("KORIMO_DATA_DIR", (data_ / "absent").c_str(), 1);
  setenv("LANGUAGE", "fr", 1);
  StderrFileCapture err;
  EXPECT_EQ(Localizer::okButtonTitle(), "button-ok");
  EXPECT_NE(err.text().find("Can't locate native localization(en)"), std::string::npos);
}

TEST_F(LocalizerTest, NativeBundleIsDroppedFiveSecondsAfterLoading) {
  writeStandardTables();
  useDataFolder("fr");
  // Leaves English with this one key. French doesn't have "only-en", so looking it up shows which
  // English table is in use.
  auto rewriteEnglish = [&](const char* text) {
    writeTable("en", "Localizable", {{"only-en", text}});
  };

  // Loads the bundle and starts its five seconds. Keeping the pointer also keeps the object alive,
  // so a reloaded bundle can't get the same address and the later comparison of pointers is
  // reliable.
  auto first = Localizer::nativeBundle();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Localizer::localizedStringForKey("only-en"), "Only in English");
  rewriteEnglish("Changed once");

  // A use within the lifetime neither reloads nor extends it.
  Clock::shared().advance(std::chrono::seconds(3));
  EXPECT_EQ(Localizer::localizedStringForKey("only-en"), "Only in English");
  EXPECT_EQ(Localizer::nativeBundle(), first);
  // (Real time passes too: leave it half a second of slack.)
  Clock::shared().advance(std::chrono::milliseconds(1500));
  // 3 s and 1.5 s make 4.5 s since loading, so the old text still answers although the file has
  // changed.
  EXPECT_EQ(Localizer::nonLocalizedStringForKey("only-en"), "Only in English");

  Clock::shared().advance(std::chrono::milliseconds(500));  // 5 s after loading
  EXPECT_EQ(Localizer::localizedStringForKey("only-en"), "Changed once");
  EXPECT_NE(Localizer::nativeBundle(), first);

  // cleanNativeBundle drops it at once.
  rewriteEnglish("Changed twice");
  EXPECT_EQ(Localizer::localizedStringForKey("only-en"), "Changed once");
  Localizer::cleanNativeBundle();
  EXPECT_EQ(Localizer::localizedStringForKey("only-en"), "Changed twice");
  // The bundle handed out earlier still answers for its holder.
  EXPECT_EQ(first->localizedString("only-en"), "Only in English");
}

TEST_F(LocalizerTest, ConcurrentLookupsAcrossReloadsAgree) {
  writeStandardTables();
  useDataFolder("fr");
  std::vector<std::thread> threads;
  // The threads only count mismatches, and the main thread checks the total after joining them.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Thread 0 drops the cached bundle and thread 1 moves the clock 6 s, past the five-second
        // lifetime; each does so 30 times in its 300 rounds. The other two only look up, so
        // reloads happen in the middle of their calls.
        if (t == 0 && i % 10 == 0) Localizer::cleanNativeBundle();
        if (t == 1 && i % 10 == 0) Clock::shared().advance(std::chrono::seconds(6));
        // Both lookups end in the English bundle, the one being reloaded: French has no "only-en",
        // and the second call skips the user's language.
        if (Localizer::localizedStringForKey("only-en") != "Only in English") ++wrong;
        if (Localizer::nonLocalizedStringForKey("greeting") != "Hello") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A menu tree in memory, recording validations.
class FakeMenu;

class FakeItem : public LocalizableMenuItem {
 public:
  explicit FakeItem(std::string title, bool delegateTarget = false)
      : title_(std::move(title)), delegateTarget_(delegateTarget) {}
  std::string title() const override { return title_; }
  void setTitle(const std::string& t) override { title_ = t; }
  LocalizableMenu* submenu() const override;
  bool isTargetApplicationDelegate() const override { return delegateTarget_; }
  void validate() override { ++validations; }

  std::unique_ptr<FakeMenu> sub;
  int validations = 0;

 private:
  std::string title_;
  bool delegateTarget_;
};

class FakeMenu : public LocalizableMenu {
 public:
  explicit FakeMenu(std::string title) : title_(std::move(title)) {}
  std::string title() const override { return title_; }
  void setTitle(const std::string& t) override { title_ = t; }
  // The pointers are borrowed: the menu keeps ownership, and they are valid only while it lives.
  std::vector<LocalizableMenuItem*> items() const override {
    std::vector<LocalizableMenuItem*> out;
    for (auto& i : items_) out.push_back(i.get());
    return out;
  }
  // The reference stays valid when more items are added, because the vector moves the owning
  // pointers and not the items.
  FakeItem& add(std::string title, bool delegateTarget = false) {
    items_.push_back(std::make_unique<FakeItem>(std::move(title), delegateTarget));
    return *items_.back();
  }
  // The item and its submenu have separate titles, so a test can tell which of them forms the key.
  FakeMenu& addSubmenu(std::string itemTitle, std::string menuTitle) {
    auto& item = add(std::move(itemTitle));
    item.sub = std::make_unique<FakeMenu>(std::move(menuTitle));
    return *item.sub;
  }
  FakeItem& item(size_t i) { return *items_.at(i); }

 private:
  std::string title_;
  std::vector<std::unique_ptr<FakeItem>> items_;
};

// Defined down here because turning a FakeMenu pointer into a LocalizableMenu pointer needs the
// complete class.
LocalizableMenu* FakeItem::submenu() const { return sub.get(); }

TEST_F(LocalizerTest, LocalizesMenuTreeWithNestedKeys) {
  writeTable("en", "Localizable",
             {{"Main_File", "File"},
              {"Main_File_Open", "Open..."},
              {"Main_File_Recent_Clear", "Clear Menu"},
              {"Main_Help", "Help"}});
  writeTable("fr", "Localizable",
             {{"Main_File", "Fichier"},
              {"Main_File_Open", "Ouvrir..."},
              {"Main_File_Recent", "Recents"},
              {"Bar_Korimo", "Korimo en francais"}});
  useDataFolder("fr");

  FakeMenu main("Main");
  FakeItem& apple = main.add("Apple", /*delegateTarget=*/true);
  // The submenu's title names the key, not the item's own title.
  FakeMenu& file = main.addSubmenu("ignored", "File");
  file.add("Open", true);
  file.add("Close");
  FakeItem& separator = file.add("", true);
  FakeMenu& recent = file.addSubmenu("", "Recent");
  recent.add("Clear");
  main.add("Help");
  // An empty submenu title: nothing under it is localised.
  FakeMenu& blank = main.addSubmenu("Blank", "");
  blank.add("Main_File");

  // Keys grow along the path. The submenu "File" under "Main" gives "Main_File", its item "Open"
  // gives "Main_File_Open", and "Clear" inside "Recent" gives "Main_File_Recent_Clear", which only
  // English has, hence "Clear Menu".
  Localizer::localizeMenu(main, "Main");

  EXPECT_EQ(apple.title(), "Korimo");  // no translation: the application's name
  EXPECT_EQ(apple.validations, 1);
  // A submenu's text goes to both the item that opens it and the menu itself.
  EXPECT_EQ(main.item(1).title(), "Fichier");
  EXPECT_EQ(file.title(), "Fichier");
  EXPECT_EQ(file.item(0).title(), "Ouvrir...");
  EXPECT_EQ(file.item(0).validations, 1);
  // "Main_File_Close" is in no table, so the title stays as it was instead of turning into the
  // key. Its target isn't the application delegate, so it isn't validated either.
  EXPECT_EQ(file.item(1).title(), "Close");
  EXPECT_EQ(file.item(1).validations, 0);
  EXPECT_EQ(separator.title(), "");
  EXPECT_EQ(separator.validations, 1);  // validated even though left untitled
  EXPECT_EQ(file.item(3).title(), "Recents");
  EXPECT_EQ(recent.title(), "Recents");
  EXPECT_EQ(recent.item(0).title(), "Clear Menu");
  EXPECT_EQ(main.item(2).title(), "Help");
  EXPECT_EQ(main.item(3).title(), "Blank");
  // This title is itself an existing key, so it would have changed had the walk gone below the
  // blank submenu with an empty prefix.
  EXPECT_EQ(blank.item(0).title(), "Main_File");

  FakeMenu bar("Bar");
  FakeItem& translatedApple = bar.add("Apple");
  Localizer::localizeMenuItem(translatedApple, "Bar");
  // An item titled "Apple" is looked up under "Bar_Korimo", not "Bar_Apple".
  EXPECT_EQ(translatedApple.title(), "Korimo en francais");
  EXPECT_EQ(translatedApple.validations, 0);
}

TEST(LocalizerInstalledTables, AnswerTheButtonTitles) {
  // KORIMO_DATA_DIR points at the build's copy of the installed resources.
  if (std::getenv("KORIMO_DATA_DIR") == nullptr) GTEST_SKIP() << "run through ctest";
  // There is no need for tables named en_US: the region is dropped when only the plain language is
  // present.
  setenv("LANGUAGE", "en_US.UTF-8", 1);
  EXPECT_EQ(Localizer::okButtonTitle(), "OK");
  EXPECT_EQ(Localizer::cancelButtonTitle(), "Cancel");
  EXPECT_EQ(Localizer::yesButtonTitle(), "Yes");
  EXPECT_EQ(Localizer::noButtonTitle(), "No");
  EXPECT_EQ(Localizer::dontShowAgainButtonTitle(), "Don't show again");
  EXPECT_EQ(Localizer::localizedStringForKey("add-to-keychain-label"),
            "Save password in the keyring");
}

}  // namespace
}  // namespace korimo

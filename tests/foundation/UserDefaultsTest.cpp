/*
 * Checks the settings store, which saves the user's values to one JSON file and keeps registered
 * defaults in memory only. The tests work on the shared object from standardUserDefaults();
 * restartProcessSettings() drops it, so the next use reads the file and shows what was really
 * saved. After such a restart the object has to be fetched again. The fixture clears both the
 * folder and the object, because either one would carry values into the next test.
 */
#include "foundation/UserDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <thread>

#include "foundation/MountPreferencesKeys.h"
#include "platform/xdg/XdgPaths.h"

namespace korimo {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Builds the expected location from the platform names instead of asking the store, so a store
// that writes elsewhere fails the tests.
fs::path standardFile() {
  return fs::path(platform::configHome()) / platform::applicationFolderName / "defaults.json";
}

// Reads the disk without going through the store, so values held only in memory cannot pass as
// saved. A missing or broken file makes the parser throw, which fails the test.
json readFile(const fs::path& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// Drops the standard object so the next use opens the file again, as a new
// run of the program would.
void restartProcessSettings() { (void)replaceStandardUserDefaultsForTesting(nullptr); }

// Every test starts from a fresh account, also when several run in one
// process.
class UserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both steps are needed: an object left in memory would still answer old values, and a file
    // left on disk would hand them to the next object.
    fs::remove_all(standardFile().parent_path());
    restartProcessSettings();
  }
};

TEST_F(UserDefaultsTest, RegisteredDefaultsOnAFreshAccount) {
  registerDefaultPreferences();
  UserDefaults& defaults = standardUserDefaults();

  using K = MountPreferencesKeys;
  struct Case {
    K key;
    std::optional<json> expected;  // none: not registered
  };
  // The seven rows with a value are the registered defaults; the size check further down counts
  // the same seven.
  const Case cases[] = {
      {K::CustomPluginSettings, json::array()},
      {K::AutoMount, true},
      {K::AutoLaunch, std::nullopt},
      {K::AppleDouble, false},
      {K::DontShowReminder, std::nullopt},
      {K::DontShowQuitReminder, std::nullopt},
      {K::VolumesPath, std::nullopt},
      {K::SkipFinderSyncEnableNotif, std::nullopt},
      {K::EnableEncrypt, true},
      {K::SkipWelcomeEncrypt, std::nullopt},
      {K::MountAsNetwork, false},
      {K::AllowOthers, false},
      {K::DisableThumnails, true},
      {K::HasSeenSignUp, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string& key = rawValue(c.key);
    EXPECT_EQ(defaults.objectForKey(key), c.expected) << key;
    // An unregistered key and the empty array both read as false, so only the rows with a JSON
    // true expect true.
    EXPECT_EQ(defaults.boolForKey(key), c.expected == json(true)) << key;
  }
  EXPECT_EQ(defaults.arrayForKey("CustomPluginSettings"), json::array());
  EXPECT_EQ(defaults.dictionaryRepresentation().size(), 7u);

  // Registration is in memory only: nothing is written for it, and a save
  // caused by another key carries only that key.
  EXPECT_FALSE(fs::exists(standardFile()));
  defaults.setObject("/media/volumes", rawValue(K::VolumesPath));
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(readFile(standardFile()), (json{{"VolumesPath", "/media/volumes"}}));
}

TEST_F(UserDefaultsTest, UserValueWinsOverRegistrationAcrossRuns) {
  registerDefaultPreferences();
  standardUserDefaults().setBool(false, "auto-mount");
  // The registered default for this key is true, so a false can only be the user's own value.
  // Registering again must not cover it, neither in this run nor after the restart below.
  registerDefaultPreferences();
  EXPECT_FALSE(standardUserDefaults().boolForKey("auto-mount"));

  restartProcessSettings();
  registerDefaultPreferences();
  EXPECT_FALSE(standardUserDefaults().boolForKey("auto-mount"));
  EXPECT_EQ(standardUserDefaults().objectForKey("auto-mount"), json(false));

  // Removing the user's value lets the registered default answer again.
  standardUserDefaults().removeObjectForKey("auto-mount");
  EXPECT_TRUE(standardUserDefaults().boolForKey("auto-mount"));
  // If the removal had not reached the file, the stored false would come back here.
  restartProcessSettings();
  registerDefaultPreferences();
  EXPECT_TRUE(standardUserDefaults().boolForKey("auto-mount"));
}

TEST_F(UserDefaultsTest, StoredKeysAndKeysFromStrings) {
  using K = MountPreferencesKeys;
  struct Case {
    K key;
    const char* stored;
  };
  // These strings are the keys in saved settings files. Changing one would leave values already
  // saved under it unread.
  const Case table[] = {
      {K::CustomPluginSettings, "CustomPluginSettings"},
      {K::AutoMount, "auto-mount"},
      {K::AutoLaunch, "auto-launch"},
      {K::AppleDouble, "apple-double"},
      {K::DontShowReminder, "DontShowReminder"},
      {K::DontShowQuitReminder, "DontShowQuitReminder"},
      {K::VolumesPath, "VolumesPath"},
      {K::SkipFinderSyncEnableNotif, "SkipFinderSyncEnableNotif"},
      {K::EnableEncrypt, "EnableEncrypt"},
      {K::SkipWelcomeEncrypt, "SkipWelcomeEncrypt"},
      {K::MountAsNetwork, "MountAsNetwork"},
      {K::AllowOthers, "AllowOthers"},
      {K::DisableThumnails, "DisableThumnails"},
      {K::HasSeenSignUp, "HasSeenSignUp"},
  };
  // Must hold before the loop, which uses one index for both arrays.
  ASSERT_EQ(std::size(table), allMountPreferencesKeys.size());
  for (size_t i = 0; i < std::size(table); ++i) {
    EXPECT_EQ(allMountPreferencesKeys[i], table[i].key) << "declaration order at " << i;
    EXPECT_EQ(rawValue(table[i].key), table[i].stored);
    EXPECT_EQ(mountPreferencesKeyFromString(table[i].stored), table[i].key) << table[i].stored;
  }

  // Only the whole stored key, with its exact case, names a key.
  for (const char* text : {"AutoMount", "Auto-Mount", "auto-mount ", " auto-mount", "auto",
                           "DisableThumbnails", "disablethumnails", "", "auto-mount\n"}) {
    EXPECT_EQ(mountPreferencesKeyFromString(text), std::nullopt) << '"' << text << '"';
  }
  // The explicit length of 12 takes in the NUL and the "x" after the ten letters, so a comparison
  // that stopped at the NUL would wrongly find the key.
  EXPECT_EQ(mountPreferencesKeyFromString(std::string_view("auto-mount\0x", 12)), std::nullopt);
}

TEST_F(UserDefaultsTest, TypedReadersAndRemoval) {
  UserDefaults& defaults = standardUserDefaults();
  struct BoolCase {
    json value;
    bool expected;
  };
  // Numbers are true unless zero, so -3 and 2.5 count. Strings are read by their text: "YES",
  // "True" and "12" are true, "0", "no" and "abc" are not. Arrays and objects are false even when
  // they hold something.
  const BoolCase bools[] = {
      {true, true},      {false, false},    {1, true},         {0, false},
      {-3, true},        {2.5, true},       {0.0, false},      {"YES", true},
      {"true", true},    {"True", true},    {"12", true},      {"0", false},
      {"no", false},     {"abc", false},    {"", false},       {json::array({1}), false},
      {json::object(), false},
  };
  for (const BoolCase& c : bools) {
    defaults.setObject(c.value, "flag");
    EXPECT_EQ(defaults.boolForKey("flag"), c.expected) << c.value.dump();
  }
  EXPECT_FALSE(defaults.boolForKey("never-set"));

  // Each typed reader answers only for its own type and converts nothing; the same key is
  // overwritten to show that the answer follows the current value.
  defaults.setObject(json::array({1, 2}), "value");
  EXPECT_EQ(defaults.arrayForKey("value"), json::array({1, 2}));
  EXPECT_EQ(defaults.dictionaryForKey("value"), std::nullopt);
  EXPECT_EQ(defaults.stringForKey("value"), std::nullopt);
  defaults.setObject(json{{"a", 1}}, "value");
  EXPECT_EQ(defaults.dictionaryForKey("value"), (json{{"a", 1}}));
  EXPECT_EQ(defaults.arrayForKey("value"), std::nullopt);
  defaults.setValue(json("text"), "value");
  EXPECT_EQ(defaults.stringForKey("value"), "text");

  // An empty optional removes the key instead of storing a null.
  defaults.setValue(std::nullopt, "value");
  EXPECT_EQ(defaults.objectForKey("value"), std::nullopt);
  defaults.setObject("again", "value");
  defaults.setObject(json(nullptr), "value");  // null removes as well
  EXPECT_EQ(defaults.objectForKey("value"), std::nullopt);

  restartProcessSettings();
  EXPECT_EQ(standardUserDefaults().objectForKey("value"), std::nullopt);
  // The last row of the table above left an empty object here. It comes back as stored, not as a
  // missing key.
  EXPECT_EQ(standardUserDefaults().objectForKey("flag"), json::object());
}

TEST_F(UserDefaultsTest, ValuesThatCannotBeStoredAreRefused) {
  UserDefaults& defaults = standardUserDefaults();
  // Every refused write below must leave this value alone, neither replacing nor removing it.
  defaults.setObject("kept", "name");
  // JSON text cannot carry these: broken UTF-8 in a value or a key, numbers that are not finite,
  // and binary data. The NaN sits inside an object inside an array, so checking only the outermost
  // value would miss it.
  const json refused[] = {
      json("bad \xff utf-8"),
      json("overlong \xc0\xaf"),
      json("surrogate \xed\xa0\x80"),
      json("beyond U+10FFFF \xf4\x90\x80\x80"),
      json("cut \xe2\x82"),
      json{{"key \xe2\x82", 1}},
      json::array({json{{"deep", std::nan("")}}}),
      json(std::numeric_limits<double>::infinity()),
      json::binary({1, 2, 3}),
  };
  for (const json& value : refused) {
    defaults.setObject(value, "name");
    EXPECT_EQ(defaults.objectForKey("name"), json("kept"));
  }
  defaults.setObject(1, "bad key \xc3");
  EXPECT_EQ(defaults.objectForKey("bad key \xc3"), std::nullopt);
  // The last two are the neighbours of refused input: U+10FFFF is the highest code point and ED 9F
  // BF (U+D7FF) the last one before the surrogates.
  for (const char* text : {"\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "\xed\x9f\xbf"}) {
    defaults.setObject(text, "fine");
    EXPECT_EQ(defaults.objectForKey("fine"), json(text));
  }

  restartProcessSettings();
  EXPECT_EQ(standardUserDefaults().objectForKey("name"), json("kept"));
}

TEST_F(UserDefaultsTest, StandardObjectIsOneFileInTheConfigFolder) {
  UserDefaults& first = standardUserDefaults();
  EXPECT_EQ(&first, &standardUserDefaults());
  // The fixture removed the folder, so the modes checked below are those the store gives when it
  // makes folder and file anew.
  first.setBool(true, "HasSeenSignUp");

  struct stat folder {}, file {};
  ASSERT_EQ(::stat(standardFile().parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::stat(standardFile().c_str(), &file), 0);
  // The mask takes in the set-id and sticky bits too, so the mode must be exactly access for the
  // owner alone.
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(standardFile()), (json{{"HasSeenSignUp", true}}));
}

// Callers group record updates under the object's monitor; the store's own
// data lock is a different lock, so other threads keep reading and writing
// while a caller holds the monitor.
TEST_F(UserDefaultsTest, MonitorIsNotTheDataLock) {
  UserDefaults& defaults = standardUserDefaults();
  synchronizedOn(defaults, [&] {
    defaults.setObject(1, "group");  // re-entry from the holder works
    // Detached, so a deadlock fails this test instead of hanging it.
    auto done = std::make_shared<std::promise<std::optional<json>>>();
    // The future is taken before the thread starts. The thread holds its own reference to the
    // promise, which therefore outlives this block if the wait below gives up.
    auto other = done->get_future();
    std::thread([&defaults, done] {
      defaults.setObject(2, "other");
      done->set_value(defaults.objectForKey("group"));
    }).detach();
    // A failure here leaves only the lambda, which ends the hold on the monitor; the check after
    // the block still runs.
    ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "a write from another thread waited for the callers' monitor";
    EXPECT_EQ(other.get(), json(1));
  });
  EXPECT_EQ(defaults.objectForKey("other"), json(2));
}

}  // namespace
}  // namespace korimo

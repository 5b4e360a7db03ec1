#include "platform/settings/JsonSettingsStore.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/FileContents.h"
#include "support/TempDir.h"

namespace korimo::platform {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class JsonSettingsStoreTest : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_.path() / "korimo-client"; }
  fs::path file() const { return folder() / "defaults.json"; }

  void writeRaw(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // Files in the settings folder other than the settings file itself.
  std::vector<std::string> strayFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder())) {
      if (entry.path() != file() && entry.path() != JsonSettingsStore::lastGoodPath(file())) {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }

  test::TempDir dir_{"korimo-settings"};
};

TEST_F(JsonSettingsStoreTest, NestedArraysOfDictionariesSurviveAReload) {
  const json connections = json::array({
      json{{"MountFSClassName", "KorimoConnection"},
           {"MountFSLabel", "Fotos – Sommer ☀ \"2024\""},
           {"MountFSAutoMount", true},
           {"MountFSOptions",
            {{"remotePath", "/bucket/a b/%2F+"},
             {"ports", {80, 443}},
             {"nested", json::array({json::object(), json::array(), json{{"x", nullptr}}})}}}},
      json{{"MountFSClassName", "KorimoConnection"},
           {"size", std::numeric_limits<std::int64_t>::max()},
           {"negative", -42},
           {"ratio", 0.125},
           {"MountFSOptions", json::object()}},
  });
  {
    JsonSettingsStore store(file());
    store.setObject(connections, "CustomPluginSettings");
    store.setBool(true, "auto-mount");
  }
  JsonSettingsStore reloaded(file());
  EXPECT_EQ(reloaded.loadError(), std::nullopt);
  EXPECT_EQ(reloaded.arrayForKey("CustomPluginSettings"), connections);
  EXPECT_EQ(reloaded.dictionaryRepresentation(),
            (json{{"CustomPluginSettings", connections}, {"auto-mount", true}}));
  EXPECT_TRUE(strayFiles().empty());
}

// A value stored without a save is answered at once and reaches the disk
// with the next save, whichever key that save is for; a refused one changes
// nothing.
TEST_F(JsonSettingsStoreTest, UnsavedValueGoesWithTheNextSave) {
  JsonSettingsStore store(file());
  store.setObject("kept", "first");
  store.setObjectUnsaved(json{{"a", 1}}, "later");
  store.setObjectUnsaved(std::string("\xff"), "refused");
  EXPECT_EQ(store.dictionaryForKey("later"), (json{{"a", 1}}));
  EXPECT_EQ(store.objectForKey("refused"), std::nullopt);
  EXPECT_EQ(JsonSettingsStore(file()).objectForKey("later"), std::nullopt) << "saved before its time";

  store.setObject("also", "second");
  EXPECT_EQ(JsonSettingsStore(file()).dictionaryForKey("later"), (json{{"a", 1}}));
  store.setObjectUnsaved(nullptr, "later");
  EXPECT_EQ(store.objectForKey("later"), std::nullopt);
  ASSERT_TRUE(store.synchronize());
  JsonSettingsStore reloaded(file());
  EXPECT_EQ(reloaded.objectForKey("later"), std::nullopt);
  EXPECT_EQ(reloaded.dictionaryRepresentation(), (json{{"first", "kept"}, {"second", "also"}}));
}

// One entry of an object changed in place, in memory only: added, replaced
// and removed, a non-object value and a registered default taken as the
// object to start from, a refused entry changing nothing; the change
// reaches the disk with the next save.
TEST_F(JsonSettingsStoreTest, EntryChangedInPlaceGoesWithTheNextSave) {
  JsonSettingsStore store(file());
  store.registerDefaults(json{{"registered", {{"r", 1}}}});
  store.setObject("not an object", "plain");
  EXPECT_TRUE(store.setEntryUnsaved(json{{"path", "/a"}}, "/up/1", "records"));
  EXPECT_TRUE(store.setEntryUnsaved(json{{"path", "/b"}}, "/up/2", "records"));
  EXPECT_FALSE(store.setEntryUnsaved(json{{"path", "/b"}}, "/up/2", "records")) << "the same value changed nothing";
  EXPECT_TRUE(store.setEntryUnsaved(json{{"path", "/c"}}, "/up/2", "records"));
  EXPECT_TRUE(store.setEntryUnsaved(nullptr, "/up/1", "records"));
  EXPECT_FALSE(store.setEntryUnsaved(nullptr, "/up/1", "records")) << "a missing entry was removed";
  EXPECT_FALSE(store.setEntryUnsaved(std::string("\xff"), "/up/3", "records"));
  EXPECT_FALSE(store.setEntryUnsaved(json(1), std::string("\xff"), "records"));
  EXPECT_TRUE(store.setEntryUnsaved(json(2), "x", "plain"));
  EXPECT_TRUE(store.setEntryUnsaved(json(2), "s", "registered"));
  EXPECT_EQ(store.objectForKey("records"), (json{{"/up/2", {{"path", "/c"}}}}));
  EXPECT_EQ(store.objectForKey("plain"), (json{{"x", 2}}));
  EXPECT_EQ(store.objectForKey("registered"), (json{{"r", 1}, {"s", 2}}));
  EXPECT_EQ(JsonSettingsStore(file()).objectForKey("records"), std::nullopt) << "saved before its time";

  ASSERT_TRUE(store.synchronize());
  JsonSettingsStore reloaded(file());
  EXPECT_EQ(reloaded.objectForKey("records"), (json{{"/up/2", {{"path", "/c"}}}}));
  EXPECT_EQ(reloaded.objectForKey("plain"), (json{{"x", 2}}));
}

// Several threads write their own keys one after the other while an observer
// reads the file. The file must always parse, and no thread's keys may ever
// disappear from it again (an older snapshot saved over a newer one would do
// that); at the end a fresh load has every key.
TEST_F(JsonSettingsStoreTest, ConcurrentWritersLoseNothing) {
  constexpr int threads = 8;
  constexpr int keysPerThread = 25;
  auto keyOf = [](int t, int k) { return "t" + std::to_string(t) + "-k" + std::to_string(k); };
  auto valueOf = [](int t, int k) { return json{{"thread", t}, {"index", k}}; };
  {
    JsonSettingsStore store(file());
    std::atomic<int> running{threads};
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([&, t] {
        for (int k = 0; k < keysPerThread; ++k) store.setObject(valueOf(t, k), keyOf(t, k));
        --running;
      });
    }

    std::vector<size_t> seen(threads, 0);  // keys of each thread last seen on disk
    int observations = 0;
    bool regressed = false, torn = false;
    while (running > 0 && !regressed && !torn) {
      std::string text = test::fileContents(file());
      if (text.empty()) continue;  // not saved yet
      json onDisk = json::parse(text, nullptr, false);
      if (onDisk.is_discarded()) {
        torn = true;
        break;
      }
      ++observations;
      for (int t = 0; t < threads; ++t) {
        size_t count = 0;
        while (count < keysPerThread && onDisk.contains(keyOf(t, static_cast<int>(count)))) ++count;
        if (count < seen[t]) regressed = true;
        seen[t] = std::max(seen[t], count);
      }
    }
    for (auto& w : writers) w.join();
    EXPECT_FALSE(torn) << "a reader saw a partly written file";
    EXPECT_FALSE(regressed) << "an older state was saved over a newer one";
    EXPECT_GT(observations, 0);
    EXPECT_EQ(store.lastSaveError(), std::nullopt);
  }
  JsonSettingsStore reloaded(file());
  json all = reloaded.dictionaryRepresentation();
  EXPECT_EQ(all.size(), static_cast<size_t>(threads * keysPerThread));
  for (int t = 0; t < threads; ++t) {
    for (int k = 0; k < keysPerThread; ++k) EXPECT_EQ(all[keyOf(t, k)], valueOf(t, k));
  }
}

// A child process writes a large setting in a loop and is killed at several
// points: half of the rounds at a time after some completed saves, half of
// them just after a save has created its temporary file. Every time the file
// must load as one complete state.
TEST_F(JsonSettingsStoreTest, KillDuringSavesLeavesACompleteFile) {
  constexpr size_t fillSize = 256 * 1024;
  constexpr int rounds = 12;
  fs::create_directories(folder());
  int killedDuringWrite = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool onTemporaryFile = round % 2 == 1;
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder().c_str(), IN_CREATE), 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(pipeFds[0]);
      JsonSettingsStore store(file());
      for (long step = 1;; ++step) {
        std::string fill(fillSize, static_cast<char>('a' + step % 26));
        store.setObject(json{{"step", step}, {"fill", fill}}, "state");
        store.setObject(step, "last-step");
        if (::write(pipeFds[1], "s", 1) != 1) ::_exit(1);
      }
    }
    ::close(pipeFds[1]);

    // Wait for a few completed steps, and in the odd rounds for the next
    // temporary file after that.
    for (int seen = 0; seen < 1 + round % 3;) {
      pollfd p{pipeFds[0], POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the writer made no progress";
      char c;
      if (::read(pipeFds[0], &c, 1) == 1) ++seen;
    }
    if (onTemporaryFile) {
      alignas(inotify_event) char events[4096];
      while (::read(watch, events, sizeof events) > 0) {  // drop older events
      }
      bool sawTemporary = false;
      while (!sawTemporary) {
        pollfd p{watch, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 20000), 1) << "no save started";
        ssize_t n = ::read(watch, events, sizeof events);
        for (ssize_t at = 0; at < n;) {
          auto* event = reinterpret_cast<inotify_event*>(events + at);
          if (event->len > 0 && std::string(event->name).find(".tmp-") != std::string::npos) {
            sawTemporary = true;
          }
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(40 * round);
    while (std::chrono::steady_clock::now() < until) {
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(pipeFds[0]);
    ::close(watch);
    ASSERT_TRUE(WIFSIGNALED(status));
    if (!strayFiles().empty()) ++killedDuringWrite;

    JsonSettingsStore reloaded(file());
    ASSERT_EQ(reloaded.loadError(), std::nullopt);
    auto state = reloaded.dictionaryForKey("state");
    ASSERT_TRUE(state);
    long step = (*state)["step"].get<long>();
    const std::string& fill = (*state)["fill"].get_ref<const std::string&>();
    EXPECT_EQ(fill, std::string(fillSize, static_cast<char>('a' + step % 26)));
    // Saves reach the disk in order: "last-step" follows "state" of its step.
    long last = reloaded.objectForKey("last-step").value_or(0).get<long>();
    EXPECT_TRUE(last == step || last == step - 1) << "state " << step << ", last " << last;
    EXPECT_TRUE(strayFiles().empty()) << "leftover temporary files are removed at load";
  }
  EXPECT_GE(killedDuringWrite, 1) << "no kill interrupted a save, so the test proved nothing";
}

TEST_F(JsonSettingsStoreTest, TornTemporaryFileIsIgnoredAndRemoved) {
  writeRaw(file(), R"({"auto-mount": false})");
  writeRaw(folder() / "defaults.json.tmp-Ab12Cd", R"({"auto-mount": true, "AllowOth)");
  JsonSettingsStore store(file());
  EXPECT_EQ(store.loadError(), std::nullopt);
  EXPECT_EQ(store.dictionaryRepresentation(), (json{{"auto-mount", false}}));
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(JsonSettingsStoreTest, UnreadableFileIsKeptAsideAndReported) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"garbage", "\x01\x02 not json"},
      {"truncated", R"({"auto-mount": true, "Custom)"},
      {"not an object", R"([{"auto-mount": true}])"},
      {"empty", ""},
      {"invalid utf-8", "{\"VolumesPath\": \"/media/\xff\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    writeRaw(file(), c.content);

    testing::internal::CaptureStderr();
    JsonSettingsStore store(file());
    std::string log = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(store.loadError().has_value());
    EXPECT_EQ(store.loadError()->domain, settingsErrorDomain);
    EXPECT_EQ(store.loadError()->code, settingsFileUnparsable);
    ASSERT_TRUE(store.keptAsidePath().has_value());
    EXPECT_EQ(store.keptAsidePath()->parent_path(), folder());
    EXPECT_EQ(store.keptAsidePath()->filename().string().rfind("defaults.json.corrupt-", 0), 0u);
    EXPECT_EQ(test::fileContents(*store.keptAsidePath()), c.content);
    EXPECT_NE(log.find(store.keptAsidePath()->string()), std::string::npos) << log;
    EXPECT_EQ(store.dictionaryRepresentation(), json::object());

    // New settings go to a new file; the kept file is left alone.
    store.setBool(true, "HasSeenSignUp");
    EXPECT_EQ(store.lastSaveError(), std::nullopt);
    EXPECT_EQ(JsonSettingsStore(file()).objectForKey("HasSeenSignUp"), json(true));
    EXPECT_EQ(test::fileContents(*store.keptAsidePath()), c.content);
  }
}

// Each save leaves the last good settings beside the file; a file damaged
// later is kept aside and replaced by them, and the store says from when.
TEST_F(JsonSettingsStoreTest, DamagedFileIsReplacedByTheLastGoodSave) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"cut in half", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }},
      {"garbage", [this](const fs::path& f) { writeRaw(f, "\x01\x02 not json at all"); }},
      {"emptied", [](const fs::path& f) { fs::resize_file(f, 0); }},
  };
  const json saved = {{"KorimoConnections", json::array({{{"remotePath", "/vol"}}})}, {"ForceHVDMount", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    {
      JsonSettingsStore store(file());
      store.setObject(saved["KorimoConnections"], "KorimoConnections");
      store.setBool(true, "ForceHVDMount");
      ASSERT_EQ(store.lastSaveError(), std::nullopt);
    }
    const auto savedAt = fs::last_write_time(JsonSettingsStore::lastGoodPath(file()));
    c.damage(file());
    const std::string damaged = test::fileContents(file());

    testing::internal::CaptureStderr();
    JsonSettingsStore store(file());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(store.loadError().has_value());
    EXPECT_EQ(store.dictionaryRepresentation(), saved);
    ASSERT_TRUE(store.restoredFrom().has_value());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(store.restoredFrom()->time_since_epoch()).count(),
              std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::file_clock::to_sys(savedAt).time_since_epoch())
                  .count());
    ASSERT_TRUE(store.keptAsidePath().has_value());
    EXPECT_EQ(test::fileContents(*store.keptAsidePath()), damaged);
    EXPECT_NE(log.find("Restored the settings from"), std::string::npos) << log;
    // The file itself holds them again, for the next start.
    EXPECT_EQ(json::parse(test::fileContents(file())), saved);
    JsonSettingsStore next(file());
    EXPECT_EQ(next.loadError(), std::nullopt);
    EXPECT_EQ(next.dictionaryRepresentation(), saved);
  }
  // Without a readable copy the store starts empty, as before.
  fs::remove_all(folder());
  writeRaw(file(), "{ cut");
  writeRaw(JsonSettingsStore::lastGoodPath(file()), "{ also cut");
  testing::internal::CaptureStderr();
  JsonSettingsStore store(file());
  (void)testing::internal::GetCapturedStderr();
  EXPECT_FALSE(store.restoredFrom().has_value());
  EXPECT_EQ(store.dictionaryRepresentation(), json::object());
}

TEST_F(JsonSettingsStoreTest, FileThatCannotBeReadIsKeptAsideWithItsError) {
  // A folder in place of the file cannot be read, even by root.
  fs::create_directories(file());
  writeRaw(file() / "inside", "kept");

  testing::internal::CaptureStderr();
  JsonSettingsStore store(file());
  std::string log = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(store.loadError().has_value());
  EXPECT_EQ(*store.loadError(), posixError(EISDIR));
  ASSERT_TRUE(store.keptAsidePath().has_value());
  EXPECT_EQ(test::fileContents(*store.keptAsidePath() / "inside"), "kept");
  EXPECT_NE(log.find("Could not load the settings file"), std::string::npos) << log;

  EXPECT_TRUE(store.synchronize().ok());
  EXPECT_TRUE(fs::is_regular_file(file()));
}

// What is planted at the settings file or its last good copy (a link to a
// file that would share the volumes, a fifo, another user's file) is never
// read: it is set aside, the store starts from the defaults (or the good
// copy) and says so, and nothing waits on a fifo.
TEST_F(JsonSettingsStoreTest, PlantedFilesAreNeverRead) {
  const json planted = {{"AllowOthers", true}};
  const fs::path elsewhere = dir_.path() / "elsewhere.json";
  const fs::path good = JsonSettingsStore::lastGoodPath(file());
  struct Plant {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Plant> plants{
      {"a link", [&](const fs::path& at) { fs::create_symlink(elsewhere, at); }},
      {"a fifo", [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << std::strerror(errno); }},
      {"another user's file",
       [&](const fs::path& at) {
         writeRaw(at, planted.dump());
         if (::chown(at.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "files of another user need root here";
       }},
  };
  for (const Plant& plant : plants) {
    for (const bool atTheCopy : {false, true}) {
      SCOPED_TRACE(std::string(plant.name) + (atTheCopy ? " at the last good copy" : " at the settings file"));
      fs::remove_all(folder());
      fs::create_directories(folder());
      writeRaw(elsewhere, planted.dump());
      if (atTheCopy) {
        writeRaw(file(), "{ damaged");
        plant.make(good);
      } else {
        plant.make(file());
      }
      if (IsSkipped()) return;
      testing::internal::CaptureStderr();
      std::optional<JsonSettingsStore> store;
      std::atomic<bool> loaded{false};
      std::thread loading([&] {
        store.emplace(file());
        loaded = true;
      });
      // A fifo opened for reading would wait here for a writer for good.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!loaded && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(loaded) << "the load waited on what was planted";
      if (!loaded) {
        // Let the load go on, so the thread can be joined.
        std::ofstream(atTheCopy ? good : file()) << "{}";
      }
      loading.join();
      const std::string log = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(store.has_value());
      EXPECT_TRUE(store->loadError().has_value()) << log;
      EXPECT_EQ(store->objectForKey("AllowOthers"), std::nullopt) << log;
      EXPECT_FALSE(store->restoredFrom().has_value());
      EXPECT_NE(log.find("Could not load the settings file"), std::string::npos) << log;
      // What was planted is left as it was, and nothing was written through
      // a link.
      EXPECT_EQ(json::parse(test::fileContents(elsewhere)), planted);
      // It is set aside, under the name of the file it was found at: no
      // later start meets it there.
      const fs::path at = atTheCopy ? good : file();
      EXPECT_FALSE(fs::exists(fs::symlink_status(at))) << log;
      std::size_t aside = 0;
      for (const auto& item : fs::directory_iterator(folder())) {
        aside += item.path().filename().string().starts_with(at.filename().string() + ".corrupt-") ? 1 : 0;
      }
      EXPECT_EQ(aside, 1u) << log;
    }
  }
}

TEST_F(JsonSettingsStoreTest, WriteFailureIsReportedAndValuesStayInMemory) {
  // The parent of the settings folder is a regular file: no save can work,
  // whatever the user's rights.
  writeRaw(dir_.path() / "blocker", "x");
  fs::path blocked = dir_.path() / "blocker" / "korimo-client" / "defaults.json";

  JsonSettingsStore store(blocked);
  EXPECT_EQ(store.loadError(), std::nullopt);
  testing::internal::CaptureStderr();
  store.setObject("/srv/volumes", "VolumesPath");
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_NE(log.find("Could not save the settings"), std::string::npos) << log;
  EXPECT_EQ(store.lastSaveError(), posixError(ENOTDIR));
  EXPECT_EQ(store.stringForKey("VolumesPath"), "/srv/volumes");
  Status synced = store.synchronize();
  ASSERT_FALSE(synced.ok());
  EXPECT_EQ(synced.error(), posixError(ENOTDIR));
}

// A write that fails half-way (here: the file size limit, which binds root
// too, standing in for a full disk) leaves the previous file as it was.
TEST_F(JsonSettingsStoreTest, FailedWriteKeepsThePreviousFile) {
  JsonSettingsStore store(file());
  store.setObject("small", "note");
  ASSERT_EQ(store.lastSaveError(), std::nullopt);
  const std::string before = test::fileContents(file());

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  store.setObject(std::string(64 * 1024, 'z'), "big");
  Status synced = store.synchronize();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(synced.ok());
  EXPECT_EQ(synced.error(), posixError(EFBIG));
  EXPECT_EQ(store.lastSaveError(), posixError(EFBIG));
  EXPECT_EQ(test::fileContents(file()), before);
  EXPECT_TRUE(strayFiles().empty());
  EXPECT_EQ(store.objectForKey("big"), json(std::string(64 * 1024, 'z')));

  // Once writing works again everything held in memory is saved.
  EXPECT_TRUE(store.synchronize().ok());
  EXPECT_EQ(store.lastSaveError(), std::nullopt);
  EXPECT_EQ(JsonSettingsStore(file()).objectForKey("big"), json(std::string(64 * 1024, 'z')));
}

}  // namespace
}  // namespace korimo::platform

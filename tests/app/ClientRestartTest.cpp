// The client as a user runs it, in a process of its own against the local
// test service, killed, stopped by signals and started again: what was
// written on its volume reaches the service whatever happened to the
// settings file, a signal ends it with every volume unmounted, and an upload
// cut short in the middle of a multipart upload leaves nothing open on the
// service.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "app/ClientProcess.h"
#include "engine/ConnectionSettings.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "engine/EngineGlobals.h"
#include "engine/MountTestSupport.h"
#include "engine/uploads/UploadRecordFile.h"
#include "foundation/UserDefaults.h"
#include "platform/settings/JsonSettingsStore.h"
#include "platform/xdg/XdgPaths.h"
#include "support/FileContents.h"
#include "support/TestService.h"
#include "support/MountRoute.h"
#include "support/RemoteOptions.h"
#include "support/ClientFolders.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Bytes that differ at every position, so that a mixed-up or cut copy shows.
std::string payload(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return bytes;
}

fs::path settingsFile() { return fs::path(platform::configHome()) / "korimo-client" / "defaults.json"; }

json readSettingsFile() { return json::parse(fileContents(settingsFile()), nullptr, false); }

bool exitedWithZero(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::string describe(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

bool eventuallyReal(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The files in the download cache folder.
std::set<std::string> cachedCopies() {
  std::set<std::string> copies;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(fs::path(platform::cacheHome()) / "korimo-client" / ".cache", ec)) {
    if (item.is_regular_file(ec)) copies.insert(item.path().string());
  }
  return copies;
}

// The record files in the uploads folder.
std::vector<std::string> recordFiles() {
  std::vector<std::string> records;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(uploadsFolder(), ec)) {
    if (uploadrecord::uploadFileOf(item.path().string())) records.push_back(item.path().string());
  }
  return records;
}

// The records of moves under way in the uploads folder.
std::vector<std::string> moveRecords() {
  std::vector<std::string> records;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(uploadsFolder(), ec)) {
    if (item.path().extension() == ".move") records.push_back(item.path().string());
  }
  return records;
}

// Whether a record file in the uploads folder lists the open multipart
// upload `uploadId`.
bool listedBesideAnUpload(const std::string& uploadId) {
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(uploadsFolder(), ec)) {
    auto upload = uploadrecord::uploadFileOf(item.path().string());
    if (!upload) continue;
    const uploadrecord::Read record = uploadrecord::read(*upload);
    if (record.state != uploadrecord::State::readable) continue;
    for (const auto& open : record.record.value("multipart", json::array())) {
      if (open.value("uploadId", "") == uploadId) return true;
    }
  }
  return false;
}

enum class Program { client, tool };

// An account with the bucket "vol" saved as a connection that mounts at
// start, its login in the secret store, the route chosen in the settings.
class ClientRestartTest : public ::testing::Test {
 protected:
  // The client, or the headless mount tool of the build (none when the
  // build has no tool), with its pending uploads held back by nothing.
  static std::unique_ptr<ClientProcess> makeProgram(Program program) {
    if (program == Program::client) return std::make_unique<ClientProcess>();
#ifdef KORIMO_BENCH_MOUNT_TOOL
    ::setenv("KORIMO_BENCH_EMAIL", "restart@example.org", 1);
    ::setenv("KORIMO_BENCH_PASSWORD", "restart-pw", 1);
    return std::make_unique<ClientProcess>(
        std::vector<std::string>{KORIMO_BENCH_MOUNT_TOOL, "--bucket", "vol", "--upload-wait", "0"});
#else
    return nullptr;
#endif
  }
  // Starts it and waits until its start is over: the client's launch, the
  // tool's volume.
  void startProgram(ClientProcess& process, Program program) {
    if (program == Program::client) {
      launch(process);
      return;
    }
    ASSERT_TRUE(process.start());
    ASSERT_TRUE(waitForClientMount()) << "the tool did not mount";
  }
  void prepare(Route route) {
    KORIMO_REQUIRE_TEST_SERVICE();
    if (auto why = whyMountsUnavailable()) GTEST_SKIP() << *why;
    // Uploads left by earlier tests in this process are not this test's.
    std::error_code ec;
    fs::remove_all(uploadsFolder(), ec);
    auto& service = TestService::shared();
    ASSERT_TRUE(service.reset());
    ASSERT_TRUE(service.addAccount("restart@example.org", "restart-pw"));
    ASSERT_TRUE(service.createBucket("vol"));
    ::setenv("KORIMO_SERVICE_DOMAIN", service.domain().c_str(), 1);
    KorimoCredentials stored;
    stored.Email = "restart@example.org";
    stored.Password = "restart-pw";
    stored.save();
    if (KorimoCredentials::loadFromStore().Email != stored.Email) {
      GTEST_SKIP() << "no secret store here (run under scripts/with-session-bus.sh)";
    }
    auto& defaults = standardUserDefaults();
    defaults.removeObjectForKey(std::string(korimoClassName) + ".uploads");
    defaults.setObject(json::array({remote("/vol")}), bucketSettingsDefaultsKey);
    ConnectionSettings::setConnectionAutoMount(true, remote("/vol"), korimoClassName);
    defaults.setBool(route == Route::hvd, forceHVDMountKey);
    ASSERT_TRUE(defaults.synchronize());
    // From here on the clients own the settings file.
  }
  void TearDown() override { detachClientMounts(); }

  // Starts a client and waits until its launch finished.
  void launch(ClientProcess& client) {
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(client.waitLaunched()) << "the client did not finish its launch";
  }
  // Stops a client with `signo` and checks the quit: exit status 0, no
  // volume of ours left in the mount table, and no volume's folder left
  // behind (only folders holding something stay in the volumes folder).
  void stopWith(ClientProcess& client, int signo) {
    client.sendSignal(signo);
    const auto status = client.waitExit(60s);
    EXPECT_TRUE(exitedWithZero(status)) << "after signal " << signo << ": " << describe(status);
    EXPECT_EQ(clientMounts(), std::vector<std::string>{}) << "after signal " << signo;
    std::vector<std::string> empty;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(clientVolumesFolder(), ec)) {
      if (fs::is_directory(entry.symlink_status()) && fs::is_empty(entry.path(), ec)) empty.push_back(entry.path());
    }
    EXPECT_EQ(empty, std::vector<std::string>{}) << "left as empty folders after signal " << signo;
  }
  // Starts `program` and waits until its volume is mounted at `mountPoint`.
  void startMounted(ClientProcess& program, std::string& mountPoint) {
    ASSERT_TRUE(program.start());
    auto mount = waitForClientMount();
    ASSERT_TRUE(mount) << "the volume did not come up";
    mountPoint = *mount;
  }
  static bool serviceHolds(const std::string& key, const std::string& bytes) {
    return TestService::shared().getObject("vol", key) == bytes;
  }
  static json openUploads() { return TestService::shared().control("GET", "/uploads/vol").value_or(json()); }
};

// ---- a damaged settings file -------------------------------------------------

enum class Damage { cutInHalf, garbage, emptied, recordsEntry };

class DamagedSettings : public ClientRestartTest,
                        public ::testing::WithParamInterface<std::tuple<Damage, Program>> {};

// Written on the volume, the program killed within a few seconds, before
// the uploads (once the settings file holds the four records): four records
// in the settings file, four files in the uploads folder. Then the settings file is damaged, and so is the record beside
// one of the files; the program is started, quit, started again.
// - A settings file that no longer reads (cut in half, garbage, emptied) is
//   replaced by the last good copy of the last save: the saved connection
//   mounts at start, the route chosen stays, all four files reach the
//   service, and the program tells once, from when the settings came back.
// - A settings file that reads but whose records are damaged: the three
//   other files reach the service; the fourth is kept, and each start says
//   so once, with the uploads folder's path.
TEST_P(DamagedSettings, PendingUploadsAndSavedConnectionsSurvive) {
  const auto [damage, kind] = GetParam();
  if (!makeProgram(kind)) GTEST_SKIP() << "the headless mount tool is not part of this build (KORIMO_BUILD_BENCH off)";
  const bool restored = damage != Damage::recordsEntry;
  const Route route = damage == Damage::garbage ? Route::hvd : Route::fuse;
  prepare(route);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"one.txt", "the first file\n"}, {"two.bin", payload(300000, 2)}, {"three.bin", payload(70000, 3)}};
  {
    auto first = makeProgram(kind);
    ASSERT_TRUE(first->start());
    auto mount = waitForClientMount();
    ASSERT_TRUE(mount) << "the volume did not come up";
    for (const auto& [name, bytes] : files) ASSERT_TRUE(writeWholeFile(fs::path(*mount) / name, bytes)) << name;
    ASSERT_TRUE(writeWholeFile(fs::path(*mount) / "lost.bin", payload(20000, 4)));
    // The records are beside the files at once, and in the settings file
    // (and the last good copy beside it) with its next save, a moment later.
    EXPECT_TRUE(eventuallyReal(
        [&] {
          for (const fs::path& file : {settingsFile(), platform::JsonSettingsStore::lastGoodPath(settingsFile())}) {
            const json saved = json::parse(fileContents(file), nullptr, false);
            if (!saved.is_object() || !saved.contains("KorimoConnection.uploads") ||
                saved["KorimoConnection.uploads"].size() != files.size() + 1) {
              return false;
            }
          }
          return true;
        },
        10s));
    first->sendSignal(SIGKILL);
    ASSERT_TRUE(first->waitExit(30s));
  }
  detachClientMounts();
  json settings = readSettingsFile();
  ASSERT_TRUE(settings.contains("KorimoConnection.uploads"));
  ASSERT_EQ(settings["KorimoConnection.uploads"].size(), files.size() + 1) << settings.dump();

  switch (damage) {
    case Damage::cutInHalf:
      fs::resize_file(settingsFile(), fs::file_size(settingsFile()) / 2);
      break;
    case Damage::garbage:
      std::ofstream(settingsFile(), std::ios::binary | std::ios::trunc) << payload(5000, 9);
      break;
    case Damage::emptied:
      fs::resize_file(settingsFile(), 0);
      break;
    case Damage::recordsEntry:
      // Still JSON, but no record is one any more.
      for (auto& [file, record] : settings["KorimoConnection.uploads"].items()) record = "damaged";
      std::ofstream(settingsFile(), std::ios::binary | std::ios::trunc) << settings.dump();
      break;
  }
  std::string lostRecord;
  for (const auto& record : recordFiles()) {
    const uploadrecord::Read read = uploadrecord::read(*uploadrecord::uploadFileOf(record));
    if (read.state == uploadrecord::State::readable && read.record.value("path", "") == "/lost.bin") lostRecord = record;
  }
  ASSERT_FALSE(lostRecord.empty()) << "no record beside lost.bin";
  const std::string lostUpload = *uploadrecord::uploadFileOf(lostRecord);
  fs::resize_file(lostRecord, fs::file_size(lostRecord) / 2);

  const std::string notice = restored ? std::string("The settings file was damaged: The settings saved on ")
                                      : "pending upload kept in " + uploadsFolder().string() +
                                            ", it cannot be placed: " + lostUpload;
  auto toldOnce = [&](const fs::path& output) {
    const std::string text = fileContents(output);
    std::size_t told = 0;
    for (auto at = text.find(notice); at != std::string::npos; at = text.find(notice, at + 1)) ++told;
    return told == 1 ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "told " << told << " times:\n" << text;
  };
  // Only the program tells of restored settings (on screen); the tool logs
  // the restore of its settings store.
  const bool tells = !restored || kind == Program::client;
  const fs::path outputs = fs::path(platform::dataHome()) / "damaged-settings";
  fs::create_directories(outputs);
  {
    auto second = makeProgram(kind);
    second->setOutputFile((outputs / "second.log").string());
    startProgram(*second, kind);
    if (HasFatalFailure()) return;
    if (restored) {
      // The saved connection mounts at start again.
      EXPECT_TRUE(waitForClientMount()) << "the saved connection did not mount";
    }
    // The notice comes from the restore, which the program may still be
    // running: waited for.
    if (tells) {
      EXPECT_TRUE(eventuallyReal([&] { return fileContents(outputs / "second.log").find(notice) != std::string::npos; },
                                 30s));
    }
    stopWith(*second, SIGTERM);
  }
  if (tells) {
    EXPECT_TRUE(toldOnce(outputs / "second.log"));
  }
  if (restored) {
    const json after = readSettingsFile();
    EXPECT_EQ(after.value(forceHVDMountKey, false), route == Route::hvd) << after.dump();
    EXPECT_EQ(after.value(bucketSettingsDefaultsKey, json()), json::array({remote("/vol")})) << after.dump();
  }
  auto third = makeProgram(kind);
  third->setOutputFile((outputs / "third.log").string());
  startProgram(*third, kind);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(eventuallyReal(
      [&] {
        return std::all_of(files.begin(), files.end(), [](const auto& f) { return serviceHolds(f.first, f.second); });
      },
      60s))
      << "the written files did not reach the service";
  if (restored) {
    // Its record came back with the settings.
    EXPECT_TRUE(eventuallyReal([&] { return serviceHolds("lost.bin", payload(20000, 4)); }, 60s));
    EXPECT_TRUE(eventuallyReal([&] { return recordFiles().empty(); }, 30s))
        << "records left: " << ::testing::PrintToString(recordFiles());
    stopWith(*third, SIGTERM);
    EXPECT_EQ(fileContents(outputs / "third.log").find(notice), std::string::npos) << "told again";
    return;
  }
  // Once the program has the service's answers, the records beside the
  // uploads go. (A stop that comes before an answer keeps the record, and
  // the next start sends the file again: nothing is lost either way.) The
  // file whose records are both damaged stays with its record, unsent.
  EXPECT_TRUE(eventuallyReal([&] { return recordFiles() == std::vector<std::string>{lostRecord}; }, 30s))
      << "records left: " << ::testing::PrintToString(recordFiles());
  stopWith(*third, SIGTERM);
  EXPECT_TRUE(toldOnce(outputs / "third.log"));
  EXPECT_TRUE(fs::exists(lostUpload));
  EXPECT_FALSE(TestService::shared().getObject("vol", "lost.bin"));
}

std::string damagedSettingsName(const ::testing::TestParamInfo<std::tuple<Damage, Program>>& kind) {
  static const char* const names[] = {"CutInHalf", "Garbage", "Emptied", "RecordsEntry"};
  return std::string(names[static_cast<int>(std::get<0>(kind.param))]) +
         (std::get<1>(kind.param) == Program::client ? "Client" : "HeadlessTool");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedSettings,
    ::testing::Values(std::make_tuple(Damage::cutInHalf, Program::client),
                      std::make_tuple(Damage::cutInHalf, Program::tool),
                      std::make_tuple(Damage::garbage, Program::client),
                      std::make_tuple(Damage::emptied, Program::client),
                      std::make_tuple(Damage::recordsEntry, Program::client),
                      std::make_tuple(Damage::recordsEntry, Program::tool)),
    damagedSettingsName);

// ---- a settings file planted by someone else -------------------------------

// The mount options of the volume mounted at `point`, as the kernel shows
// them (its own and the file system's), "" when nothing is mounted there.
std::string mountOptionsAt(const std::string& point) {
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint;
    fields >> id >> parent >> device >> root >> mountPoint;
    if (mountPoint == point) return line;
  }
  return {};
}

class PlantedSettings : public ClientRestartTest, public ::testing::WithParamInterface<Program> {};

// What another user (or anything but this user's own save) put at the
// settings file or at its last good copy: a link to another user's file
// that shares the volumes with everyone, that file itself owned by another
// user, a fifo. Each time the program and the headless tool start at once
// on the default settings, the volume is not shared with other users, and
// the start says that the settings were not read; what was planted is
// never written through.
TEST_P(PlantedSettings, StartOnTheDefaultsUnsharedAndSaySo) {
  const Program kind = GetParam();
  if (!makeProgram(kind)) GTEST_SKIP() << "the headless mount tool is not part of this build (KORIMO_BUILD_BENCH off)";
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user can only be planted by root here";
  prepare(Route::fuse);
  if (IsSkipped() || HasFatalFailure()) return;
  constexpr uid_t otherUid = 65534;
  const json shared = {{"AllowOthers", true}};
  const fs::path good = platform::JsonSettingsStore::lastGoodPath(settingsFile());
  const fs::path theirs = fs::path(platform::dataHome()) / "planted-settings-theirs";
  const fs::path theirFile = theirs / "defaults.json";
  const auto plantTheirFile = [&](const fs::path& at) {
    std::ofstream(at, std::ios::binary | std::ios::trunc) << shared.dump();
    ASSERT_EQ(::chown(at.c_str(), otherUid, otherUid), 0) << std::strerror(errno);
  };
  const auto plantFifo = [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0) << std::strerror(errno); };
  const auto plantLink = [&](const fs::path& at) { fs::create_symlink(theirFile, at); };
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> plant;
    bool atTheCopy;  // at the last good copy, beside a damaged settings file
  };
  const std::vector<Row> rows = {
      {"a link to another user's file", plantLink, false},
      {"another user's file", plantTheirFile, false},
      {"a fifo", plantFifo, false},
      {"a fifo at the last good copy", plantFifo, true},
      {"a link at the last good copy", plantLink, true},
      {"another user's file at the last good copy", plantTheirFile, true},
  };
  const fs::path outputs = fs::path(platform::dataHome()) / "planted-settings";
  fs::create_directories(outputs);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(theirs);
    fs::create_directories(theirs);
    ASSERT_NO_FATAL_FAILURE(plantTheirFile(theirFile));
    ASSERT_EQ(::chown(theirs.c_str(), otherUid, otherUid), 0);
    const std::string theirBytes = fileContents(theirFile);
    // Only the planted file and what the row keeps beside it.
    for (const auto& item : fs::directory_iterator(settingsFile().parent_path())) fs::remove_all(item.path());
    if (row.atTheCopy) {
      std::ofstream(settingsFile(), std::ios::binary | std::ios::trunc) << "{ damaged";
      ASSERT_NO_FATAL_FAILURE(row.plant(good));
    } else {
      ASSERT_NO_FATAL_FAILURE(row.plant(settingsFile()));
    }

    const fs::path output = outputs / ("start-" + std::to_string(++n) + ".log");
    auto program = makeProgram(kind);
    program->setOutputFile(output.string());
    // A fifo read with a plain open would hold the start here for good.
    startProgram(*program, kind);
    if (HasFatalFailure()) return;
    const std::string told = kind == Program::client
                                 ? "The settings file was damaged: No earlier copy could be read, so the settings "
                                   "start anew. The damaged file is kept as " +
                                       settingsFile().string() + ".corrupt-"
                                 : "Could not load the settings file " + settingsFile().string();
    EXPECT_TRUE(eventuallyReal([&] { return fileContents(output).find(told) != std::string::npos; }, 30s))
        << fileContents(output);
    if (kind == Program::tool) {
      // The tool mounts the bucket it is given: with the default settings,
      // for this user alone.
      const auto mounts = clientMounts();
      ASSERT_EQ(mounts.size(), 1u) << ::testing::PrintToString(mounts);
      const std::string options = mountOptionsAt(mounts.front());
      EXPECT_FALSE(options.empty()) << mounts.front();
      EXPECT_EQ(options.find("allow_other"), std::string::npos) << options;
    } else {
      // On the defaults no saved connection mounts.
      EXPECT_EQ(clientMounts(), std::vector<std::string>{});
    }
    stopWith(*program, SIGTERM);
    // Nothing was written through the link or into their file, and what
    // the program saved, if anything, shares nothing.
    EXPECT_EQ(fileContents(theirFile), theirBytes);
    struct stat st {};
    ASSERT_EQ(::lstat(theirFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, otherUid);
    if (fs::is_regular_file(fs::symlink_status(settingsFile()))) {
      EXPECT_NE(readSettingsFile().value("AllowOthers", false), true) << fileContents(settingsFile());
    }
  }
  fs::remove_all(theirs);
}

INSTANTIATE_TEST_SUITE_P(Programs, PlantedSettings, ::testing::Values(Program::client, Program::tool),
                         [](const ::testing::TestParamInfo<Program>& kind) {
                           return std::string(kind.param == Program::client ? "Client" : "HeadlessTool");
                         });

// ---- a mount the system refuses --------------------------------------------

class RefusedMount : public ClientRestartTest, public ::testing::WithParamInterface<Route> {};

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The client in a mount namespace of its own where /dev/fuse is /dev/null:
// the device opens, the kernel refuses the mount. The automatic mount at
// start is told once, in an alert naming the volume (and, on the FUSE
// route, the system's answer).
TEST_P(RefusedMount, AnAutomaticMountThatFailsIsToldOnceNamingTheVolume) {
  prepare(GetParam());
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string wrap = "mount --bind /dev/null /dev/fuse && exec \"$0\"";
  if (std::system("unshare -m /bin/sh -c 'mount --bind /dev/null /dev/fuse' 2>/dev/null") != 0) {
    GTEST_SKIP() << "no mount namespace with a bind mount can be made here (needs root and unshare)";
  }
  const fs::path output = fs::path(platform::stateHome()) / "refused-mount.out";
  std::error_code ec;
  fs::remove(output, ec);
  ClientProcess client({"/usr/bin/unshare", "-m", "/bin/sh", "-c", wrap, fs::read_symlink("/proc/self/exe").string()});
  client.setOutputFile(output.string());
  launch(client);
  const std::string told = "Msg=The volume could not be mounted. Detail=The volume “vol” ";
  ASSERT_TRUE(eventuallyReal([&] { return fileContents(output).find(told) != std::string::npos; }, 60s))
      << fileContents(output);
  std::this_thread::sleep_for(1500ms);  // a second telling would follow at once
  const std::string log = fileContents(output);
  EXPECT_EQ(occurrences(log, "Msg=The volume could not be mounted"), 1u) << log;
  if (GetParam() == Route::fuse) {
    EXPECT_NE(log.find("the system refused the FUSE mount at "), std::string::npos) << log;
    EXPECT_NE(log.find("(Invalid argument)"), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, RefusedMount, ::testing::Values(Route::fuse, Route::hvd),
                         [](const ::testing::TestParamInfo<Route>& route) {
                           return std::string(route.param == Route::fuse ? "Fuse" : "Hvd");
                         });

// ---- stop signals --------------------------------------------------------------

class StopSignals : public ClientRestartTest, public ::testing::WithParamInterface<Route> {};

// A signal right after a write (inside the quiet period before its upload)
// ends the client with every volume unmounted; the next start sends the
// file. Each route gets two of the three signals.
TEST_P(StopSignals, QuitUnmountsAndTheNextStartUploads) {
  prepare(GetParam());
  if (IsSkipped() || HasFatalFailure()) return;
  const int firstSignal = GetParam() == Route::fuse ? SIGTERM : SIGHUP;
  const int secondSignal = GetParam() == Route::fuse ? SIGINT : SIGTERM;
  const std::string bytes = payload(100000, 7);
  {
    ClientProcess first;
    launch(first);
    auto mount = waitForClientMount();
    ASSERT_TRUE(mount) << "the saved connection did not mount";
    ASSERT_TRUE(writeWholeFile(fs::path(*mount) / "pending.bin", bytes));
    stopWith(first, firstSignal);
  }
  ClientProcess second;
  launch(second);
  EXPECT_TRUE(eventuallyReal([&] { return serviceHolds("pending.bin", bytes); }, 60s))
      << "the pending upload did not reach the service after the restart";
  stopWith(second, secondSignal);
}

INSTANTIATE_TEST_SUITE_P(Routes, StopSignals, ::testing::Values(Route::fuse, Route::hvd),
                         [](const ::testing::TestParamInfo<Route>& route) {
                           return std::string(route.param == Route::fuse ? "Fuse" : "Hvd");
                         });

// ---- a file still open after its upload -----------------------------------------

// The data files in the uploads folder (no record files, no temporaries),
// each with its bytes.
std::map<std::string, std::string> uploadDataFileContents() {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(uploadsFolder(), ec)) {
    const std::string file = item.path().string();
    if (uploadrecord::uploadFileOf(file) || uploadrecord::isTemporaryName(item.path().filename().string())) continue;
    files[file] = fileContents(item.path());
  }
  return files;
}

// Whether the service received a PUT (a whole object or a part) of `key`
// since the request record was last cleared.
bool sentAgain(const std::string& key) {
  for (const auto& request : TestService::shared().recordedRequests()) {
    if (request.value("method", "") == "PUT" && request.value("path", "") == "/vol/" + key) return true;
    if (request.value("method", "") == "POST" && request.value("path", "") == "/vol/" + key) return true;
  }
  return false;
}

class OpenAfterUpload : public ClientRestartTest, public ::testing::WithParamInterface<Route> {};

// Two files open for writing when the client is killed, both uploaded while
// open: "held.bin" unchanged since (its data file has left the uploads
// folder for the cache folder, the handle still holding it), "again.bin"
// written again since (back in the uploads folder, recorded again, not
// uploaded yet). The next start does not send the first again, and sends
// the second's new bytes; the copy the killed run left in the cache folder
// goes at that start.
TEST_P(OpenAfterUpload, KilledWhileOpenTheNextStartKeepsWhatTheServiceHas) {
  prepare(GetParam());
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string held = payload(120000, 31), first = payload(60000, 32), second = payload(80000, 33);
  std::string mountPoint;
  {
    ClientProcess client;
    launch(client);
    auto mount = waitForClientMount();
    ASSERT_TRUE(mount) << "the saved connection did not mount";
    mountPoint = *mount;
    const std::string heldPath = (fs::path(*mount) / "held.bin").string();
    const std::string againPath = (fs::path(*mount) / "again.bin").string();
    const int heldFile = ::open(heldPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int againFile = ::open(againPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(heldFile, 0) << std::strerror(errno);
    ASSERT_GE(againFile, 0) << std::strerror(errno);
    ASSERT_EQ(::write(heldFile, held.data(), held.size()), static_cast<ssize_t>(held.size()));
    ASSERT_EQ(::write(againFile, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ASSERT_TRUE(eventuallyReal(
        [&] { return serviceHolds("held.bin", held) && serviceHolds("again.bin", first) && recordFiles().empty(); },
        60s))
        << "the open files were not uploaded; records: " << ::testing::PrintToString(recordFiles());
    // Uploaded, the open files' data leaves the uploads folder.
    ASSERT_TRUE(eventuallyReal([&] { return uploadDataFileContents().empty(); }, 30s))
        << ::testing::PrintToString(uploadDataFileContents());
    ASSERT_EQ(::pwrite(againFile, second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
    ASSERT_EQ(recordFiles().size(), 1u) << "the change after the upload has no record";
    client.sendSignal(SIGKILL);
    ASSERT_TRUE(client.waitExit(30s));
    ::close(heldFile);  // the volume is gone: whatever close answers
    ::close(againFile);
  }
  auto left = uploadDataFileContents();
  ASSERT_EQ(left.size(), 1u) << "only the change after the upload is pending";
  EXPECT_EQ(left.begin()->second.substr(0, second.size()), second);
  ASSERT_TRUE(TestService::shared().control("DELETE", "/requests"));
  const std::set<std::string> leftCopies = cachedCopies();
  EXPECT_FALSE(leftCopies.empty()) << "held.bin's copy is in the cache folder";

  ClientProcess next;
  launch(next);
  for (const std::string& copy : cachedCopies()) EXPECT_EQ(leftCopies.count(copy), 0u) << copy << " left behind";
  ASSERT_TRUE(eventuallyReal([&] { return serviceHolds("again.bin", second) && recordFiles().empty(); }, 60s))
      << "the change after the upload did not reach the service; records: "
      << ::testing::PrintToString(recordFiles());
  EXPECT_TRUE(serviceHolds("held.bin", held));
  EXPECT_FALSE(sentAgain("held.bin")) << "the uploaded file was sent again";
  EXPECT_TRUE(uploadDataFileContents().empty()) << ::testing::PrintToString(uploadDataFileContents());
  EXPECT_EQ(TestService::shared().listKeys("vol"), (std::vector<std::string>{"again.bin", "held.bin"}));
  auto mount = waitForClientMount();
  ASSERT_TRUE(mount);
  EXPECT_TRUE(fileContents(fs::path(*mount) / "held.bin") == held) << "held.bin does not read back";
  EXPECT_TRUE(fileContents(fs::path(*mount) / "again.bin") == second) << "again.bin does not read back";
  stopWith(next, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Routes, OpenAfterUpload, ::testing::Values(Route::fuse, Route::hvd),
                         [](const ::testing::TestParamInfo<Route>& route) {
                           return std::string(route.param == Route::fuse ? "Fuse" : "Hvd");
                         });

// A signal while the start-up mount waits for a slow service: the quit does
// not wait for it past its (shortened) deadline, the process ends with 0,
// no volume comes up, not even once the slow answer would have come, and
// the upload a killed run left pending stays for the next start, which
// sends it.
TEST_P(StopSignals, SignalDuringTheStartUpMountLeavesNoVolumeAndKeepsThePendingUpload) {
  prepare(GetParam());
  if (IsSkipped() || HasFatalFailure()) return;
  auto& service = TestService::shared();
  const std::string bytes = payload(60000, 9);
  {
    ClientProcess first;
    launch(first);
    auto mount = waitForClientMount();
    ASSERT_TRUE(mount) << "the saved connection did not mount";
    ASSERT_TRUE(writeWholeFile(fs::path(*mount) / "pending.bin", bytes));
    ASSERT_TRUE(eventuallyReal([] { return !recordFiles().empty(); }, 30s)) << "no record beside the written file";
    first.sendSignal(SIGKILL);
    ASSERT_TRUE(first.waitExit(30s));
  }
  detachClientMounts();
  const std::vector<std::string> records = recordFiles();
  ASSERT_EQ(records.size(), 1u);

  constexpr auto slow = 4000ms;
  ASSERT_TRUE(service.setKnob("slowMs", {{"s3", slow.count()}}));
  ASSERT_TRUE(service.control("DELETE", "/requests"));
  {
    ClientProcess second;
    second.setQuitDeadline(300ms);
    ASSERT_TRUE(second.start());
    // A request of the start-up's mount or restore for the bucket is held
    // at the service (the signal comes long before its answer).
    ASSERT_TRUE(eventuallyReal(
        [&] {
          for (const auto& request : service.recordedRequests()) {
            const auto status = request.find("status");
            if (request.value("service", "") == "s3" && request.value("path", "").rfind("/vol", 0) == 0 &&
                status != request.end() && status->is_null()) {
              return true;
            }
          }
          return false;
        },
        60s))
        << "no request for the bucket waits at the service";
    const auto signalled = std::chrono::steady_clock::now();
    stopWith(second, SIGTERM);
    std::this_thread::sleep_until(signalled + slow + 1s);
    EXPECT_EQ(clientMounts(), std::vector<std::string>{}) << "a volume came up after the quit";
  }
  EXPECT_EQ(recordFiles(), records) << "the pending upload is kept";
  ASSERT_TRUE(service.setKnob("slowMs", nullptr));

  ClientProcess third;
  launch(third);
  EXPECT_TRUE(eventuallyReal([&] { return serviceHolds("pending.bin", bytes); }, 60s))
      << "the pending upload did not reach the service after the restart";
  stopWith(third, SIGTERM);
}

// The headless mount tool does the same: a signal unmounts and ends it with
// 0, and its next start sends what was pending.
TEST_P(StopSignals, HeadlessMountToolQuitsTheSameWay) {
#ifndef KORIMO_BENCH_MOUNT_TOOL
  GTEST_SKIP() << "the headless mount tool is not part of this build (KORIMO_BUILD_BENCH off)";
#else
  prepare(GetParam());
  if (IsSkipped() || HasFatalFailure()) return;
  ::setenv("KORIMO_BENCH_EMAIL", "restart@example.org", 1);
  ::setenv("KORIMO_BENCH_PASSWORD", "restart-pw", 1);
  const std::vector<std::string> tool = {KORIMO_BENCH_MOUNT_TOOL, "--bucket", "vol", "--upload-wait", "0"};
  const int firstSignal = GetParam() == Route::fuse ? SIGINT : SIGTERM;
  const int secondSignal = GetParam() == Route::fuse ? SIGHUP : SIGINT;
  const std::string bytes = payload(50000, 5);
  const fs::path outputs = fs::path(platform::dataHome()) / "headless-quit";
  fs::create_directories(outputs);
  {
    ClientProcess first(tool);
    first.setOutputFile((outputs / "first.log").string());
    ASSERT_TRUE(first.start());
    auto mount = waitForClientMount();
    ASSERT_TRUE(mount) << "the tool did not mount";
    ASSERT_TRUE(writeWholeFile(fs::path(*mount) / "pending.bin", bytes));
    stopWith(first, firstSignal);
  }
  ClientProcess second(tool);
  second.setOutputFile((outputs / "second.log").string());
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(waitForClientMount()) << "the tool did not mount again";
  EXPECT_TRUE(eventuallyReal([&] { return serviceHolds("pending.bin", bytes); }, 60s))
      << "the pending upload did not reach the service after the restart";
  stopWith(second, secondSignal);
  // The volume's folder is gone after each quit, and nothing says otherwise.
  for (const char* log : {"first.log", "second.log"}) {
    const std::string said = fileContents(outputs / log);
    EXPECT_NE(said.find("unmounted "), std::string::npos) << log << ":\n" << said;
    EXPECT_EQ(said.find(" stays"), std::string::npos) << log << ":\n" << said;
  }
#endif
}

// ---- the volume's own folder -------------------------------------------------

class LeftoverFolder : public ClientRestartTest, public ::testing::WithParamInterface<std::tuple<Program, Route>> {};

// What a quit or a kill used to leave at the volume's place, and what a
// program wrote there while no volume was mounted: an empty folder is
// mounted on again; a folder holding files is moved aside untouched, with a
// notice, and the volume mounts at its own place all the same. Each quit
// removes the volume's folder.
TEST_P(LeftoverFolder, TheVolumeMountsAtItsOwnPlace) {
  const auto [kind, route] = GetParam();
  if (!makeProgram(kind)) GTEST_SKIP() << "the headless mount tool is not part of this build (KORIMO_BUILD_BENCH off)";
  prepare(route);
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path volumes = clientVolumesFolder();
  const fs::path place = volumes / "vol";
  const fs::path aside = volumes / "vol (left over)";
  const fs::path outputs = fs::path(platform::dataHome()) / "leftover-folder";
  fs::create_directories(outputs);

  fs::create_directories(place);
  {
    auto first = makeProgram(kind);
    startProgram(*first, kind);
    if (HasFatalFailure()) return;
    EXPECT_EQ(waitForClientMount(), std::optional<std::string>(place.string()));
    stopWith(*first, SIGTERM);
  }
  EXPECT_FALSE(fs::exists(place)) << "the quit leaves the volume's folder behind";

  fs::create_directories(place);
  ASSERT_TRUE(writeWholeFile(place / "stray.txt", "written while no volume was there\n"));
  {
    auto second = makeProgram(kind);
    second->setOutputFile((outputs / "second.log").string());
    startProgram(*second, kind);
    if (HasFatalFailure()) return;
    EXPECT_EQ(waitForClientMount(), std::optional<std::string>(place.string()));
    EXPECT_EQ(fileContents(aside / "stray.txt"), "written while no volume was there\n");
    const std::string output = fileContents(outputs / "second.log");
    EXPECT_NE(output.find("moved aside, untouched: " + place.string() + " is now " + aside.string()), std::string::npos)
        << output;
    stopWith(*second, SIGINT);
  }
  EXPECT_FALSE(fs::exists(place)) << "the quit leaves the volume's folder behind";
  EXPECT_EQ(fileContents(aside / "stray.txt"), "written while no volume was there\n") << "the moved folder is kept";
  EXPECT_FALSE(TestService::shared().getObject("vol", "stray.txt")) << "nothing of it is uploaded";
}

INSTANTIATE_TEST_SUITE_P(ProgramsAndRoutes, LeftoverFolder,
                         ::testing::Combine(::testing::Values(Program::client, Program::tool),
                                            ::testing::Values(Route::fuse, Route::hvd)),
                         [](const ::testing::TestParamInfo<std::tuple<Program, Route>>& param) {
                           return std::string(std::get<0>(param.param) == Program::client ? "Client" : "HeadlessTool") +
                                  (std::get<1>(param.param) == Route::fuse ? "Fuse" : "Hvd");
                         });

// ---- the start-up sweep ----------------------------------------------------------

class StartSweep : public ClientRestartTest, public ::testing::WithParamInterface<Program> {};

// The temporary file of a move record that was being written when a run was
// killed goes at the next start, the program's and the headless tool's
// alike; a pending upload and a move record stay.
TEST_P(StartSweep, ATemporaryMoveRecordLeftByAKillGoes) {
  const Program kind = GetParam();
  if (!makeProgram(kind)) GTEST_SKIP() << "the headless mount tool is not part of this build (KORIMO_BUILD_BENCH off)";
  prepare(Route::fuse);
  if (IsSkipped() || HasFatalFailure()) return;
  fs::create_directories(uploadsFolder());
  const fs::path temporary = uploadsFolder() / "6F9619FF-8B86-D011-B42D-00C04FC964FF.move.tmp-a1B2c3";
  const fs::path stray = uploadsFolder() / "stray";
  const fs::path record = uploadsFolder() / "7A9619FF-8B86-D011-B42D-00C04FC964FF.move";
  ASSERT_TRUE(writeWholeFile(temporary, "{\"half"));
  ASSERT_TRUE(writeWholeFile(stray, "no record names it"));
  ASSERT_TRUE(writeWholeFile(record, "{}"));
  auto program = makeProgram(kind);
  startProgram(*program, kind);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(fs::exists(temporary)) << "the leftover temporary record is still there";
  EXPECT_FALSE(fs::exists(stray)) << "the stray file is still there";
  EXPECT_TRUE(fs::exists(record)) << "a move record went (it is left for the engine)";
  stopWith(*program, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Programs, StartSweep, ::testing::Values(Program::client, Program::tool),
                         [](const ::testing::TestParamInfo<Program>& param) {
                           return std::string(param.param == Program::client ? "Client" : "HeadlessTool");
                         });

// ---- an interrupted multipart upload ------------------------------------------

TEST_F(ClientRestartTest, MultipartUploadCutShortIsAbortedAtTheNextStart) {
  prepare(Route::fuse);
  if (IsSkipped() || HasFatalFailure()) return;
  auto& service = TestService::shared();
  const std::string bytes = payload(24u << 20, 11);  // above the multipart threshold
  std::string interrupted;
  {
    ClientProcess first;
    launch(first);
    auto mount = waitForClientMount();
    ASSERT_TRUE(mount) << "the saved connection did not mount";
    // Slow answers keep the upload open long enough to be cut.
    ASSERT_TRUE(service.setKnob("slowMs", {{"s3", 1000}}));
    ASSERT_TRUE(writeWholeFile(fs::path(*mount) / "big.bin", bytes));
    // Killed once the upload runs: the service has it open and the client
    // has listed it beside the file.
    ASSERT_TRUE(eventuallyReal(
        [&] {
          const json open = openUploads();
          if (open.empty()) return false;
          interrupted = open.at(0).value("uploadId", "");
          return listedBesideAnUpload(interrupted);
        },
        60s))
        << "no multipart upload started, or it was not listed: " << openUploads().dump();
    first.sendSignal(SIGKILL);
    ASSERT_TRUE(first.waitExit(30s));
  }
  ASSERT_TRUE(service.setKnob("slowMs", nullptr));
  ASSERT_FALSE(interrupted.empty());

  ClientProcess second;
  launch(second);
  EXPECT_TRUE(eventuallyReal([&] { return serviceHolds("big.bin", bytes) && openUploads().empty(); }, 60s))
      << "open uploads: " << openUploads().dump();
  stopWith(second, SIGTERM);
  bool aborted = false;
  for (const auto& request : service.recordedRequests()) {
    aborted |= request.value("method", "") == "DELETE" &&
               request.value("query", "").find("uploadId=" + interrupted) != std::string::npos;
  }
  EXPECT_TRUE(aborted) << "the interrupted upload " << interrupted << " was not aborted";
}

// ---- killed with changes not uploaded yet ------------------------------------

class KilledProgram : public ClientRestartTest, public ::testing::WithParamInterface<Program> {
 protected:
  // The program of the parameter: the test acts inside the quiet time
  // before the first upload.
  std::unique_ptr<ClientProcess> program() { return makeProgram(GetParam()); }
};

// Files written, closed, renamed and removed on the volume inside the quiet
// time, one file still open for writing and one being downloaded, then a
// kill -9 with the volume left in the mount table. The next start detaches
// the dead volume and mounts the folder again at its own place; what was
// closed reaches the service under its last name, nothing removed or
// renamed comes back, and the cut download reads whole.
TEST_P(KilledProgram, NextStartCleansTheDeadVolumeAndUploadsOnlyWhatWasLeft) {
  if (!program()) GTEST_SKIP() << "the headless mount tool is not part of this build (KORIMO_BUILD_BENCH off)";
  prepare(Route::fuse);
  if (IsSkipped() || HasFatalFailure()) return;
  auto& service = TestService::shared();
  ASSERT_TRUE(service.putObject("vol", "existing.txt", "the service's version\n"));
  ASSERT_TRUE(service.putObject("vol", "doomed.txt", "removed after a change\n"));
  const std::string big = payload(2u << 20, 26);
  ASSERT_TRUE(service.putObject("vol", "big.bin", big));
  // Its download into the cache is still running at the kill.
  ASSERT_TRUE(service.setKnob("s3GetThrottle", {{"bytesPerSecond", 256 << 10}, {"keyPattern", "^big"}}));
  const std::string closed = payload(200000, 21), renamed = payload(90000, 22), changed = payload(50000, 23);
  const std::string unfinished = payload(40000, 24);
  std::string mountPoint;
  {
    auto first = program();
    startMounted(*first, mountPoint);
    if (HasFatalFailure()) return;
    const fs::path at(mountPoint);
    {
      std::ifstream in(at / "big.bin", std::ios::binary);
      std::string head(4096, '\0');
      ASSERT_TRUE(in.read(head.data(), static_cast<std::streamsize>(head.size())));
      ASSERT_EQ(head, big.substr(0, head.size()));
    }
    ASSERT_TRUE(writeWholeFile(at / "closed.bin", closed));
    ASSERT_TRUE(writeWholeFile(at / "dropped.bin", payload(30000, 25)));
    fs::remove(at / "dropped.bin");
    ASSERT_TRUE(writeWholeFile(at / "before.bin", renamed));
    fs::rename(at / "before.bin", at / "after.bin");
    ASSERT_TRUE(writeWholeFile(at / "existing.txt", changed));
    fs::rename(at / "existing.txt", at / "moved.txt");
    ASSERT_TRUE(writeWholeFile(at / "doomed.txt", "changed, then removed\n"));
    fs::remove(at / "doomed.txt");
    // Written but not closed when the process dies.
    std::ofstream open(at / "open.bin", std::ios::binary);
    open << unfinished;
    open.flush();
    ASSERT_TRUE(open.good());
    first->sendSignal(SIGKILL);
    ASSERT_TRUE(first->waitExit(30s));
  }
  ASSERT_EQ(clientMounts(), std::vector<std::string>{mountPoint}) << "the dead volume should still be listed";
  ASSERT_TRUE(service.setKnob("s3GetThrottle", nullptr));

  auto second = program();
  ASSERT_TRUE(second->start());
  EXPECT_TRUE(eventuallyReal(
      [&] {
        std::error_code ec;
        return clientMounts() == std::vector<std::string>{mountPoint} && fs::exists(fs::path(mountPoint) / ".", ec) &&
               !ec;
      },
      60s))
      << "mounted now: " << ::testing::PrintToString(clientMounts());
  EXPECT_TRUE(eventuallyReal(
      [&] {
        return serviceHolds("closed.bin", closed) && serviceHolds("after.bin", renamed) &&
               serviceHolds("moved.txt", changed) && recordFiles().empty();
      },
      60s))
      << "on the service: " << ::testing::PrintToString(service.listKeys("vol", ""))
      << "; records left: " << ::testing::PrintToString(recordFiles());
  const std::vector<std::string> keys = service.listKeys("vol", "");
  for (const char* gone : {"dropped.bin", "before.bin", "existing.txt", "doomed.txt"}) {
    EXPECT_EQ(std::count(keys.begin(), keys.end(), gone), 0) << gone << " came back";
  }
  // The download the kill cut short is no copy of the object.
  EXPECT_TRUE(fileContents(fs::path(mountPoint) / "big.bin") == big) << "big.bin does not read whole";
  // The file the program never saw closed holds at most what it was given.
  if (auto left = service.getObject("vol", "open.bin")) {
    EXPECT_TRUE(unfinished.starts_with(*left)) << "open.bin holds " << left->size() << " bytes of something else";
  }
  stopWith(*second, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Programs, KilledProgram, ::testing::Values(Program::client, Program::tool),
                         [](const ::testing::TestParamInfo<Program>& program) {
                           return std::string(program.param == Program::client ? "Client" : "HeadlessTool");
                         });

// ---- the first requests after a restart ------------------------------------

struct RestartWindowCase {
  Program program;
  Route route;
  const char* name;
};

class RestartWindow : public ClientRestartTest, public ::testing::WithParamInterface<RestartWindowCase> {};

// A file of the service changed in its middle, and many small files written
// that the service never saw, all still pending (their uploads held by the
// service) when the program is killed. The next start is probed from the
// first moment its volume answers: that first answer already shows the
// pending versions (the changed size, every small file listed), an append
// made at once lands on the pending version, and that is what reaches the
// service; no stored copy is dropped on the way.
TEST_P(RestartWindow, TheFirstAnswerShowsThePendingVersions) {
  const RestartWindowCase c = GetParam();
  if (!makeProgram(c.program)) GTEST_SKIP() << "the headless mount tool is not part of this build (KORIMO_BUILD_BENCH off)";
  prepare(c.route);
  if (IsSkipped() || HasFatalFailure()) return;
  auto& service = TestService::shared();
  const std::string stored = payload(120000, 31);
  ASSERT_TRUE(service.putObject("vol", "b.bin", stored));
  // Many records make the restore take a while.
  constexpr int smallFiles = 200;
  auto smallName = [](int i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    return std::string(name);
  };
  auto smallBytes = [](int i) { return "small file " + std::to_string(i) + "\n"; };
  // No upload of the first run reaches the service.
  ASSERT_TRUE(service.setKnob("s3Hold", {{"method", "PUT"}, {"keyPattern", "^(b\\.bin|f[0-9]+\\.txt)$"}}));
  const std::string middle = payload(40000, 32);
  std::string pending = stored.substr(0, 100000) + middle;
  {
    auto first = makeProgram(c.program);
    std::string mountPoint;
    startMounted(*first, mountPoint);
    if (HasFatalFailure()) return;
    const fs::path at(mountPoint);
    for (int i = 0; i < smallFiles; ++i) ASSERT_TRUE(writeWholeFile(at / smallName(i), smallBytes(i))) << smallName(i);
    {
      const int fd = ::open((at / "b.bin").c_str(), O_WRONLY);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      EXPECT_EQ(::pwrite(fd, middle.data(), middle.size(), 100000), static_cast<ssize_t>(middle.size()));
      EXPECT_EQ(::close(fd), 0);
    }
    ASSERT_TRUE(eventuallyReal([&] { return recordFiles().size() == smallFiles + 1; }, 30s))
        << recordFiles().size() << " records";
    first->sendSignal(SIGKILL);
    ASSERT_TRUE(first->waitExit(30s));
  }
  detachClientMounts();
  ASSERT_TRUE(service.setKnob("s3Hold", nullptr));

  const fs::path output = fs::path(platform::stateHome()) / ("restart-window-" + std::string(c.name) + ".log");
  std::error_code ec;
  fs::remove(output, ec);
  auto second = makeProgram(c.program);
  second->setOutputFile(output.string());
  ASSERT_TRUE(second->start());
  // The very first answer about b.bin, and what follows it at once.
  std::string mountPoint;
  struct stat st {};
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const std::vector<std::string> mounts = clientMounts();
    if (!mounts.empty() && ::stat((fs::path(mounts.front()) / "b.bin").c_str(), &st) == 0) {
      mountPoint = mounts.front();
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the volume did not answer";
    std::this_thread::sleep_for(1ms);
  }
  const fs::path at(mountPoint);
  const std::string appended = "0123456789";
  {
    const int fd = ::open((at / "b.bin").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, appended.data(), appended.size()), static_cast<ssize_t>(appended.size()));
    EXPECT_EQ(::close(fd), 0);
  }
  std::set<std::string> listed;
  for (const auto& entry : fs::directory_iterator(at, ec)) listed.insert(entry.path().filename().string());
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(st.st_size, static_cast<off_t>(pending.size())) << "the first stat showed an older version";
  int missing = 0;
  for (int i = 0; i < smallFiles; ++i) missing += listed.count(smallName(i)) == 0 ? 1 : 0;
  EXPECT_EQ(missing, 0) << "pending files missing from the first listing";

  pending += appended;
  EXPECT_TRUE(fileContents(at / "b.bin") == pending) << "b.bin reads " << fileContents(at / "b.bin").size() << " bytes";
  EXPECT_TRUE(fileContents(at / smallName(smallFiles - 1)) == smallBytes(smallFiles - 1));
  EXPECT_TRUE(eventuallyReal(
      [&] {
        if (!serviceHolds("b.bin", pending)) return false;
        for (int i = 0; i < smallFiles; ++i) {
          if (!serviceHolds(smallName(i), smallBytes(i))) return false;
        }
        return recordFiles().empty();
      },
      80s))
      << "b.bin on the service: " << service.getObject("vol", "b.bin").value_or("(none)").size() << " bytes; "
      << recordFiles().size() << " records left";
  stopWith(*second, SIGTERM);
  EXPECT_EQ(fileContents(output).find("the stored copy is dropped"), std::string::npos) << fileContents(output);
}

INSTANTIATE_TEST_SUITE_P(
    ProgramsAndRoutes, RestartWindow,
    ::testing::Values(RestartWindowCase{Program::client, Route::fuse, "ClientFuse"},
                      RestartWindowCase{Program::client, Route::hvd, "ClientHvd"},
                      RestartWindowCase{Program::tool, Route::fuse, "ToolFuse"},
                      RestartWindowCase{Program::tool, Route::hvd, "ToolHvd"}),
    [](const ::testing::TestParamInfo<RestartWindowCase>& c) { return std::string(c.param.name); });


// ---- a folder rename cut short by a kill -------------------------------------

enum class KillPoint { beforeFirstMove, afterTheAnswer, afterLastMove };

struct KilledMoveCase {
  Program program;
  Route route;
  KillPoint kill;
  const char* name;
};

class KilledFolderMove : public ClientRestartTest, public ::testing::WithParamInterface<KilledMoveCase> {
 protected:
  std::unique_ptr<ClientProcess> program() { return makeProgram(GetParam().program); }
  static std::size_t keysUnder(const std::string& prefix) {
    return TestService::shared().listKeys("vol", prefix).size();
  }
};

// A folder of files on the service, some of them changed or new on the
// volume and not uploaded yet, renamed while every request to the service
// is slowed down, so that the rename answers (within a second) before its
// object moves end; the program is killed at one point of the move and
// started again. The rename is carried to its end: every file is on the
// service once, under the new name, byte for byte (the pending changes
// included), nothing is left under the old name, and the volume shows and
// reads the files under the new name, also while the move is still being
// carried on.
TEST_P(KilledFolderMove, TheRenameIsCarriedOnAtTheNextStart) {
  if (!program()) GTEST_SKIP() << "the headless mount tool is not part of this build (KORIMO_BUILD_BENCH off)";
  const KilledMoveCase& c = GetParam();
  prepare(c.route);
  if (IsSkipped() || HasFatalFailure()) return;
  auto& service = TestService::shared();
  // name -> the bytes the service must hold under dir2/ in the end
  std::map<std::string, std::string> expected;
  for (unsigned i = 0; i < 30; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    expected[name] = payload(1000 + 37 * i, 100 + i);
    ASSERT_TRUE(service.putObject("vol", "dir1/" + name, expected[name]));
  }
  std::string mountPoint;
  {
    auto first = program();
    startMounted(*first, mountPoint);
    if (HasFatalFailure()) return;
    const fs::path at(mountPoint);
    ASSERT_EQ(fileContents(at / "dir1" / "f3.bin"), expected["f3.bin"]);
    // Pending at the rename: two changed files and two new ones.
    unsigned seed = 200;
    for (const char* name : {"f1.bin", "f2.bin", "new1.bin", "new2.bin"}) {
      expected[name] = payload(5000, ++seed);
      ASSERT_TRUE(writeWholeFile(at / "dir1" / name, expected[name])) << name;
    }
    ASSERT_TRUE(service.setKnob("slowMs", {{"s3", 250}}));
    std::atomic<bool> answered{false};
    std::error_code renameError;
    std::thread renamer([&] {
      fs::rename(at / "dir1", at / "dir2", renameError);
      answered = true;
    });
    bool reached = false;
    switch (c.kill) {
      case KillPoint::beforeFirstMove:
        reached = eventuallyReal([] { return !moveRecords().empty(); }, 60s);
        EXPECT_EQ(keysUnder("dir2/"), 0u) << "the kill came too late for this case";
        break;
      case KillPoint::afterTheAnswer:
        // The rename may answer before the first object moved: the kill
        // comes once it answered and the move is under way.
        reached = eventuallyReal([&] { return answered.load() && keysUnder("dir2/") > 0; }, 60s);
        break;
      case KillPoint::afterLastMove:
        reached = eventuallyReal([] { return keysUnder("dir1/") == 0; }, 120s);
        break;
    }
    first->sendSignal(SIGKILL);
    ASSERT_TRUE(first->waitExit(30s));
    renamer.join();
    ASSERT_TRUE(reached) << "the move never reached the kill point";
    if (c.kill != KillPoint::beforeFirstMove) {
      EXPECT_FALSE(renameError) << "the rename failed: " << renameError.message();
      EXPECT_TRUE(keysUnder("dir1/") == 0 || !moveRecords().empty()) << "a rename cut short left no record";
    }
  }
  // A kill after the answer left the move half done on the service.
  if (c.kill == KillPoint::afterTheAnswer) {
    EXPECT_GT(keysUnder("dir1/"), 0u);
    EXPECT_GT(keysUnder("dir2/"), 0u);
  }

  auto second = program();
  ASSERT_TRUE(second->start());
  ASSERT_TRUE(eventuallyReal(
      [&] {
        std::error_code ec;
        return clientMounts() == std::vector<std::string>{mountPoint} && fs::exists(fs::path(mountPoint) / ".", ec);
      },
      60s));
  const fs::path at(mountPoint);
  auto listed = [&](const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(folder, ec)) names.insert(item.path().filename().string());
    return names;
  };
  std::set<std::string> expectedNames;
  for (const auto& [name, bytes] : expected) expectedNames.insert(name);
  // While the move is still carried on (the service is still slow), the
  // volume shows every file once, under the new name, and reads it (once
  // the new start has its keys).
  EXPECT_TRUE(eventuallyReal([&] { return listed(at / "dir2") == expectedNames; }, 30s))
      << ::testing::PrintToString(listed(at / "dir2"));
  EXPECT_FALSE(fs::exists(at / "dir1")) << "the old name still shows";
  EXPECT_EQ(fileContents(at / "dir2" / "f29.bin"), expected["f29.bin"]);
  ASSERT_TRUE(service.setKnob("slowMs", nullptr));

  EXPECT_TRUE(eventuallyReal(
      [&] {
        return keysUnder("dir1/") == 0 && keysUnder("dir2/") == expected.size() && moveRecords().empty() &&
               recordFiles().empty();
      },
      120s))
      << "on the service: " << ::testing::PrintToString(service.listKeys("vol", ""))
      << "; move records left: " << ::testing::PrintToString(moveRecords());
  for (const auto& [name, bytes] : expected) {
    EXPECT_TRUE(serviceHolds("dir2/" + name, bytes)) << name << " is not on the service as written";
  }
  EXPECT_EQ(listed(at / "dir2"), expectedNames);
  EXPECT_FALSE(fs::exists(at / "dir1"));
  for (const auto& [name, bytes] : expected) {
    EXPECT_TRUE(fileContents(at / "dir2" / name) == bytes) << name << " does not read as written";
  }
  stopWith(*second, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(
    Points, KilledFolderMove,
    ::testing::Values(KilledMoveCase{Program::client, Route::fuse, KillPoint::beforeFirstMove, "ClientFuseBeforeFirstMove"},
                      KilledMoveCase{Program::tool, Route::hvd, KillPoint::afterTheAnswer, "ToolHvdAfterTheAnswer"},
                      KilledMoveCase{Program::client, Route::hvd, KillPoint::afterLastMove, "ClientHvdAfterLastMove"},
                      KilledMoveCase{Program::tool, Route::fuse, KillPoint::afterTheAnswer, "ToolFuseAfterTheAnswer"}),
    [](const ::testing::TestParamInfo<KilledMoveCase>& c) { return std::string(c.param.name); });

// ---- a new item at the old name of a move cut short ----------------------------

enum class StopKind { kill, quit };

struct NewAtOldNameCase {
  Program program;
  Route route;
  StopKind stop;
  const char* name;
};

class NewItemAtTheOldName : public ClientRestartTest, public ::testing::WithParamInterface<NewAtOldNameCase> {
 protected:
  std::unique_ptr<ClientProcess> program() { return makeProgram(GetParam().program); }
};

// The everyday "mv build build.old && mkdir build": a folder renamed while
// the service is slow (the rename answers before the move ends), a folder
// made at the old name and a file written in it, then the program killed or
// quit and started again. The move is carried on to its end; the new folder
// and its file stay at the old name and reach the service there, and the
// moved file of the same name keeps its bytes at the new name.
TEST_P(NewItemAtTheOldName, StaysThereAfterTheRestart) {
  if (!program()) GTEST_SKIP() << "the headless mount tool is not part of this build (KORIMO_BUILD_BENCH off)";
  const NewAtOldNameCase& c = GetParam();
  prepare(c.route);
  if (IsSkipped() || HasFatalFailure()) return;
  auto& service = TestService::shared();
  std::map<std::string, std::string> moved;
  for (unsigned i = 0; i < 50; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    moved[name] = payload(1000 + 37 * i, 300 + i);
    ASSERT_TRUE(service.putObject("vol", "build/" + name, moved[name]));
  }
  ASSERT_TRUE(service.putObject("vol", "build/", ""));
  const std::string fresh = "NEW\n";
  std::string mountPoint;
  {
    auto first = program();
    startMounted(*first, mountPoint);
    if (HasFatalFailure()) return;
    const fs::path at(mountPoint);
    ASSERT_EQ(fileContents(at / "build" / "f1.bin"), moved["f1.bin"]);
    ASSERT_TRUE(service.setKnob("slowMs", {{"s3", 250}}));
    std::error_code ec;
    fs::rename(at / "build", at / "build.old", ec);
    ASSERT_FALSE(ec) << "the rename failed: " << ec.message();
    ASSERT_FALSE(moveRecords().empty()) << "the move ended within its request: the service was not slow enough";
    ASSERT_TRUE(fs::create_directory(at / "build", ec)) << ec.message();
    ASSERT_TRUE(writeWholeFile(at / "build" / "f1.bin", fresh));
    EXPECT_EQ(fileContents(at / "build" / "f1.bin"), fresh);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (c.stop == StopKind::kill) {
      first->sendSignal(SIGKILL);
      ASSERT_TRUE(first->waitExit(30s));
    } else {
      first->sendSignal(SIGTERM);
      ASSERT_TRUE(first->waitExit(60s));
    }
  }
  ASSERT_FALSE(moveRecords().empty()) << "the move ended before the stop: the service was not slow enough";
  ASSERT_TRUE(service.setKnob("slowMs", nullptr));

  auto second = program();
  ASSERT_TRUE(second->start());
  ASSERT_TRUE(eventuallyReal(
      [&] {
        std::error_code ec;
        return clientMounts() == std::vector<std::string>{mountPoint} && fs::exists(fs::path(mountPoint) / ".", ec);
      },
      60s));
  EXPECT_TRUE(eventuallyReal(
      [&] { return moveRecords().empty() && recordFiles().empty() && serviceHolds("build/f1.bin", fresh); }, 120s))
      << "on the service: " << ::testing::PrintToString(service.listKeys("vol", ""))
      << "; move records left: " << ::testing::PrintToString(moveRecords());
  for (const auto& [name, bytes] : moved) {
    EXPECT_TRUE(serviceHolds("build.old/" + name, bytes)) << name << " is not on the service as it was";
  }
  EXPECT_EQ(service.listKeys("vol", "build/"), (std::vector<std::string>{"build/", "build/f1.bin"}));
  const fs::path at(mountPoint);
  EXPECT_EQ(fileContents(at / "build" / "f1.bin"), fresh);
  EXPECT_EQ(fileContents(at / "build.old" / "f1.bin"), moved["f1.bin"]);
  stopWith(*second, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, NewItemAtTheOldName,
    ::testing::Values(NewAtOldNameCase{Program::client, Route::fuse, StopKind::kill, "ClientFuseKilled"},
                      NewAtOldNameCase{Program::tool, Route::hvd, StopKind::kill, "ToolHvdKilled"},
                      NewAtOldNameCase{Program::client, Route::hvd, StopKind::quit, "ClientHvdQuit"}),
    [](const ::testing::TestParamInfo<NewAtOldNameCase>& c) { return std::string(c.param.name); });

// ---- another client's writes while a move is cut short --------------------

class KilledMoveOtherWriter : public KilledFolderMove {
 protected:
  static std::set<std::string> listed(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(folder, ec)) names.insert(item.path().filename().string());
    return names;
  }
};

// A folder rename whose removal of dir1/f1.bin keeps failing: dir1/f0.bin has
// moved, dir1/f1.bin is copied but not removed, the rest waits. The program
// is killed there; meanwhile another client writes dir1/f1.bin and
// dir1/f29.bin (not moved yet), dir2/f28.bin (the new name of a file not
// moved yet) and dir2/f0.bin (the new name of the file that had moved). The
// next start carries the recorded move on by its plan: the other writer's
// objects stay untouched, dir2 keeps the moved originals (dir2/f1.bin too)
// and never gets the new f29 nor the original f28 (which stays at dir1),
// every other file moves, and the program says once which files stayed,
// and not f0, which had left the old name before.
TEST_P(KilledMoveOtherWriter, TheRecordedVersionsMoveAndNoOthers) {
  if (!program()) GTEST_SKIP() << "the headless mount tool is not part of this build (KORIMO_BUILD_BENCH off)";
  const KilledMoveCase& c = GetParam();
  prepare(c.route);
  if (IsSkipped() || HasFatalFailure()) return;
  auto& service = TestService::shared();
  std::map<std::string, std::string> original;
  for (unsigned i = 0; i < 30; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    original[name] = payload(700 + 13 * i, 300 + i);
    ASSERT_TRUE(service.putObject("vol", "dir1/" + name, original[name]));
  }
  ASSERT_TRUE(service.setKnob("s3Failures", json::array({{{"method", "DELETE"}, {"keyPattern", "^dir1/f1\\.bin$"},
                                                          {"status", 500}, {"count", -1}}})));
  std::string mountPoint;
  const fs::path outputs = fs::path(platform::dataHome()) / "killed-move-other-writer";
  fs::create_directories(outputs);
  {
    auto first = program();
    startMounted(*first, mountPoint);
    if (HasFatalFailure()) return;
    const fs::path at(mountPoint);
    ASSERT_EQ(listed(at / "dir1").size(), original.size());
    std::error_code renameError;
    fs::rename(at / "dir1", at / "dir2", renameError);
    EXPECT_FALSE(renameError) << "the rename failed: " << renameError.message();
    const bool reached = eventuallyReal(
        [&] { return serviceHolds("dir2/f1.bin", original["f1.bin"]) && !moveRecords().empty(); }, 60s);
    first->sendSignal(SIGKILL);
    ASSERT_TRUE(first->waitExit(30s));
    ASSERT_TRUE(reached) << "the move never copied dir1/f1.bin";
  }
  detachClientMounts();
  ASSERT_TRUE(service.setKnob("s3Failures", json::array()));
  ASSERT_TRUE(serviceHolds("dir1/f29.bin", original["f29.bin"])) << "the kill came too late for this case";
  const std::string otherF1 = "f1 as another client wrote it\n";
  const std::string otherF29 = "f29 as another client wrote it\n";
  const std::string otherF28 = "f28 as another client wrote it at the new name\n";
  ASSERT_TRUE(service.putObject("vol", "dir1/f1.bin", otherF1));
  ASSERT_TRUE(service.putObject("vol", "dir1/f29.bin", otherF29));
  ASSERT_TRUE(serviceHolds("dir1/f28.bin", original["f28.bin"])) << "the kill came too late for this case";
  ASSERT_TRUE(service.putObject("vol", "dir2/f28.bin", otherF28));
  const std::string otherF0 = "f0 as another client wrote it at the new name after it moved\n";
  ASSERT_TRUE(serviceHolds("dir2/f0.bin", original["f0.bin"]) && !service.getObject("vol", "dir1/f0.bin"))
      << "f0 had not moved before the kill";
  ASSERT_TRUE(service.putObject("vol", "dir2/f0.bin", otherF0));

  auto second = program();
  second->setOutputFile((outputs / "second.log").string());
  startMounted(*second, mountPoint);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(eventuallyReal([&] { return moveRecords().empty() && keysUnder("dir2/") == original.size() - 1; }, 60s))
      << "on the service: " << ::testing::PrintToString(service.listKeys("vol", ""));
  EXPECT_EQ(service.getObject("vol", "dir1/f1.bin"), otherF1);
  EXPECT_EQ(service.getObject("vol", "dir1/f29.bin"), otherF29);
  EXPECT_EQ(service.getObject("vol", "dir1/f28.bin"), original["f28.bin"]) << "the original did not stay";
  EXPECT_EQ(service.getObject("vol", "dir2/f28.bin"), otherF28) << "the other client's object was copied over";
  EXPECT_EQ(keysUnder("dir1/"), 3u);
  EXPECT_FALSE(service.getObject("vol", "dir2/f29.bin")) << "a version the move was not planned with was moved";
  EXPECT_EQ(service.getObject("vol", "dir2/f0.bin"), otherF0);
  for (const auto& [name, bytes] : original) {
    if (name != "f29.bin" && name != "f28.bin" && name != "f0.bin") {
      EXPECT_TRUE(serviceHolds("dir2/" + name, bytes)) << name;
    }
  }
  const fs::path at(mountPoint);
  EXPECT_TRUE(eventuallyReal(
      [&] { return listed(at / "dir1") == std::set<std::string>{"f1.bin", "f28.bin", "f29.bin"}; }, 30s))
      << ::testing::PrintToString(listed(at / "dir1"));
  EXPECT_EQ(listed(at / "dir2").size(), original.size() - 1);
  EXPECT_EQ(fileContents(at / "dir2" / "f1.bin"), original["f1.bin"]);
  EXPECT_EQ(fileContents(at / "dir1" / "f29.bin"), otherF29);
  EXPECT_EQ(fileContents(at / "dir1" / "f28.bin"), original["f28.bin"]);
  EXPECT_EQ(fileContents(at / "dir2" / "f28.bin"), otherF28);
  EXPECT_EQ(fileContents(at / "dir2" / "f0.bin"), otherF0);
  stopWith(*second, SIGTERM);
  const std::string log = fileContents(outputs / "second.log");
  EXPECT_EQ(log.find("left at the old name: /dir1/f0.bin"), std::string::npos) << "f0 told as left:\n" << log;
  for (const char* stayed : {"/dir1/f1.bin", "/dir1/f28.bin", "/dir1/f29.bin"}) {
    const std::string line = std::string("left at the old name: ") + stayed + "\n";
    std::size_t told = 0;
    for (auto found = log.find(line); found != std::string::npos; found = log.find(line, found + 1)) ++told;
    EXPECT_EQ(told, 1u) << stayed << " in:\n" << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, KilledMoveOtherWriter,
    ::testing::Values(KilledMoveCase{Program::tool, Route::fuse, KillPoint::afterTheAnswer, "ToolFuse"},
                      KilledMoveCase{Program::client, Route::hvd, KillPoint::afterTheAnswer, "ClientHvd"}),
    [](const ::testing::TestParamInfo<KilledMoveCase>& c) { return std::string(c.param.name); });

// ---- a folder of files never uploaded, renamed and cut short by a kill --------

enum class NewFilesKill { duringTheMove, betweenTheRecords, afterTheAnswer };

struct KilledNewFilesCase {
  Route route;
  NewFilesKill kill;
  const char* name;
};

class KilledRenameOfNewFiles : public ClientRestartTest, public ::testing::WithParamInterface<KilledNewFilesCase> {
 protected:
  static std::size_t keysUnder(const std::string& prefix) {
    return TestService::shared().listKeys("vol", prefix).size();
  }
  static std::set<std::string> listed(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(folder, ec)) names.insert(item.path().filename().string());
    return names;
  }
};

// `mkdir d`, 150 files written in it and none uploaded (their uploads are
// refused until the kill, should one fall due), `mv d d2`, and the client
// killed at one point of the rename: while its move of the folder runs on
// the (slowed) service, between two of the rewrites of the records of the
// pending uploads (the client halted after the 40th), or once the rename
// answered. After the next start every file and its record are under one
// name: the volume shows all 150 under the new name and nothing under the
// old one, and every upload goes there, byte for byte.
TEST_P(KilledRenameOfNewFiles, EveryFileEndsUnderTheNewNameAndUploads) {
  const KilledNewFilesCase& c = GetParam();
  prepare(c.route);
  if (IsSkipped() || HasFatalFailure()) return;
  auto& service = TestService::shared();
  constexpr unsigned fileCount = 150;
  std::map<std::string, std::string> written;
  for (unsigned i = 0; i < fileCount; ++i) written["f" + std::to_string(i) + ".txt"] = payload(100 + i, 500 + i);
  std::set<std::string> names;
  for (const auto& [name, bytes] : written) names.insert(name);
  std::string mountPoint;
  {
    ClientProcess first;
    if (c.kill == NewFilesKill::betweenTheRecords) first.haltAfterRecordWrites("/d2/", 40);
    startMounted(first, mountPoint);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(service.setKnob("s3Failures", json::array({{{"method", "PUT"}, {"keyPattern", "^d2?/f"},
                                                            {"copy", false}, {"status", 503}, {"count", -1}}})));
    const fs::path at(mountPoint);
    ASSERT_TRUE(fs::create_directory(at / "d"));
    for (const auto& [name, bytes] : written) {
      ASSERT_TRUE(writeWholeFile(at / "d" / name, bytes)) << name;
    }
    if (c.kill == NewFilesKill::duringTheMove) {
      ASSERT_TRUE(service.setKnob("slowMs", {{"s3", 1500}}));
    }
    std::atomic<bool> answered{false};
    std::error_code renameError;
    std::thread renamer([&] {
      fs::rename(at / "d", at / "d2", renameError);
      answered = true;
    });
    bool reached = false;
    switch (c.kill) {
      case NewFilesKill::duringTheMove:
        reached = eventuallyReal([] { return !moveRecords().empty(); }, 60s);
        EXPECT_EQ(keysUnder("d2/"), 0u) << "the kill came too late for this case";
        break;
      case NewFilesKill::betweenTheRecords:
        reached = first.waitHalted(60s);
        break;
      case NewFilesKill::afterTheAnswer:
        reached = eventuallyReal([&] { return answered.load(); }, 60s);
        EXPECT_FALSE(renameError) << "the rename failed: " << renameError.message();
        break;
    }
    first.sendSignal(SIGKILL);
    ASSERT_TRUE(first.waitExit(30s));
    renamer.join();
    ASSERT_TRUE(reached) << "the rename never reached the kill point";
  }
  ASSERT_TRUE(service.setKnob("slowMs", nullptr));
  ASSERT_TRUE(service.setKnob("s3Failures", json::array()));
  ASSERT_EQ(keysUnder("d/f") + keysUnder("d2/f"), 0u) << "a file was uploaded before the kill";
  detachClientMounts();

  ClientProcess second;
  startMounted(second, mountPoint);
  if (HasFatalFailure()) return;
  const fs::path at(mountPoint);
  EXPECT_TRUE(eventuallyReal([&] { return listed(at / "d2") == names; }, 60s))
      << "the new name shows " << listed(at / "d2").size() << " of " << fileCount << " files";
  EXPECT_FALSE(fs::exists(at / "d")) << "the old name still shows";
  EXPECT_TRUE(eventuallyReal(
      [&] {
        return keysUnder("d2/f") == fileCount && keysUnder("d/") == 0 && recordFiles().empty() &&
               moveRecords().empty();
      },
      120s))
      << keysUnder("d2/f") << " files uploaded under the new name, " << keysUnder("d/")
      << " keys under the old one; records left: " << recordFiles().size()
      << "; move records left: " << ::testing::PrintToString(moveRecords());
  for (const auto& [name, bytes] : written) {
    EXPECT_TRUE(serviceHolds("d2/" + name, bytes)) << name << " is not on the service as written";
    EXPECT_TRUE(fileContents(at / "d2" / name) == bytes) << name << " does not read as written";
  }
  EXPECT_EQ(listed(at / "d2"), names);
  EXPECT_FALSE(fs::exists(at / "d"));
  stopWith(second, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(
    Points, KilledRenameOfNewFiles,
    ::testing::Values(KilledNewFilesCase{Route::fuse, NewFilesKill::duringTheMove, "FuseDuringTheMove"},
                      KilledNewFilesCase{Route::fuse, NewFilesKill::betweenTheRecords, "FuseBetweenTheRecords"},
                      KilledNewFilesCase{Route::hvd, NewFilesKill::betweenTheRecords, "HvdBetweenTheRecords"},
                      KilledNewFilesCase{Route::hvd, NewFilesKill::afterTheAnswer, "HvdAfterTheAnswer"}),
    [](const ::testing::TestParamInfo<KilledNewFilesCase>& c) { return std::string(c.param.name); });

// ---- a rename onto a file with a pending change, cut short by a kill -----------

struct KilledUnansweredMoveCase {
  Program program;
  Route route;
  const char* name;
};

class KilledUnansweredMove : public ClientRestartTest, public ::testing::WithParamInterface<KilledUnansweredMoveCase> {
 protected:
  std::unique_ptr<ClientProcess> program() { return makeProgram(GetParam().program); }
};

// A file renamed onto a file whose change is not uploaded yet, the program
// killed while the move runs (before the rename answered) and started
// again: the move is carried on, and the replaced file's pending change,
// stored beside the uploads, no longer uploads over the moved file.
TEST_P(KilledUnansweredMove, TheReplacedFilesPendingChangeGoes) {
  if (!program()) GTEST_SKIP() << "the headless mount tool is not part of this build (KORIMO_BUILD_BENCH off)";
  prepare(GetParam().route);
  if (IsSkipped() || HasFatalFailure()) return;
  auto& service = TestService::shared();
  const std::string moved = payload(3000, 41);
  ASSERT_TRUE(service.putObject("vol", "a.bin", moved));
  ASSERT_TRUE(service.putObject("vol", "b.bin", payload(2000, 42)));
  std::string mountPoint;
  {
    auto first = program();
    startMounted(*first, mountPoint);
    if (HasFatalFailure()) return;
    const fs::path at(mountPoint);
    ASSERT_EQ(fileContents(at / "a.bin"), moved);
    ASSERT_TRUE(writeWholeFile(at / "b.bin", "a change of b, pending\n"));
    ASSERT_TRUE(service.setKnob("slowMs", {{"s3", 4000}}));
    std::thread renamer([&] { (void)::rename((at / "a.bin").c_str(), (at / "b.bin").c_str()); });
    const bool recorded = eventuallyReal([] { return !moveRecords().empty(); }, 30s);
    std::this_thread::sleep_for(1s);
    first->sendSignal(SIGKILL);
    ASSERT_TRUE(first->waitExit(30s));
    renamer.join();
    ASSERT_TRUE(recorded) << "the move was never recorded";
  }
  detachClientMounts();
  ASSERT_TRUE(service.setKnob("slowMs", nullptr));
  ASSERT_FALSE(moveRecords().empty()) << "the move ended before the kill";

  auto second = program();
  startMounted(*second, mountPoint);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(eventuallyReal([&] { return moveRecords().empty() && recordFiles().empty(); }, 60s))
      << ::testing::PrintToString(recordFiles());
  EXPECT_TRUE(serviceHolds("b.bin", moved)) << service.getObject("vol", "b.bin").value_or("(none)");
  EXPECT_FALSE(service.getObject("vol", "a.bin"));
  const fs::path at(mountPoint);
  EXPECT_FALSE(fs::exists(at / "a.bin"));
  EXPECT_TRUE(fileContents(at / "b.bin") == moved);
  stopWith(*second, SIGTERM);
}

// A folder rename with a pending edit inside, the program killed while the
// move's first attempt is still listing the folder (the rename answered
// once its record was written; nothing moved yet). The next start lists the
// folder and carries the move on: every file, the edit included, ends at
// the new name, and nothing is left at the old one.
TEST_P(KilledUnansweredMove, APendingEditFollowsARenameKilledWhileItsFolderIsListed) {
  if (!program()) GTEST_SKIP() << "the headless mount tool is not part of this build (KORIMO_BUILD_BENCH off)";
  prepare(GetParam().route);
  if (IsSkipped() || HasFatalFailure()) return;
  auto& service = TestService::shared();
  for (unsigned i = 0; i < 30; ++i) {
    ASSERT_TRUE(service.putObject("vol", "dir1/f" + std::to_string(i) + ".bin", payload(300, 600 + i)));
  }
  const std::string edit = "an edit of f1, pending at the rename\n";
  // The service's listings of dir1 so far: two keys a page, so that each
  // listing of the folder takes 15 of them.
  auto listingsOfDir1 = [&] {
    std::size_t n = 0;
    for (const json& request : service.recordedRequests()) {
      const std::string text = request.dump();
      if (request.value("method", "") == "GET" && text.find("prefix") != std::string::npos &&
          text.find("dir1") != std::string::npos) {
        ++n;
      }
    }
    return n;
  };
  std::string mountPoint;
  {
    auto first = program();
    startMounted(*first, mountPoint);
    if (HasFatalFailure()) return;
    const fs::path at(mountPoint);
    ASSERT_EQ(fileContents(at / "dir1" / "f3.bin"), payload(300, 603));
    ASSERT_TRUE(service.setKnob("s3ListPageSize", 2));
    ASSERT_TRUE(service.setKnob("slowMs", {{"s3", 150}}));
    ASSERT_TRUE(writeWholeFile(at / "dir1" / "f1.bin", edit));
    const std::size_t before = listingsOfDir1();
    int renamed = -1;
    std::thread renamer([&] { renamed = ::rename((at / "dir1").c_str(), (at / "dir2").c_str()); });
    // The pending edit has followed the rename in the cache, and the plan's
    // listing is half-way.
    const bool reached = eventuallyReal([&] { return listingsOfDir1() >= before + 8; }, 30s);
    renamer.join();
    first->sendSignal(SIGKILL);
    ASSERT_TRUE(first->waitExit(30s));
    EXPECT_TRUE(reached) << "the plan's listing never began";
    EXPECT_EQ(renamed, 0) << "the rename waited for the listing";
  }
  detachClientMounts();
  ASSERT_TRUE(service.setKnob("slowMs", nullptr));
  ASSERT_TRUE(service.setKnob("s3ListPageSize", nullptr));
  ASSERT_EQ(moveRecords().size(), 1u) << "the rename was not recorded before it answered";
  ASSERT_TRUE(service.listKeys("vol", "dir2/").empty()) << "the kill came too late for this case";

  auto second = program();
  startMounted(*second, mountPoint);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(eventuallyReal([&] { return recordFiles().empty(); }, 60s)) << ::testing::PrintToString(recordFiles());
  EXPECT_TRUE(eventuallyReal([&] { return serviceHolds("dir2/f1.bin", edit); }, 60s))
      << ::testing::PrintToString(service.listKeys("vol", ""));
  EXPECT_TRUE(service.listKeys("vol", "dir1/").empty()) << ::testing::PrintToString(service.listKeys("vol", ""));
  EXPECT_TRUE(serviceHolds("dir2/f29.bin", payload(300, 629)));
  const fs::path at(mountPoint);
  EXPECT_FALSE(fs::exists(at / "dir1"));
  EXPECT_EQ(fileContents(at / "dir2" / "f1.bin"), edit);
  stopWith(*second, SIGTERM);
}

// Edits in dir1 not uploaded yet, dir1 renamed to dir2 (the rename ends,
// the edits wait on), then dir2 renamed to dir3 and the program killed
// before that rename answers. The next start carries the second move on
// (quickly now) while it restores the pending edits: every edit, carried by
// both moves, ends at dir3 with its bytes, nothing is left under dir1 or
// dir2 on the service or on the volume, and no upload record stays.
TEST_P(KilledUnansweredMove, EditsCarriedByAnEarlierMoveFollowTheLaterOne) {
  if (!program()) GTEST_SKIP() << "the headless mount tool is not part of this build (KORIMO_BUILD_BENCH off)";
  prepare(GetParam().route);
  if (IsSkipped() || HasFatalFailure()) return;
  auto& service = TestService::shared();
  std::map<std::string, std::string> expected;
  for (unsigned i = 0; i < 12; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    expected[name] = payload(400, 700 + i);
    ASSERT_TRUE(service.putObject("vol", "dir1/" + name, expected[name]));
  }
  std::string mountPoint;
  {
    auto first = program();
    startMounted(*first, mountPoint);
    if (HasFatalFailure()) return;
    const fs::path at(mountPoint);
    ASSERT_EQ(fileContents(at / "dir1" / "f3.bin"), expected["f3.bin"]);
    // The edits wait: each failed upload waits for its next try.
    ASSERT_TRUE(service.setKnob("s3Failures", json::array({{{"method", "PUT"}, {"keyPattern", "^dir[0-9]/f[0-5]\\.bin$"},
                                                            {"copy", false}, {"status", 500}, {"count", -1}}})));
    for (unsigned i = 0; i < 6; ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      expected[name] = "an edit of " + name + ", carried by two moves\n";
      ASSERT_TRUE(writeWholeFile(at / "dir1" / name, expected[name])) << name;
    }
    std::error_code ec;
    fs::rename(at / "dir1", at / "dir2", ec);
    ASSERT_FALSE(ec) << "the first rename failed: " << ec.message();
    ASSERT_TRUE(eventuallyReal([] { return moveRecords().empty(); }, 30s)) << "the first move did not end";
    ASSERT_TRUE(service.setKnob("slowMs", {{"s3", 4000}}));
    std::thread renamer([&] { (void)::rename((at / "dir2").c_str(), (at / "dir3").c_str()); });
    const bool recorded = eventuallyReal([] { return !moveRecords().empty(); }, 60s);
    first->sendSignal(SIGKILL);
    ASSERT_TRUE(first->waitExit(30s));
    renamer.join();
    ASSERT_TRUE(recorded) << "the second move was never recorded";
  }
  detachClientMounts();
  ASSERT_TRUE(service.setKnob("slowMs", nullptr));
  ASSERT_TRUE(service.setKnob("s3Failures", json::array()));
  ASSERT_FALSE(moveRecords().empty()) << "the move ended before the kill";

  auto second = program();
  startMounted(*second, mountPoint);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(eventuallyReal(
      [&] {
        return moveRecords().empty() && recordFiles().empty() &&
               service.listKeys("vol", "dir3/").size() == expected.size();
      },
      90s))
      << ::testing::PrintToString(service.listKeys("vol", "")) << ::testing::PrintToString(recordFiles());
  for (const auto& [name, bytes] : expected) {
    EXPECT_TRUE(serviceHolds("dir3/" + name, bytes)) << name << " is not on the service as written";
  }
  EXPECT_TRUE(service.listKeys("vol", "dir1/").empty()) << ::testing::PrintToString(service.listKeys("vol", ""));
  EXPECT_TRUE(service.listKeys("vol", "dir2/").empty()) << ::testing::PrintToString(service.listKeys("vol", ""));
  const fs::path at(mountPoint);
  EXPECT_FALSE(fs::exists(at / "dir1"));
  EXPECT_FALSE(fs::exists(at / "dir2"));
  for (const auto& [name, bytes] : expected) {
    EXPECT_TRUE(fileContents(at / "dir3" / name) == bytes) << name << " does not read as written";
  }
  stopWith(*second, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, KilledUnansweredMove,
    ::testing::Values(KilledUnansweredMoveCase{Program::client, Route::fuse, "ClientFuse"},
                      KilledUnansweredMoveCase{Program::tool, Route::hvd, "ToolHvd"}),
    [](const ::testing::TestParamInfo<KilledUnansweredMoveCase>& c) { return std::string(c.param.name); });

// ---- a power loss ------------------------------------------------------------

// The upload file of the pending upload of `key` ("" when none).
std::string uploadFileOf(const std::string& key) {
  for (const auto& record : recordFiles()) {
    const std::string upload = *uploadrecord::uploadFileOf(record);
    const uploadrecord::Read read = uploadrecord::read(upload);
    if (read.state == uploadrecord::State::readable && read.record.value("path", "") == "/" + key) return upload;
  }
  return {};
}

// Writes `bytes` into `file`, flushed with fsync when `flush` is set.
void writeThrough(const fs::path& file, const std::string& bytes, bool flush) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << file << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
  if (flush) {
    EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
  }
  EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
}

class PowerLoss : public ClientRestartTest, public ::testing::WithParamInterface<std::tuple<Program, Route>> {
 protected:
  // The system's boot id as the programs started from now on read it.
  void setBoot(const std::string& id) {
    ASSERT_TRUE(writeWholeFile(bootFile_, id + "\n"));
    ::setenv("KORIMO_BOOT_ID_FILE", bootFile_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KORIMO_BOOT_ID_FILE");
    ClientRestartTest::TearDown();
  }
  // Every upload of the test's files fails while set: they stay pending.
  static void holdUploads(bool held) {
    ASSERT_TRUE(TestService::shared().setKnob(
        "s3Failures", held ? json::array({{{"method", "PUT"}, {"keyPattern", "\\.bin$"}, {"status", 503}, {"count", -1}}})
                           : json::array()));
  }

  const fs::path bootFile_ = fs::path(platform::dataHome()) / "boot-id";
};

// Files written on the volume and left pending, the program killed, then
// the system stands for a power loss: a new boot, and an upload file whose
// last changes never reached the disk cut short. At the next start:
// - a file flushed with fsync since its last change is uploaded;
// - the files that were not are not sent over their objects (the service
//   keeps its version, the volume shows it), and stay with their records
//   in the uploads folder, marked so that no later start sends them;
// - after a quit (everything flushed), a start in another boot sends what
//   was pending, flushed or not.
TEST_P(PowerLoss, OnlyFlushedChangesAreSentAfterANewBoot) {
  const auto [kind, route] = GetParam();
  if (!makeProgram(kind)) GTEST_SKIP() << "the headless mount tool is not part of this build (KORIMO_BUILD_BENCH off)";
  prepare(route);
  if (IsSkipped() || HasFatalFailure()) return;
  auto& service = TestService::shared();
  ASSERT_TRUE(service.putObject("vol", "flushed.bin", "the service's flushed.bin\n"));
  ASSERT_TRUE(service.putObject("vol", "cut.bin", "the service's cut.bin\n"));
  setBoot("boot-one");
  const std::string flushed = payload(300000, 41), cut = payload(200000, 42), fresh = payload(1000, 43);
  {
    auto first = makeProgram(kind);
    startProgram(*first, kind);
    if (HasFatalFailure()) return;
    auto mount = waitForClientMount();
    ASSERT_TRUE(mount);
    holdUploads(true);
    const fs::path at(*mount);
    writeThrough(at / "flushed.bin", flushed, true);
    writeThrough(at / "cut.bin", cut, false);
    writeThrough(at / "fresh.bin", fresh, false);
    first->sendSignal(SIGKILL);
    ASSERT_TRUE(first->waitExit(30s));
  }
  detachClientMounts();
  const std::string cutUpload = uploadFileOf("cut.bin"), freshUpload = uploadFileOf("fresh.bin");
  ASSERT_FALSE(cutUpload.empty());
  ASSERT_FALSE(freshUpload.empty());
  ASSERT_FALSE(uploadFileOf("flushed.bin").empty());
  // What a power loss leaves of data never flushed: nothing.
  fs::resize_file(cutUpload, 0);
  fs::resize_file(freshUpload, 0);
  setBoot("boot-two");
  holdUploads(false);
  {
    auto second = makeProgram(kind);
    startProgram(*second, kind);
    if (HasFatalFailure()) return;
    auto mount = waitForClientMount();
    ASSERT_TRUE(mount);
    EXPECT_TRUE(eventuallyReal([&] { return serviceHolds("flushed.bin", flushed); }, 60s))
        << "the flushed change was not sent";
    // The restore decided about all three at once; give a wrong upload of
    // the others the time to show.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(serviceHolds("cut.bin", "the service's cut.bin\n")) << "an upload cut short by the power loss was sent";
    EXPECT_FALSE(service.getObject("vol", "fresh.bin")) << "an upload cut short by the power loss was sent";
    EXPECT_EQ(fileContents(fs::path(*mount) / "cut.bin"), "the service's cut.bin\n");
    for (const std::string& kept : {cutUpload, freshUpload}) {
      const uploadrecord::Read record = uploadrecord::read(kept);
      ASSERT_EQ(record.state, uploadrecord::State::readable) << kept;
      EXPECT_TRUE(record.record.value("unsure", false)) << record.record.dump();
      EXPECT_TRUE(fs::exists(kept));
    }
    // A quit with a pending change: everything on the disk at its end.
    holdUploads(true);
    writeThrough(fs::path(*mount) / "after-quit.bin", fresh, false);
    stopWith(*second, SIGTERM);
  }
  ASSERT_FALSE(uploadFileOf("after-quit.bin").empty()) << "the change was not pending at the quit";
  setBoot("boot-three");
  holdUploads(false);
  auto third = makeProgram(kind);
  startProgram(*third, kind);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(eventuallyReal([&] { return serviceHolds("after-quit.bin", fresh); }, 60s))
      << "a change left pending by a quit was not sent in the next boot";
  // The files marked at the start before stay as they are.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(serviceHolds("cut.bin", "the service's cut.bin\n"));
  EXPECT_FALSE(service.getObject("vol", "fresh.bin"));
  stopWith(*third, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Programs, PowerLoss,
                         ::testing::Values(std::make_tuple(Program::client, Route::fuse),
                                           std::make_tuple(Program::tool, Route::hvd)),
                         [](const ::testing::TestParamInfo<std::tuple<Program, Route>>& c) {
                           return std::string(std::get<0>(c.param) == Program::client ? "Client" : "Tool") +
                                  (std::get<1>(c.param) == Route::fuse ? "Fuse" : "Hvd");
                         });

// ---- the first request after a restart ----------------------------------------

class FirstRenameAfterRestart : public ClientRestartTest, public ::testing::WithParamInterface<Route> {};

// A file left pending by a kill, renamed by the very first request after the
// restart: the rename answers, the client lives on (it used to stop on a
// lock taken out of order, as the saved connection's settings were first
// read in the middle of the rename), and the file reaches the service under
// its new name only.
TEST_P(FirstRenameAfterRestart, MovesThePendingFile) {
  prepare(GetParam());
  if (IsSkipped() || HasFatalFailure()) return;
  auto& service = TestService::shared();
  const std::string bytes = payload(30000, 51);
  ASSERT_TRUE(service.setKnob("s3Failures", json::array({{{"method", "PUT"}, {"keyPattern", "^first"},
                                                          {"status", 503}, {"count", -1}}})));
  {
    ClientProcess first;
    launch(first);
    auto mount = waitForClientMount();
    ASSERT_TRUE(mount);
    ASSERT_TRUE(writeWholeFile(fs::path(*mount) / "first.bin", bytes));
    first.sendSignal(SIGKILL);
    ASSERT_TRUE(first.waitExit(30s));
  }
  detachClientMounts();
  ASSERT_TRUE(service.setKnob("s3Failures", json::array()));
  ClientProcess second;
  ASSERT_TRUE(second.start());
  auto mount = waitForClientMount();
  ASSERT_TRUE(mount) << "the volume did not come up again";
  const fs::path at(*mount);
  std::error_code ec;
  fs::rename(at / "first.bin", at / "second.bin", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(second.waitExit(1s)) << "the client ended after the rename";
  EXPECT_TRUE(eventuallyReal([&] { return serviceHolds("second.bin", bytes); }, 60s))
      << "the renamed pending file did not reach the service";
  EXPECT_FALSE(service.getObject("vol", "first.bin"));
  EXPECT_TRUE(fileContents(at / "second.bin") == bytes);
  stopWith(second, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Routes, FirstRenameAfterRestart, ::testing::Values(Route::fuse, Route::hvd),
                         [](const ::testing::TestParamInfo<Route>& route) {
                           return std::string(route.param == Route::fuse ? "Fuse" : "Hvd");
                         });

// ---- failed uploads of the headless tool ----------------------------------------

// The service refuses the tool's uploads for a while (403): the files show
// as failed, and once the refusals end the tool tries them again by itself
// (it has no menu for a user to do so).
TEST_F(ClientRestartTest, TheHeadlessToolTriesRefusedUploadsAgain) {
#ifndef KORIMO_BENCH_MOUNT_TOOL
  GTEST_SKIP() << "the headless mount tool is not part of this build (KORIMO_BUILD_BENCH off)";
#else
  prepare(Route::fuse);
  if (IsSkipped() || HasFatalFailure()) return;
  ::setenv("KORIMO_BENCH_EMAIL", "restart@example.org", 1);
  ::setenv("KORIMO_BENCH_PASSWORD", "restart-pw", 1);
  auto& service = TestService::shared();
  ASSERT_TRUE(service.setKnob("s3Failures", json::array({{{"method", "PUT"}, {"keyPattern", "^refused"},
                                                          {"status", 403}, {"count", -1}}})));
  ClientProcess tool({KORIMO_BENCH_MOUNT_TOOL, "--bucket", "vol", "--upload-wait", "0", "--retry-failed", "2"});
  std::string mountPoint;
  startMounted(tool, mountPoint);
  if (HasFatalFailure()) return;
  const std::string bytes = payload(5000, 44);
  ASSERT_TRUE(writeWholeFile(fs::path(mountPoint) / "refused.bin", bytes));
  // Refused at least once.
  ASSERT_TRUE(eventuallyReal([&] { return sentAgain("refused.bin"); }, 60s)) << "no upload was tried";
  ASSERT_TRUE(service.setKnob("s3Failures", json::array()));
  EXPECT_TRUE(eventuallyReal([&] { return serviceHolds("refused.bin", bytes); }, 60s))
      << "a refused upload was not tried again once the service took it";
  stopWith(tool, SIGTERM);
#endif
}

}  // namespace
}  // namespace korimo::test

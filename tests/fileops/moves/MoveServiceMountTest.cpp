// Moves that outlast their request on a real mount of a service bucket, on
// both routes: an item made at the old name while the move runs is a new
// item there (shown alone at that name, uploaded there, never moved nor
// removed by the move), and a move the service keeps refusing is tried again
// for as long as the client runs, holding its folders until it ends, and
// frees them (and their waiting uploads) once it does. A folder holding a
// file whose upload awaits a slow answer is not renamed (EBUSY), nor onto a
// folder where a removed file's upload still awaits its answer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "backend/ServiceMountTest.h"
#include "engine/moves/RunningMove.h"
#include "engine/moves/MoveJournal.h"
#include "fileops/ServiceVolumeFiles.h"
#include "foundation/Constants.h"
#include "support/FileContents.h"
#include "support/FrozenClock.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class MoveServiceMountTest : public ServiceMountTest {
 protected:
  // The request's 15 s wait takes 1.5 s.
  MoveServiceMountTest() : ServiceMountTest(10.0) {}

  bool moveRunning() const { return !MoveJournal::shared().movesOf(*connection_).empty(); }

  static std::set<std::string> listed(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(folder, ec)) names.insert(item.path().filename().string());
    return names;
  }
  // `bytes` written to `key` on the volume at `root` while the service holds
  // the answer to its upload back for `ms`: true once that upload is on the
  // wire.
  bool writeWithUnansweredUpload(const fs::path& root, const std::string& key, const std::string& bytes, int ms) {
    if (!TestService::shared().setKnob("s3PutLatency", {{"ms", ms}, {"keyPattern", "^" + key + "$"}, {"store", true}})) {
      return false;
    }
    writeFile(root / key, bytes);
    return eventually(
        [&] {
          Clock::shared().advance(std::chrono::seconds(1));
          return !recordedObjectRequests("PUT", bucket, key).empty();
        },
        30s);
  }
  // Files "f0" ... in `folder`, each holding `prefix` and its name, with
  // the folder's marker when `marker`; answers their names.
  std::set<std::string> putFiles(const std::string& folder, int count, const std::string& prefix, bool marker) {
    std::set<std::string> names;
    for (int i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(i);
      names.insert(name);
      putObject("/" + folder + "/" + name, prefix + name);
    }
    if (marker) putFolder("/" + folder);
    return names;
  }
  // Folder A of `count` files holding "old f0" ..., and its marker.
  std::set<std::string> putFolderA(int count) { return putFiles("A", count, "old ", true); }
  // Files under C holding "bytes of f0" ..., with no folder marker.
  std::set<std::string> putFilesUnderC(int count) { return putFiles("C", count, "bytes of ", false); }
  static void writeFile(const fs::path& file, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << file << ": " << std::strerror(errno);
    Descriptor held(fd);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
    EXPECT_EQ(held.close(), 0) << std::strerror(errno);
  }
  static std::vector<std::string> keysUnder(const std::string& prefix) {
    return TestService::shared().listKeys(bucket, prefix);
  }
};

// A folder of files renamed while the service is slow, so that the rename
// answers before the move ends; then a folder is made at the old name and a
// file written in it. Meanwhile the old name shows only the new file, the
// new name every moved file once; the move ends without taking the new
// folder's marker or file along, and both reach the service at the old name.
TEST_P(MoveServiceMountTest, ANewFolderAtTheOldNameIsANewItemThere) {
  const std::set<std::string> names = putFolderA(12);
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());
  const fs::path root(mountPath);
  ASSERT_EQ(listed(root / "A"), names);

  ASSERT_TRUE(TestService::shared().setKnob("slowMs", {{"s3", 200}}));
  std::error_code ec;
  fs::rename(root / "A", root / "B", ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(moveRunning()) << "the move ended within its request: the service was not slow enough";
  ASSERT_TRUE(fs::create_directory(root / "A", ec)) << ec.message();
  writeFile(root / "A" / "f1", "NEW");
  EXPECT_EQ(listed(root / "A"), std::set<std::string>{"f1"});
  EXPECT_EQ(listed(root / "B"), names);
  EXPECT_EQ(fileContents(root / "A" / "f1"), "NEW");
  EXPECT_EQ(fileContents(root / "B" / "f1"), "old f1");

  ASSERT_TRUE(eventually([&] { return !moveRunning(); }, 60s)) << "the move did not end";
  ASSERT_TRUE(TestService::shared().setKnob("slowMs", nullptr));
  EXPECT_TRUE(eventually([&] { return object("/A/f1") == std::optional<std::string>("NEW"); }, 30s));
  EXPECT_EQ(keysUnder("A/"), (std::vector<std::string>{"A/", "A/f1"}));
  for (const std::string& name : names) EXPECT_EQ(object("/B/" + name), "old " + name) << name;
  EXPECT_EQ(listed(root / "A"), std::set<std::string>{"f1"});
  EXPECT_EQ(listed(root / "B"), names);
  EXPECT_EQ(fileContents(root / "B" / "f1"), "old f1");
}

// The same for a file: a file written at the old name of a file still being
// moved is a new file there; the moved one keeps its bytes at the new name.
TEST_P(MoveServiceMountTest, ANewFileAtTheOldNameIsANewItemThere) {
  putObject("/a.txt", "the moved bytes");
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());
  const fs::path root(mountPath);
  ASSERT_EQ(fileContents(root / "a.txt"), "the moved bytes");

  ASSERT_TRUE(TestService::shared().setKnob("slowMs", {{"s3", 2500}}));
  int renamed = -1;
  bool copying = false;
  {
    // The request's wait passes once the move is under way (its copy has
    // reached the service).
    FrozenClock frozen;
    std::thread renamer([&] { renamed = ::rename((root / "a.txt").c_str(), (root / "b.txt").c_str()); });
    copying = eventually([&] { return !recordedObjectRequests("PUT", bucket, "b.txt").empty(); }, 30s);
    frozen.advance(std::chrono::milliseconds(static_cast<int>(transferWaitTimeout * 1000) + 1000));
    renamer.join();
  }
  Clock::shared().setScale(5.0);
  ASSERT_TRUE(copying);
  ASSERT_EQ(renamed, 0) << std::strerror(errno);
  ASSERT_TRUE(moveRunning()) << "the move ended within its request: the service was not slow enough";
  writeFile(root / "a.txt", "NEW");
  EXPECT_EQ(fileContents(root / "a.txt"), "NEW");
  EXPECT_EQ(listed(root), (std::set<std::string>{"a.txt", "b.txt"}));

  ASSERT_TRUE(eventually([&] { return !moveRunning(); }, 60s)) << "the move did not end";
  ASSERT_TRUE(TestService::shared().setKnob("slowMs", nullptr));
  EXPECT_TRUE(eventually([&] { return object("/a.txt") == std::optional<std::string>("NEW"); }, 30s));
  EXPECT_EQ(object("/b.txt"), "the moved bytes");
  EXPECT_EQ(fileContents(root / "b.txt"), "the moved bytes");
  EXPECT_EQ(fileContents(root / "a.txt"), "NEW");
}

// A folder move whose copy of one key the service keeps failing after some
// objects moved: the rename answers success and the volume shows the folder
// at its new name; the move is tried again long after the growing pauses
// reached their cap, and holds its folders meanwhile (EBUSY, the upload of
// a new file waits). Once the service copies again and the waiting moves are
// woken (the service answering, or a login), the move ends, the folders are
// free and the waiting upload goes.
TEST_P(MoveServiceMountTest, AMoveTheServiceKeepsRefusingIsTriedUntilItEnds) {
  const std::set<std::string> names = putFilesUnderC(6);
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());
  const fs::path root(mountPath);
  ASSERT_EQ(listed(root / "C"), names);

  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", json::array({{{"method", "PUT"}, {"keyPattern", "^D/f3$"}, {"status", 500}, {"count", -1}}})));
  std::error_code ec;
  fs::rename(root / "C", root / "D", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(moveRunning());
  EXPECT_FALSE(fs::exists(root / "C"));
  EXPECT_EQ(listed(root / "D"), names);
  EXPECT_TRUE(eventually([&] { return object("/D/f2").has_value(); }, 30s)) << "nothing was moved";

  // Long after the pauses reached their cap: still tried, still holding.
  const std::size_t before = recordedObjectRequests("PUT", bucket, "D/f3").size();
  for (int i = 0; i < 12; ++i) {
    Clock::shared().advance(std::chrono::seconds(300));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(eventually([&] { return recordedObjectRequests("PUT", bucket, "D/f3").size() > before + 3; }, 30s))
      << "the move is not tried again";
  EXPECT_TRUE(moveRunning()) << "the move gave up";
  EXPECT_FALSE(fs::remove(root / "D" / "f1", ec));
  EXPECT_EQ(ec.value(), EBUSY) << ec.message();
  writeFile(root / "D" / "new.txt", "written meanwhile");
  Clock::shared().advance(std::chrono::seconds(30));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(object("/D/new.txt")) << "an upload went while the move still ran";

  ASSERT_TRUE(TestService::shared().setKnob("s3Failures", json::array()));
  RunningMove::wakeWaiting();
  ASSERT_TRUE(eventually([&] { return !moveRunning(); }, 30s)) << "the woken move did not end";
  EXPECT_TRUE(keysUnder("C/").empty());
  for (const std::string& name : names) EXPECT_EQ(object("/D/" + name), "bytes of " + name) << name;
  EXPECT_TRUE(fs::remove(root / "D" / "f1", ec)) << ec.message();
  EXPECT_FALSE(hasObject("/D/f1"));
  EXPECT_TRUE(eventually(
      [&] {
        Clock::shared().advance(std::chrono::seconds(5));
        return object("/D/new.txt") == std::optional<std::string>("written meanwhile");
      },
      30s));
}

// A folder move whose copy of one key failed while the service answered
// the rest: once that key copies again, the next answer to any request of
// the connection (a listing through the volume) brings the waiting attempt
// forward, long before its pause ends (the clock is all but stopped: no
// timer runs out meanwhile).
TEST_P(MoveServiceMountTest, AWaitingMoveGoesOnWhenTheServiceAnswersAgain) {
  const std::set<std::string> names = putFilesUnderC(6);
  constexpr int kListings = 40;
  for (int i = 0; i < kListings; ++i) putObject("/E" + std::to_string(i) + "/x", "x");
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());
  const fs::path root(mountPath);

  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", json::array({{{"method", "PUT"}, {"keyPattern", "^D/f3$"}, {"status", 500}, {"count", -1}}})));
  // Half speed: the clock is stopped below well within the tenth of the
  // first pause (a second) that follows the failure.
  Clock::shared().setScale(0.5);
  std::error_code ec;
  fs::rename(root / "C", root / "D", ec);
  ASSERT_FALSE(ec) << ec.message();
  // The client's three tries of the copy failed: the first attempt is over.
  ASSERT_TRUE(eventually([&] { return recordedObjectRequests("PUT", bucket, "D/f3").size() >= 3; }, 30s));
  FrozenClock frozen;
  ASSERT_TRUE(moveRunning());
  // Answers within a tenth of the pause try nothing (a key the service
  // keeps failing is not tried at every answer).
  const std::size_t tries = recordedObjectRequests("PUT", bucket, "D/f3").size();
  constexpr int kEarly = 3;
  for (int i = 0; i < kEarly; ++i) EXPECT_EQ(listed(root / ("E" + std::to_string(i))), std::set<std::string>{"x"});
  EXPECT_FALSE(eventually([&] { return recordedObjectRequests("PUT", bucket, "D/f3").size() > tries; }, 300ms))
      << "an answer right after the failure tried the move again";
  ASSERT_TRUE(TestService::shared().setKnob("s3Failures", json::array()));

  // The first pause is 5 s; the listings run while the clock moves by 2 s.
  bool ended = false;
  for (int i = kEarly; i < kListings && !ended; ++i) {
    Clock::shared().advance(50ms);
    EXPECT_EQ(listed(root / ("E" + std::to_string(i))), std::set<std::string>{"x"});
    ended = eventually([&] { return !moveRunning(); }, 250ms);
  }
  ASSERT_TRUE(ended) << "the move waited for its pause although the service answered";
  EXPECT_TRUE(keysUnder("C/").empty()) << ::testing::PrintToString(keysUnder(""));
  for (const std::string& name : names) EXPECT_EQ(object("/D/" + name), "bytes of " + name) << name;
  EXPECT_EQ(listed(root / "D"), names);
}

// A folder renamed while a file inside it has an upload whose data is all
// sent and whose answer is slow: the upload cannot stop and would land at
// the old name after the move, so the rename answers EBUSY (within its wait)
// and nothing moves; the edit reaches the service at its name, and the same
// rename then moves everything, the edit included.
TEST_P(MoveServiceMountTest, AFolderHoldingAnUnansweredUploadIsNotRenamed) {
  const std::set<std::string> names = putFolderA(6);
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());
  const fs::path root(mountPath);
  ASSERT_EQ(listed(root / "A"), names);

  ASSERT_TRUE(writeWithUnansweredUpload(root, "A/f1", "NEW", 4000));
  EXPECT_EQ(::rename((root / "A").c_str(), (root / "B").c_str()), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_FALSE(moveRunning());
  EXPECT_TRUE(keysUnder("B").empty());
  EXPECT_EQ(listed(root / "A"), names);
  EXPECT_EQ(fileContents(root / "A" / "f1"), "NEW");

  ASSERT_TRUE(eventually(
      [&] {
        Clock::shared().advance(std::chrono::seconds(5));
        return object("/A/f1") == std::optional<std::string>("NEW") && uploadsQuiet();
      },
      30s));
  std::error_code ec;
  fs::rename(root / "A", root / "B", ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(eventually([&] { return !moveRunning(); }, 30s));
  EXPECT_TRUE(keysUnder("A").empty()) << ::testing::PrintToString(keysUnder(""));
  EXPECT_EQ(object("/B/f1"), "NEW");
  EXPECT_EQ(object("/B/f2"), "old f2");
  EXPECT_FALSE(fs::exists(root / "A"));
  EXPECT_EQ(fileContents(root / "B" / "f1"), "NEW");
}

// A folder renamed onto an empty folder whose removed file's upload is still
// unanswered: that upload lands late and is deleted again, which would take
// the moved file of that name along. The rename answers EBUSY and nothing
// moves; once the late upload is settled the same rename moves everything.
TEST_P(MoveServiceMountTest, AFolderIsNotMovedOntoARemovedFilesUnansweredUpload) {
  const std::set<std::string> names = putFolderA(4);
  putObject("/B/f1", "B/f1 to be removed");
  putFolder("/B");
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());
  const fs::path root(mountPath);
  ASSERT_EQ(listed(root / "A"), names);
  ASSERT_EQ(fileContents(root / "B" / "f1"), "B/f1 to be removed");

  ASSERT_TRUE(writeWithUnansweredUpload(root, "B/f1", "removed while its upload is unanswered", 8000));
  ASSERT_EQ(::unlink((root / "B" / "f1").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(::rename((root / "A").c_str(), (root / "B").c_str()), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_FALSE(moveRunning());
  EXPECT_EQ(listed(root / "A"), names);

  // The late upload lands and is deleted again.
  ASSERT_TRUE(eventually(
      [&] {
        Clock::shared().advance(std::chrono::seconds(1));
        return uploadsQuiet() && !hasObject("/B/f1");
      },
      30s));
  std::error_code ec;
  fs::rename(root / "A", root / "B", ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(eventually([&] { return !moveRunning(); }, 30s));
  EXPECT_TRUE(keysUnder("A").empty()) << ::testing::PrintToString(keysUnder(""));
  for (const std::string& name : names) EXPECT_EQ(object("/B/" + name), "old " + name) << name;
  EXPECT_EQ(listed(root / "B"), names);
  EXPECT_EQ(fileContents(root / "B" / "f1"), "old f1");
}

// A folder renamed while the service keeps failing the copy of one file, so
// that its move runs on; then the service refuses the login (the keys in
// use and the stored password). The new name, not listed before, lists
// every file of the move from its record, minute after minute, and takes a
// new file; once the login and the copy go again, the move ends and the
// new file reaches the service at the new name.
TEST_P(MoveServiceMountTest, ARenamedFolderListsAndTakesFilesWhileTheLoginIsRefused) {
  const std::set<std::string> names = putFolderA(6);
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());
  const fs::path root(mountPath);
  ASSERT_EQ(listed(root / "A"), names);

  auto& service = TestService::shared();
  ASSERT_TRUE(service.setKnob(
      "s3Failures", json::array({{{"method", "PUT"}, {"keyPattern", "^B/f3$"}, {"status", 500}, {"count", -1}}})));
  std::error_code ec;
  fs::rename(root / "A", root / "B", ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(moveRunning());
  ASSERT_TRUE(eventually([&] { return object("/B/f2").has_value(); }, 30s)) << "nothing was moved";

  ASSERT_TRUE(service.setKnob("wrongPassword", true));
  ASSERT_TRUE(service.control("POST", "/expire-keys", json::object()));
  for (int minute = 0; minute < 3; ++minute) {
    Clock::shared().advance(std::chrono::seconds(60));
    EXPECT_EQ(listed(root / "B"), names) << "after " << minute + 1 << " minutes of the refusal";
  }
  std::error_code sizeError;
  EXPECT_EQ(fs::file_size(root / "B" / "f4", sizeError), std::string("old f4").size()) << sizeError.message();
  const int fd = ::open((root / "B" / "new.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << "a new file in the renamed folder: " << std::strerror(errno);
  {
    Descriptor held(fd);
    const std::string bytes = "written while the login was refused";
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
    EXPECT_EQ(held.close(), 0) << std::strerror(errno);
  }
  std::set<std::string> withNew = names;
  withNew.insert("new.txt");
  EXPECT_EQ(listed(root / "B"), withNew);
  EXPECT_EQ(fileContents(root / "B" / "new.txt"), "written while the login was refused");
  EXPECT_TRUE(moveRunning());

  ASSERT_TRUE(service.setKnob("wrongPassword", false));
  ASSERT_TRUE(service.setKnob("s3Failures", json::array()));
  EXPECT_TRUE(eventually(
      [&] {
        Clock::shared().advance(std::chrono::seconds(30));
        RunningMove::wakeWaiting();
        return !moveRunning() && object("/B/new.txt") == std::optional<std::string>("written while the login was refused");
      },
      60s))
      << "on the service: " << ::testing::PrintToString(keysUnder(""));
  EXPECT_TRUE(keysUnder("A/").empty()) << ::testing::PrintToString(keysUnder(""));
  for (const std::string& name : names) EXPECT_EQ(object("/B/" + name), "old " + name) << name;
  EXPECT_EQ(listed(root / "B"), withNew);
}

INSTANTIATE_TEST_SUITE_P(Routes, MoveServiceMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

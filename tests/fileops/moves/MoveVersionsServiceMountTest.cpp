// Moves through a real mount of the service connection, both routes, that
// meet another writer or a refusal of the service: only the versions the
// move was planned with move; a file another client writes during the move
// stays at the old name untouched (and the user hears of it once); a folder
// move refused for good half-way moves back what had moved, answers EIO and
// leaves the folder whole at its old name, on the service and on the volume,
// with a pending edit going there; a rename whose removal of the old object
// fails for a passing reason still ends with one name. A folder rename is
// answered once its record is written, before its folder is listed; a
// refusal in the attempt that lists it moves it back and tells the user,
// while a rename carried on past that attempt is never undone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "backend/ServiceMountTest.h"
#include "engine/AppDelegateServices.h"
#include "engine/moves/RunningMove.h"
#include "engine/moves/MoveJournal.h"
#include "foundation/CallDeadline.h"
#include "foundation/Constants.h"
#include "support/CallTimeLimitScope.h"
#include "support/FileContents.h"
#include "support/FolderNames.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class MoveVersionsServiceMountTest : public ServiceMountTest {
 protected:
  static std::set<std::string> keysUnder(const std::string& prefix) {
    auto keys = TestService::shared().listKeys(bucket, prefix);
    return {keys.begin(), keys.end()};
  }
  bool noMoveRunning() const { return MoveJournal::shared().movesOf(*connection_).empty(); }
  bool moveTurnedBack() const {
    for (const RecordedMove& move : MoveJournal::shared().movesOf(*connection_)) {
      if (move.back) return true;
    }
    return false;
  }
  // Folder C of `count` files ("f0" ...), and its marker.
  std::map<std::string, std::string> putFolderC(int count) {
    std::map<std::string, std::string> original;
    for (int i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(i);
      original[name] = "C/" + name + " as first written\n";
      putObject("/C/" + name, original[name]);
    }
    putFolder("/C");
    return original;
  }
  // Every file of `original` (and the marker) at `folder` only, on the
  // service.
  bool wholeAt(const std::string& folder, const std::string& other, const std::map<std::string, std::string>& original) {
    std::set<std::string> all{folder + "/"};
    for (const auto& [name, bytes] : original) all.insert(folder + "/" + name);
    return keysUnder(folder + "/") == all && keysUnder(other + "/").empty();
  }
  std::vector<std::pair<std::string, std::string>> notifications() {
    std::lock_guard g(shell_.shell->mu);
    return shell_.shell->notifications;
  }
};

// Folder C of 60 files; the service refuses the copy of C/f40 for good. The
// files before it in key order had moved: they move back, the rename answers
// EIO, and C holds every file again, at once on the volume, with a pending
// edit of C/f10 uploaded to C/f10; nothing is left at D. Once the refusal is
// lifted the same rename moves everything, the edit included.
TEST_P(MoveVersionsServiceMountTest, FolderMoveRefusedHalfWayMovesBack) {
  std::map<std::string, std::string> original = putFolderC(60);
  const std::string mountPoint = mountAndWait();
  ASSERT_FALSE(mountPoint.empty());
  const fs::path at(mountPoint);
  ASSERT_EQ(listedNames(at / "C").size(), 60u);
  ASSERT_EQ(fileContents(at / "C" / "f5"), original["f5"]);
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", nlohmann::json::array({{{"method", "PUT"}, {"keyPattern", "^D/f40$"}, {"status", 403},
                                            {"count", -1}}})));
  const std::string edited = "C/f10 edited just before the rename\n";
  int renamed = 0;
  int renameErrno = 0;
  {
    // The edit is still pending when the rename comes.
    FrozenClock frozen;
    ASSERT_TRUE(writeWholeFile(at / "C" / "f10", edited));
    renamed = ::rename((at / "C").c_str(), (at / "D").c_str());
    renameErrno = errno;
  }
  Clock::shared().setScale(5.0);
  EXPECT_EQ(renamed, -1);
  EXPECT_EQ(renameErrno, EIO);
  std::set<std::string> all;
  for (const auto& [name, bytes] : original) all.insert("C/" + name);
  all.insert("C/");
  EXPECT_EQ(keysUnder("C/"), all) << "the folder is not whole at its old name";
  EXPECT_EQ(keysUnder("D/"), std::set<std::string>{}) << "objects were left at the new name";
  EXPECT_TRUE(noMoveRunning());
  // At once, not after a listing's lifetime.
  std::set<std::string> names;
  for (const auto& [name, bytes] : original) names.insert(name);
  EXPECT_EQ(listedNames(at / "C"), names);
  EXPECT_FALSE(fs::exists(at / "D"));
  EXPECT_EQ(fileContents(at / "C" / "f1"), original["f1"]);
  EXPECT_EQ(fileContents(at / "C" / "f10"), edited);
  EXPECT_TRUE(eventually([&] { return object("/C/f10") == edited && uploadsQuiet(); }, 30s))
      << "the pending edit did not reach its file's one place";
  EXPECT_FALSE(object("/D/f10"));

  ASSERT_TRUE(TestService::shared().setKnob("s3Failures", nlohmann::json::array()));
  ASSERT_EQ(::rename((at / "C").c_str(), (at / "D").c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(eventually([&] { return keysUnder("C/").empty() && keysUnder("D/").size() == 61 && noMoveRunning(); },
                         30s))
      << ::testing::PrintToString(keysUnder(""));
  EXPECT_EQ(object("/D/f10"), edited);
  EXPECT_EQ(object("/D/f59"), original["f59"]);
  EXPECT_EQ(listedNames(at / "D"), names);
  EXPECT_FALSE(fs::exists(at / "C"));
}

// Another client writes A/f9 after the move was planned, before the move
// reaches it: the copy is tied to the version planned, so A/f9 stays with
// the other writer's bytes, nothing of it reaches B, everything else moves,
// and the user is told once which file stayed.
TEST_P(MoveVersionsServiceMountTest, AnObjectWrittenElsewhereDuringTheMoveStays) {
  std::map<std::string, std::string> original;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "f" + std::to_string(i);
    original[name] = "A/" + name + " before the move\n";
    putObject("/A/" + name, original[name]);
  }
  const std::string mountPoint = mountAndWait();
  ASSERT_FALSE(mountPoint.empty());
  const fs::path at(mountPoint);
  ASSERT_EQ(listedNames(at / "A").size(), 10u);
  ASSERT_TRUE(TestService::shared().setKnob("slowMs", {{"s3", 150}}));
  std::atomic<bool> answered{false};
  int renamed = -1;
  std::thread renamer([&] {
    renamed = ::rename((at / "A").c_str(), (at / "B").c_str());
    answered = true;
  });
  // The move began (its first object is at the new name); f9 comes last.
  const bool began = eventually([&] { return object("/B/f0").has_value(); }, 30s);
  const std::string other = "A/f9 as another client wrote it\n";
  if (began) putObject("/A/f9", other);
  renamer.join();
  ASSERT_TRUE(began);
  EXPECT_EQ(renamed, 0);
  ASSERT_TRUE(TestService::shared().setKnob("slowMs", nullptr));
  EXPECT_TRUE(eventually([&] { return noMoveRunning(); }, 30s));
  EXPECT_EQ(object("/A/f9"), other) << "the other writer's object did not stay";
  EXPECT_FALSE(object("/B/f9")) << "a version the move was not planned with was moved";
  for (int i = 0; i < 9; ++i) {
    const std::string name = "f" + std::to_string(i);
    EXPECT_EQ(object("/B/" + name), original[name]) << name;
    EXPECT_FALSE(object("/A/" + name)) << name;
  }
  std::size_t told = 0;
  for (const auto& [title, detail] : notifications()) {
    if (title == "Left at the old name" && detail.find("/A/f9") != std::string::npos) ++told;
  }
  EXPECT_EQ(told, 1u) << ::testing::PrintToString(notifications());
  EXPECT_TRUE(eventually([&] { return listedNames(at / "A") == std::set<std::string>{"f9"}; }, 30s))
      << ::testing::PrintToString(listedNames(at / "A"));
}

// A rename of a file whose removal of the old object fails for a passing
// reason (the client's own tries and the first attempt's): the move is
// carried on, not answered EIO, and ends with the new name only, on the
// service and on the volume.
TEST_P(MoveVersionsServiceMountTest, RenameWhoseRemovalFailsPassinglyEndsWithOneName) {
  const std::string bytes = "renamed while the service stumbles\n";
  putObject("/a.txt", bytes);
  const std::string mountPoint = mountAndWait();
  ASSERT_FALSE(mountPoint.empty());
  const fs::path at(mountPoint);
  ASSERT_EQ(fileContents(at / "a.txt"), bytes);
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", nlohmann::json::array({{{"method", "DELETE"}, {"keyPattern", "^a\\.txt$"}, {"status", 500},
                                            {"count", 4}}})));
  EXPECT_EQ(::rename((at / "a.txt").c_str(), (at / "b.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(eventually([&] { return !hasObject("/a.txt") && noMoveRunning(); }, 30s));
  EXPECT_EQ(object("/b.txt"), bytes);
  EXPECT_FALSE(object("/a.txt"));
  EXPECT_TRUE(eventually([&] {
    const auto names = listedNames(at);
    return names.count("b.txt") == 1 && names.count("a.txt") == 0;
  }, 30s)) << ::testing::PrintToString(listedNames(at));
  EXPECT_EQ(fileContents(at / "b.txt"), bytes);
}

// A rename of a file onto another whose removal of the old object the
// service refuses for good: the rename answers EIO, and neither name is left
// without its file. The new name keeps the copy (its old bytes were
// replaced by it), the old name its object.
TEST_P(MoveVersionsServiceMountTest, RenameOntoAFileWhoseRemovalIsRefusedLosesNeither) {
  const std::string moved = "the file renamed\n";
  putObject("/a.txt", moved);
  putObject("/b.txt", "the file it replaces\n");
  const std::string mountPoint = mountAndWait();
  ASSERT_FALSE(mountPoint.empty());
  const fs::path at(mountPoint);
  ASSERT_EQ(fileContents(at / "a.txt"), moved);
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", nlohmann::json::array({{{"method", "DELETE"}, {"keyPattern", "^a\\.txt$"}, {"status", 403},
                                            {"count", -1}}})));
  errno = 0;
  EXPECT_EQ(::rename((at / "a.txt").c_str(), (at / "b.txt").c_str()), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(eventually([&] { return noMoveRunning(); }, 30s));
  EXPECT_EQ(object("/a.txt"), moved);
  EXPECT_EQ(object("/b.txt"), moved);
  // At once, not after a listing's lifetime.
  EXPECT_EQ(fileContents(at / "b.txt"), moved);
  EXPECT_EQ(fileContents(at / "a.txt"), moved);
}

// The first attempt is refused for good half-way while the request still
// waits: the move turns round, and its move back (slowed) outlasts the
// request's wait. The request answers the error, never success, and
// everything ends at the old name.
TEST_P(MoveVersionsServiceMountTest, AMoveBackOutlastingTheRequestsWaitAnswersTheError) {
  const auto original = putFolderC(20);
  const std::string mountPoint = mountAndWait();
  ASSERT_FALSE(mountPoint.empty());
  const fs::path at(mountPoint);
  ASSERT_EQ(listedNames(at / "C").size(), 20u);
  // In key order f0, f1, f10 ... f14 move before f15 is refused.
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", nlohmann::json::array({{{"method", "PUT"}, {"keyPattern", "^D/f15$"}, {"status", 403},
                                            {"count", -1}}})));
  ASSERT_TRUE(TestService::shared().setKnob("slowMs", {{"s3", 150}}));
  int renamed = 0;
  int renameErrno = 0;
  bool turned = false;
  {
    FrozenClock frozen;
    std::thread renamer([&] {
      renamed = ::rename((at / "C").c_str(), (at / "D").c_str());
      renameErrno = errno;
    });
    // The move turned round; its move back runs while the request's wait
    // passes.
    turned = eventually([&] { return moveTurnedBack(); }, 30s);
    frozen.advance(std::chrono::milliseconds(static_cast<int>(transferWaitTimeout * 1000) + 1000));
    renamer.join();
  }
  ASSERT_TRUE(turned);
  Clock::shared().setScale(5.0);
  EXPECT_EQ(renamed, -1) << "a rename that is undone answered success";
  EXPECT_EQ(renameErrno, EIO);
  ASSERT_TRUE(TestService::shared().setKnob("slowMs", nullptr));
  EXPECT_TRUE(eventually([&] { return wholeAt("C", "D", original) && noMoveRunning(); }, 30s))
      << ::testing::PrintToString(keysUnder(""));
  EXPECT_TRUE(eventually(
      [&] { return listedNames(at / "C").size() == original.size() && !fs::exists(at / "D"); }, 30s));
  EXPECT_EQ(fileContents(at / "C" / "f1"), original.at("f1"));
}

// The same, with the service stopped while the move back runs: the request
// that was claimed waits no longer than its call's deadline (well below the
// claim's own wait here, which the frozen clock never ends), answers EIO,
// and the new name shows nothing; once the service answers again the move
// back ends at the old name.
TEST_P(MoveVersionsServiceMountTest, AClaimedRequestAnswersWithinItsCallsDeadline) {
  const auto original = putFolderC(20);
  const std::string mountPoint = mountAndWait();
  ASSERT_FALSE(mountPoint.empty());
  const fs::path at(mountPoint);
  ASSERT_EQ(listedNames(at / "C").size(), 20u);
  CallTimeLimitScope callLimit(10.0);
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", nlohmann::json::array({{{"method", "PUT"}, {"keyPattern", "^D/f15$"}, {"status", 403},
                                            {"count", -1}}})));
  ASSERT_TRUE(TestService::shared().setKnob("slowMs", {{"s3", 150}}));
  std::set<std::string> names;
  for (const auto& [name, bytes] : original) names.insert(name);
  {
    FrozenClock frozen;
    std::promise<int> answer;
    std::future<int> renamed = answer.get_future();
    std::thread renamer([&] { answer.set_value(::rename((at / "C").c_str(), (at / "D").c_str()) == 0 ? 0 : errno); });
    const bool turned = eventually([&] { return moveTurnedBack(); }, 30s);
    SuspendedService stopped;
    const bool answered = renamed.wait_for(20s) == std::future_status::ready;
    if (answered) {
      EXPECT_TRUE(turned);
      EXPECT_EQ(renamed.get(), EIO) << "a rename that is undone answered success";
      EXPECT_FALSE(fs::exists(at / "D"));
    }
    stopped.resume();
    renamer.join();
    ASSERT_TRUE(answered) << "the claimed request waited past its call's deadline";
  }
  Clock::shared().setScale(5.0);
  ASSERT_TRUE(TestService::shared().setKnob("slowMs", nullptr));
  EXPECT_TRUE(eventually([&] { return wholeAt("C", "D", original) && noMoveRunning(); }, 60s))
      << ::testing::PrintToString(keysUnder(""));
  EXPECT_EQ(listedNames(at / "C"), names);
  EXPECT_EQ(fileContents(at / "C" / "f1"), original.at("f1"));
}

// The request stopped waiting (and answered success), and the first attempt
// stopped at a failure that may pass: a later attempt refused for good is
// not turned round but carried on, and ends at the new name once the
// service takes the copy.
TEST_P(MoveVersionsServiceMountTest, ARefusalAfterTheFirstAttemptNeverUndoesTheMove) {
  const auto original = putFolderC(20);
  const std::string mountPoint = mountAndWait();
  ASSERT_FALSE(mountPoint.empty());
  const fs::path at(mountPoint);
  ASSERT_EQ(listedNames(at / "C").size(), 20u);
  // f9 comes last in key order; f5 fails until further notice.
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", nlohmann::json::array({{{"method", "PUT"}, {"keyPattern", "^D/f5$"}, {"status", 500},
                                            {"count", -1}}})));
  ASSERT_TRUE(TestService::shared().setKnob("slowMs", {{"s3", 100}}));
  int renamed = -1;
  bool began = false;
  {
    FrozenClock frozen;
    std::thread renamer([&] { renamed = ::rename((at / "C").c_str(), (at / "D").c_str()); });
    began = eventually([&] { return object("/D/f0").has_value(); }, 30s);
    frozen.advance(std::chrono::milliseconds(static_cast<int>(transferWaitTimeout * 1000) + 1000));
    renamer.join();
  }
  ASSERT_TRUE(began);
  EXPECT_EQ(renamed, 0);
  ASSERT_TRUE(TestService::shared().setKnob("slowMs", nullptr));
  Clock::shared().setScale(5.0);
  // A later attempt begins by listing what the new name holds: the first
  // one has ended by then.
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : TestService::shared().recordedRequests()) {
      const std::string query = r.value("query", "");
      if (r.value("method", "") == "GET" && query.find("prefix=D%2F") != std::string::npos &&
          query.find("delimiter") == std::string::npos) {
        return true;
      }
    }
    return false;
  }, 60s));
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", nlohmann::json::array({{{"method", "PUT"}, {"keyPattern", "^D/f9$"}, {"status", 403},
                                            {"count", -1}}})));
  RunningMove::wakeWaiting();
  // The refused key is still at the old name, everything else moved, and
  // the move goes on forwards.
  const std::set<std::string> left{"C/", "C/f9"};
  EXPECT_TRUE(eventually([&] { return keysUnder("C/") == left && keysUnder("D/").size() == original.size() - 1; },
                         30s))
      << ::testing::PrintToString(keysUnder(""));
  EXPECT_FALSE(moveTurnedBack());
  EXPECT_FALSE(noMoveRunning());
  ASSERT_TRUE(TestService::shared().setKnob("s3Failures", nlohmann::json::array()));
  RunningMove::wakeWaiting();
  EXPECT_TRUE(eventually([&] { return wholeAt("D", "C", original) && noMoveRunning(); }, 30s))
      << ::testing::PrintToString(keysUnder(""));
  EXPECT_EQ(object("/D/f9"), original.at("f9"));
  EXPECT_TRUE(eventually(
      [&] { return listedNames(at / "D").size() == original.size() && !fs::exists(at / "C"); }, 30s));
}

// A folder whose listing is slow (pages of two keys, each answered late) is
// renamed at once: the rename answers once its record is written, while a
// look at a sibling answers at once too. The folder shows at its new name
// from then on; a removal and a rename inside it, and a rename of the
// folder itself, wait for the move instead of failing. The move lists the
// folder in the background and ends with everything at the new name.
TEST_P(MoveVersionsServiceMountTest, AFolderRenameAnswersBeforeItsFolderIsListed) {
  const auto original = putFolderC(40);
  putObject("/sibling.txt", "sibling");
  const std::string mountPoint = mountAndWait();
  ASSERT_FALSE(mountPoint.empty());
  const fs::path at(mountPoint);
  ASSERT_EQ(listedNames(at / "C").size(), 40u);
  ASSERT_EQ(fileContents(at / "sibling.txt"), "sibling");
  ASSERT_TRUE(TestService::shared().setKnob("s3ListPageSize", 2));
  ASSERT_TRUE(TestService::shared().setKnob("s3ListDelayMs", 250));
  using Steady = std::chrono::steady_clock;
  const Steady::time_point began = Steady::now();
  std::atomic<bool> answered{false};
  int renamed = -1;
  int renameErrno = 0;
  std::thread renamer([&] {
    renamed = ::rename((at / "C").c_str(), (at / "D").c_str());
    renameErrno = errno;
    answered.store(true);
  });
  // The kernel holds the root folder while the rename is pending: a look at
  // a sibling waits as long.
  Steady::duration slowestLook{};
  while (!answered.load()) {
    const Steady::time_point look = Steady::now();
    struct stat st {};
    EXPECT_EQ(::stat((at / "sibling.txt").c_str(), &st), 0) << std::strerror(errno);
    slowestLook = std::max(slowestLook, Steady::now() - look);
    std::this_thread::sleep_for(50ms);
  }
  renamer.join();
  const Steady::duration answeredAfter = Steady::now() - began;
  EXPECT_EQ(renamed, 0) << std::strerror(renameErrno);
  EXPECT_LT(answeredAfter, 2s);
  EXPECT_LT(slowestLook, 1s);
  // Twenty pages, each a quarter of a second late: still listing.
  EXPECT_FALSE(noMoveRunning());
  EXPECT_FALSE(fs::exists(at / "C"));
  EXPECT_TRUE(fs::is_directory(at / "D"));
  // Inside the moving folder, and the folder itself: they wait for the move.
  EXPECT_EQ(::unlink((at / "D" / "f3").c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(noMoveRunning());
  EXPECT_EQ(::rename((at / "D" / "f5").c_str(), (at / "D" / "g5").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(::rename((at / "D").c_str(), (at / "E").c_str()), 0) << std::strerror(errno);
  ASSERT_TRUE(TestService::shared().setKnob("s3ListDelayMs", nullptr));
  ASSERT_TRUE(TestService::shared().setKnob("s3ListPageSize", nullptr));
  EXPECT_TRUE(eventually([&] { return noMoveRunning(); }, 30s));
  std::set<std::string> expected{"E/", "E/g5"};
  for (const auto& [name, bytes] : original) {
    if (name != "f3" && name != "f5") expected.insert("E/" + name);
  }
  EXPECT_EQ(keysUnder(""), [&] {
    std::set<std::string> all = expected;
    all.insert("sibling.txt");
    return all;
  }()) << ::testing::PrintToString(keysUnder(""));
  EXPECT_EQ(object("/E/g5"), original.at("f5"));
  EXPECT_EQ(listedNames(at / "E").size(), original.size() - 1);
  EXPECT_FALSE(fs::exists(at / "D"));
}

// A build tool's pattern while the folder's move is still listing it:
// `mv build build.old && mkdir build && cp ... build/ && rm -rf build.old`.
// Nothing answers EBUSY: the new folder and its file are made at the old
// name, the removal of the moved folder waits for its move, and in the end
// the service holds the new build only.
TEST_P(MoveVersionsServiceMountTest, ABuildToolsRenameThenRemoveWaitsInsteadOfFailing) {
  for (int i = 0; i < 30; ++i) putObject("/build/o" + std::to_string(i), "old output " + std::to_string(i) + "\n");
  putObject("/build/sub/deep.o", "old deep output\n");
  putFolder("/build");
  const std::string mountPoint = mountAndWait();
  ASSERT_FALSE(mountPoint.empty());
  const fs::path at(mountPoint);
  ASSERT_EQ(listedNames(at / "build").size(), 31u);
  ASSERT_TRUE(TestService::shared().setKnob("s3ListPageSize", 2));
  ASSERT_TRUE(TestService::shared().setKnob("s3ListDelayMs", 100));
  ASSERT_EQ(::rename((at / "build").c_str(), (at / "build.old").c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(noMoveRunning()) << "the rename waited for the listing";
  ASSERT_EQ(::mkdir((at / "build").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_TRUE(writeWholeFile(at / "build" / "out.txt", "new output\n"));
  std::error_code ec;
  fs::remove_all(at / "build.old", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(noMoveRunning());
  ASSERT_TRUE(TestService::shared().setKnob("s3ListDelayMs", nullptr));
  ASSERT_TRUE(TestService::shared().setKnob("s3ListPageSize", nullptr));
  EXPECT_TRUE(eventually([&] { return uploadsQuiet() && object("/build/out.txt") == "new output\n"; }, 30s));
  EXPECT_EQ(keysUnder(""), (std::set<std::string>{"build/", "build/out.txt"}))
      << ::testing::PrintToString(keysUnder(""));
  EXPECT_EQ(listedNames(at / "build"), std::set<std::string>{"out.txt"});
  EXPECT_FALSE(fs::exists(at / "build.old"));
}

// A removal inside a move that stopped moving on (every copy to its new
// name fails) answers EBUSY once that move made no progress for the stall
// time, even while another move of the volume moves on all along: only the
// moves that touch the removed name keep it waiting.
TEST_P(MoveVersionsServiceMountTest, ARemovalInsideAStalledMoveIsNotKeptWaitingByAnotherMove) {
  putObject("/stuck/a", "a\n");
  putFolder("/stuck");
  for (int i = 0; i < 40; ++i) putObject("/busy/o" + std::to_string(i), "busy " + std::to_string(i) + "\n");
  putFolder("/busy");
  const std::string mountPoint = mountAndWait();
  ASSERT_FALSE(mountPoint.empty());
  const fs::path at(mountPoint);
  ASSERT_EQ(listedNames(at / "stuck"), std::set<std::string>{"a"});
  ASSERT_EQ(listedNames(at / "busy").size(), 40u);
  // The busy folder's listing takes 12 s, a page at a time.
  ASSERT_TRUE(TestService::shared().setKnob("s3ListPageSize", 1));
  ASSERT_TRUE(TestService::shared().setKnob("s3ListDelayMs", 300));
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures",
      nlohmann::json::array({{{"method", "PUT"}, {"keyPattern", "^stuck2/"}, {"status", 500}, {"count", -1}}})));
  ASSERT_EQ(::rename((at / "busy").c_str(), (at / "busy2").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::rename((at / "stuck").c_str(), (at / "stuck2").c_str()), 0) << std::strerror(errno);

  const auto start = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_NE(::unlink((at / "stuck2" / "a").c_str()), 0);
  EXPECT_EQ(errno, EBUSY) << std::strerror(errno);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The stall time is 3 s at the test's pace; the busy move runs far longer.
  EXPECT_LT(waited, 9s) << "the removal waited for the other move";
  EXPECT_LT(keysUnder("busy2/").size(), 41u) << "the busy move ended before the removal answered";

  ASSERT_TRUE(TestService::shared().setKnob("s3Failures", nlohmann::json::array()));
  ASSERT_TRUE(TestService::shared().setKnob("s3ListDelayMs", nullptr));
  ASSERT_TRUE(TestService::shared().setKnob("s3ListPageSize", nullptr));
  ASSERT_TRUE(eventually([&] { return noMoveRunning(); }, 60s));
  EXPECT_EQ(keysUnder("stuck2/"), (std::set<std::string>{"stuck2/", "stuck2/a"}));
  EXPECT_EQ(keysUnder("busy2/").size(), 41u);
  EXPECT_TRUE(keysUnder("stuck/").empty());
  EXPECT_TRUE(keysUnder("busy/").empty());
}

// A folder move refused for good in the attempt that lists it, after the
// rename answered success (its listing was slow): what had moved goes back,
// C is whole at its old name on the service and on the volume, a pending
// edit made before the rename reaches C, and the user is told once.
TEST_P(MoveVersionsServiceMountTest, AFolderRefusedAfterTheRenameAnsweredGoesBackAndIsTold) {
  struct Row {
    std::string from, to;
    std::string refusedKey;  // the first copy, or one half-way
    const char* title;
    std::string backFails;  // a copy back that fails for a while: the move back takes more than one attempt
  };
  const std::vector<Row> rows{{"C", "D", "^D/f0$", "Not moved", ""},
                              {"P", "Q", "^Q/f9$", "Moved back", ""},
                              {"R", "S", "^S/f9$", "Moved back", "^R/f0$"}};
  std::map<std::string, std::map<std::string, std::string>> originals;
  for (const Row& row : rows) {
    for (int i = 0; i < 20; ++i) {
      const std::string name = "f" + std::to_string(i);
      originals[row.from][name] = row.from + "/" + name + " as first written\n";
      putObject("/" + row.from + "/" + name, originals[row.from][name]);
    }
    putFolder("/" + row.from);
  }
  const std::string mountPoint = mountAndWait();
  ASSERT_FALSE(mountPoint.empty());
  const fs::path at(mountPoint);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.from);
    ASSERT_EQ(listedNames(at / row.from).size(), 20u);
    nlohmann::json failures =
        nlohmann::json::array({{{"method", "PUT"}, {"keyPattern", row.refusedKey}, {"status", 403}, {"count", -1}}});
    if (!row.backFails.empty()) {
      failures.push_back(
          {{"method", "PUT"}, {"copy", true}, {"keyPattern", row.backFails}, {"status", 500}, {"count", 3}});
    }
    ASSERT_TRUE(TestService::shared().setKnob("s3Failures", failures));
    ASSERT_TRUE(TestService::shared().setKnob("s3ListPageSize", 2));
    ASSERT_TRUE(TestService::shared().setKnob("s3ListDelayMs", 200));
    const std::string edited = row.from + "/f10 edited just before the rename\n";
    ASSERT_TRUE(writeWholeFile(at / row.from / "f10", edited));
    ASSERT_EQ(::rename((at / row.from).c_str(), (at / row.to).c_str()), 0) << std::strerror(errno);
    EXPECT_FALSE(noMoveRunning()) << "the rename waited for the listing";
    ASSERT_TRUE(TestService::shared().setKnob("s3ListDelayMs", nullptr));
    EXPECT_TRUE(eventually([&] { return noMoveRunning(); }, 30s));
    EXPECT_TRUE(eventually([&] { return object("/" + row.from + "/f10") == edited && uploadsQuiet(); }, 30s))
        << "the pending edit did not reach its file's one place";
    std::map<std::string, std::string> now = originals[row.from];
    now["f10"] = edited;
    EXPECT_TRUE(wholeAt(row.from, row.to, now)) << ::testing::PrintToString(keysUnder(""));
    EXPECT_EQ(listedNames(at / row.from).size(), now.size());
    EXPECT_FALSE(fs::exists(at / row.to));
    EXPECT_EQ(fileContents(at / row.from / "f10"), edited);
    std::size_t told = 0;
    for (const auto& [title, detail] : notifications()) {
      if (title == row.title && detail.find(row.from + " could not be moved to /" + row.to) != std::string::npos) {
        ++told;
      }
    }
    EXPECT_EQ(told, 1u) << ::testing::PrintToString(notifications());
    ASSERT_TRUE(TestService::shared().setKnob("s3Failures", nlohmann::json::array()));
    ASSERT_TRUE(TestService::shared().setKnob("s3ListPageSize", nullptr));
  }
}

// Records stay readable across versions: one the previous version left when
// it was killed (its plan names the keys, no versions, and a field since
// dropped) is listed at the mount and carried on to its end.
TEST_P(MoveVersionsServiceMountTest, ARecordWithoutVersionsIsCarriedOnAtTheMount) {
  const auto original = putFolderC(5);
  const nlohmann::json record = {
      {"class", korimoClassName}, {"options", options()}, {"src", "/C"},  {"dst", "/D"},
      {"rs", "/C"},               {"rd", "/D"},            {"folder", true},
      {"plan",
       {{"bucket", bucket}, {"sourceKey", "/C"}, {"destinationKey", "/D"}, {"size", 0}, {"nonce", "left by a kill"}}},
      {"uploads", nlohmann::json::array()},
      {"made", nlohmann::json::array()}};
  const fs::path uploads(appDelegate().uploadsFolderPath());
  fs::create_directories(uploads);
  const fs::path file = uploads / "0B2F7C1E-1111-4222-8333-944455556666.move";
  ASSERT_TRUE(writeWholeFile(file, record.dump()));
  const std::string mountPoint = mountAndWait();
  ASSERT_FALSE(mountPoint.empty());
  const fs::path at(mountPoint);
  EXPECT_TRUE(eventually([&] { return wholeAt("D", "C", original) && noMoveRunning(); }, 30s))
      << ::testing::PrintToString(keysUnder(""));
  EXPECT_FALSE(fs::exists(file)) << "the record of the ended move stays";
  std::set<std::string> names;
  for (const auto& [name, bytes] : original) names.insert(name);
  EXPECT_TRUE(eventually([&] { return listedNames(at / "D") == names && !fs::exists(at / "C"); }, 30s));
}

INSTANTIATE_TEST_SUITE_P(Routes, MoveVersionsServiceMountTest, ::testing::Values(Route::fuse, Route::hvd),
                         routeName);

}  // namespace
}  // namespace korimo::test

// Folder renames through a real mount of the service connection, both
// routes, that meet a write not uploaded yet or another client: an edit that
// moved with its folder is never overwritten by the move's copy and no
// upload under either name runs before the move holds it; an object another
// client put at the new name is never copied over (the original stays at
// the old name and the user is told once); a folder whose deletes the
// service refuses for good ends with no move running and says what stayed
// where. Each case asserts the bytes of every name on the service and on
// the volume.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/ServiceMountTest.h"
#include "engine/moves/MoveJournal.h"
#include "support/FileContents.h"
#include "support/FolderNames.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The engine clock runs ten times faster: the quiet time of a moved edit
// (transferWaitTimeout) passes in 1.5 s, within what a slow service makes a
// rename take.
class MoveMeetsOthersServiceMountTest : public ServiceMountTest {
 protected:
  MoveMeetsOthersServiceMountTest() : ServiceMountTest(10.0) {}

  static std::set<std::string> keysUnder(const std::string& prefix) {
    auto keys = TestService::shared().listKeys(bucket, prefix);
    return {keys.begin(), keys.end()};
  }
  bool noMoveRunning() const { return MoveJournal::shared().movesOf(*connection_).empty(); }
  std::vector<std::pair<std::string, std::string>> notifications() {
    std::lock_guard g(shell_.shell->mu);
    return shell_.shell->notifications;
  }
  // The notifications titled `title` whose text holds every one of `parts`.
  std::size_t told(const std::string& title, const std::vector<std::string>& parts) {
    std::size_t n = 0;
    for (const auto& [t, detail] : notifications()) {
      bool all = t == title;
      for (const std::string& part : parts) all = all && detail.find(part) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
  // `count` files "<folder>/f00" ... on the service, each with its own bytes.
  std::map<std::string, std::string> putFiles(const std::string& folder, int count) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < count; ++i) {
      const std::string name = (i < 10 ? "f0" : "f") + std::to_string(i);
      files[name] = folder + "/" + name + " as first stored\n";
      putObject("/" + folder + "/" + name, files[name]);
    }
    putFolder("/" + folder);
    return files;
  }
  // Whether the service holds `files` at `folder` (its marker too), and
  // nothing at `gone`.
  bool onlyAt(const std::string& folder, const std::string& gone, const std::map<std::string, std::string>& files) {
    std::set<std::string> all{folder + "/"};
    for (const auto& [name, bytes] : files) all.insert(folder + "/" + name);
    if (keysUnder(folder + "/") != all || !keysUnder(gone + "/").empty()) return false;
    for (const auto& [name, bytes] : files) {
      if (object("/" + folder + "/" + name) != bytes) return false;
    }
    return true;
  }
  static std::set<std::string> namesOf(const std::map<std::string, std::string>& files) {
    std::set<std::string> names;
    for (const auto& [name, bytes] : files) names.insert(name);
    return names;
  }
};

// One rename each, in one mount:
// - edits: eight files of A edited and not uploaded yet, every file of A
//   cached, A renamed to B while the service is slow and another file's
//   upload waits for its answer, so that the edits' quiet time passes
//   while the rename still waits for that upload and plans. Every edit
//   ends at B with its new bytes, every other file with its own, nothing at
//   A, and nothing is told.
// - carried: an edit of C/f01 moved by C -> D, then D -> E at once, while
//   the edit still waits: it ends at E/f01.
// - occupied: another client puts P/f19 while O -> P runs, before the move
//   reaches f19: P/f19 keeps that client's bytes, O/f19 keeps the
//   original, everything else moves, and the user is told once which file
//   stayed and why.
// - after the copy: another client puts R/f00 once the move of Q -> R has
//   copied it there: that client's write is the newest at R/f00 and stays,
//   the move is not undone nor repeated over it, everything else moves,
//   and nothing is told.
TEST_P(MoveMeetsOthersServiceMountTest, EditsAndOtherClientsAtTheNewName) {
  auto a = putFiles("A", 24);
  auto c = putFiles("C", 4);
  auto o = putFiles("O", 20);
  auto q = putFiles("Q", 12);
  const std::string mountPoint = mountAndWait();
  ASSERT_FALSE(mountPoint.empty());
  const fs::path at(mountPoint);
  for (const auto& [name, bytes] : a) ASSERT_EQ(fileContents(at / "A" / name), bytes) << name;
  ASSERT_EQ(listedNames(at / "C").size(), c.size());
  ASSERT_EQ(listedNames(at / "O").size(), o.size());

  {
    SCOPED_TRACE("edits");
    // A/zz uploads, its answer held back a second: the rename waits for it
    // after it moved the edits, so that their quiet time passes before the
    // move is planned.
    ASSERT_TRUE(TestService::shared().setKnob("s3PutLatency", {{"ms", 1000}, {"keyPattern", "^A/zz$"}}));
    a["zz"] = "A/zz, its upload under way at the rename\n";
    ASSERT_TRUE(writeWholeFile(at / "A" / "zz", a["zz"]));
    ASSERT_TRUE(eventually([] {
      for (const auto& r : TestService::shared().recordedRequests()) {
        if (r.value("method", "") == "PUT" && r.value("path", "").ends_with("/A/zz")) return true;
      }
      return false;
    }, 30s));
    for (int i = 0; i < 8; ++i) {
      const std::string name = "f0" + std::to_string(i);
      a[name] = "A/" + name + " edited before the rename\n";
      ASSERT_TRUE(writeWholeFile(at / "A" / name, a[name]));
    }
    ASSERT_TRUE(TestService::shared().setKnob("slowMs", {{"s3", 150}}));
    ASSERT_TRUE(TestService::shared().setKnob("s3ListPageSize", 6));
    ASSERT_EQ(::rename((at / "A").c_str(), (at / "B").c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(TestService::shared().setKnob("slowMs", nullptr));
    ASSERT_TRUE(TestService::shared().setKnob("s3ListPageSize", nullptr));
    EXPECT_TRUE(eventually([&] { return noMoveRunning() && uploadsQuiet() && onlyAt("B", "A", a); }, 60s))
        << ::testing::PrintToString(keysUnder("B/"));
    for (const auto& [name, bytes] : a) {
      EXPECT_EQ(object("/B/" + name), bytes) << name << " on the service";
      EXPECT_EQ(fileContents(at / "B" / name), bytes) << name << " on the volume";
    }
    EXPECT_FALSE(fs::exists(at / "A"));
    EXPECT_EQ(told("Left at the old name", {}), 0u) << ::testing::PrintToString(notifications());
  }
  {
    SCOPED_TRACE("carried");
    const std::string edit = "C/f01 edited, then moved twice\n";
    {
      FrozenClock frozen;
      ASSERT_TRUE(writeWholeFile(at / "C" / "f01", edit));
    }
    Clock::shared().setScale(10.0);
    ASSERT_EQ(::rename((at / "C").c_str(), (at / "D").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::rename((at / "D").c_str(), (at / "E").c_str()), 0) << std::strerror(errno);
    c["f01"] = edit;
    EXPECT_TRUE(eventually([&] { return noMoveRunning() && uploadsQuiet() && onlyAt("E", "C", c); }, 60s))
        << ::testing::PrintToString(keysUnder(""));
    EXPECT_TRUE(keysUnder("D/").empty()) << ::testing::PrintToString(keysUnder("D/"));
    EXPECT_EQ(object("/E/f01"), edit);
    EXPECT_EQ(fileContents(at / "E" / "f01"), edit);
    EXPECT_EQ(listedNames(at / "E"), namesOf(c));
  }
  {
    SCOPED_TRACE("occupied");
    ASSERT_TRUE(TestService::shared().setKnob("slowMs", {{"s3", 150}}));
    int renamed = -1;
    std::thread renamer([&] { renamed = ::rename((at / "O").c_str(), (at / "P").c_str()); });
    // The move began (its first object is at the new name); f19 comes last.
    const bool began = eventually([&] { return object("/P/f00").has_value(); }, 30s);
    const std::string other = "P/f19 as another client wrote it\n";
    if (began) putObject("/P/f19", other);
    renamer.join();
    ASSERT_TRUE(began);
    EXPECT_EQ(renamed, 0) << std::strerror(errno);
    ASSERT_TRUE(TestService::shared().setKnob("slowMs", nullptr));
    EXPECT_TRUE(eventually([&] { return noMoveRunning(); }, 30s));
    EXPECT_EQ(object("/P/f19"), other) << "the other client's object was copied over";
    EXPECT_EQ(object("/O/f19"), o["f19"]) << "the original did not stay at the old name";
    for (const auto& [name, bytes] : o) {
      if (name == "f19") continue;
      EXPECT_EQ(object("/P/" + name), bytes) << name;
      EXPECT_FALSE(object("/O/" + name)) << name;
    }
    EXPECT_EQ(told("Left at the old name", {"/O/f19", "Another item"}), 1u)
        << ::testing::PrintToString(notifications());
    EXPECT_TRUE(eventually([&] { return listedNames(at / "O") == std::set<std::string>{"f19"}; }, 30s))
        << ::testing::PrintToString(listedNames(at / "O"));
    EXPECT_EQ(fileContents(at / "O" / "f19"), o["f19"]);
    EXPECT_EQ(fileContents(at / "P" / "f19"), other);
    EXPECT_EQ(listedNames(at / "P"), namesOf(o));
  }
  {
    SCOPED_TRACE("after the copy");
    const std::size_t toldBefore = notifications().size();
    ASSERT_TRUE(TestService::shared().setKnob("slowMs", {{"s3", 150}}));
    int renamed = -1;
    std::thread renamer([&] { renamed = ::rename((at / "Q").c_str(), (at / "R").c_str()); });
    const bool copied = eventually([&] { return object("/R/f00").has_value(); }, 30s);
    q["f00"] = "R/f00 as another client wrote it after the move's copy\n";
    if (copied) putObject("/R/f00", q["f00"]);
    renamer.join();
    ASSERT_TRUE(copied);
    EXPECT_EQ(renamed, 0) << std::strerror(errno);
    ASSERT_TRUE(TestService::shared().setKnob("slowMs", nullptr));
    EXPECT_TRUE(eventually([&] { return noMoveRunning() && onlyAt("R", "Q", q); }, 30s))
        << ::testing::PrintToString(keysUnder("R/")) << ::testing::PrintToString(keysUnder("Q/"));
    EXPECT_TRUE(eventually([&] { return fileContents(at / "R" / "f00") == q["f00"]; }, 30s))
        << "the volume does not read the newest write";
    EXPECT_EQ(listedNames(at / "R"), namesOf(q));
    EXPECT_FALSE(fs::exists(at / "Q"));
    EXPECT_EQ(notifications().size(), toldBefore) << ::testing::PrintToString(notifications());
  }
}

// Another client during a folder move, one row each in one mount; every
// row asserts that the other client's bytes survive where it wrote them,
// that nothing of the volume is lost, and that the user is told which
// names hold what:
// - source between the look and the delete: the other client writes S/f01
//   right before the move's DELETE of it arrives. It stays at S/f01, the
//   original moved to T/f01.
// - pending edit: an edit of E/f01 moved along by E -> E2; the other client
//   writes E2/f01 right before the edit's upload arrives. It stays at
//   E2/f01, the edit goes to a free name beside it.
// - new file: N/made, never uploaded, moved along by N -> N2; the other
//   client writes N2/made right before its upload arrives. The same.
// - turned round: the copy of F/f01 refused for good, the copy back of
//   F/f00 failing for a while, so that F -> G turns round (EIO) and its move
//   back waits; meanwhile the other client writes F/f00. That write stays,
//   and the original stays at G/f00.
// (The new name written before and after the copy: the test above.)
TEST_P(MoveMeetsOthersServiceMountTest, AnotherClientDuringAFolderMoveKeepsItsWrite) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& at)> run;
  };
  auto s = putFiles("S", 3);
  auto e = putFiles("E", 3);
  auto n = putFiles("N", 2);
  auto f = putFiles("F", 2);
  const std::string mountPoint = mountAndWait();
  ASSERT_FALSE(mountPoint.empty());
  const fs::path mounted(mountPoint);
  for (const char* folder : {"S", "E", "N", "F"}) ASSERT_FALSE(listedNames(mounted / folder).empty()) << folder;

  const std::vector<Row> rows{
      {"source between the look and the delete",
       [&](const fs::path& at) {
         const std::string other = "S/f01 as another client wrote it during the move\n";
         ASSERT_TRUE(TestService::shared().setKnob("s3DeleteFindsObject",
                                                   {{"keyPattern", "^S/f01$"}, {"body", other}}));
         ASSERT_EQ(::rename((at / "S").c_str(), (at / "T").c_str()), 0) << std::strerror(errno);
         EXPECT_TRUE(eventually([&] { return noMoveRunning(); }, 30s));
         EXPECT_EQ(object("/S/f01"), other) << "the other client's write was removed";
         for (const auto& [name, bytes] : s) EXPECT_EQ(object("/T/" + name), bytes) << name;
         EXPECT_EQ(told("Left at the old name", {"/S/f01", "Written again elsewhere"}), 1u)
             << ::testing::PrintToString(notifications());
         EXPECT_TRUE(eventually([&] { return fileContents(at / "S" / "f01") == other; }, 30s));
         EXPECT_EQ(fileContents(at / "T" / "f01"), s["f01"]);
       }},
      {"pending edit",
       [&](const fs::path& at) {
         ASSERT_EQ(fileContents(at / "E" / "f01"), e["f01"]);
         const std::string edited = e["f01"] + "edited here, then moved along\n";
         {
           FrozenClock frozen;
           std::ofstream out(at / "E" / "f01", std::ios::binary | std::ios::app);
           out << "edited here, then moved along\n";
           out.close();
           ASSERT_FALSE(out.fail());
         }
         Clock::shared().setScale(10.0);
         const std::string other = "E2/f01 as another client wrote it during the move\n";
         ASSERT_TRUE(TestService::shared().setKnob("s3PutFindsObject", {{"keyPattern", "^E2/f01$"}, {"body", other}}));
         ASSERT_EQ(::rename((at / "E").c_str(), (at / "E2").c_str()), 0) << std::strerror(errno);
         // The edit's upload has met the other client's write (or gone over it).
         EXPECT_TRUE(eventually([&] { return noMoveRunning() && uploadsQuiet() && object("/E2/f01") != e["f01"]; },
                                60s))
             << ::testing::PrintToString(keysUnder("E2/"));
         EXPECT_EQ(object("/E2/f01"), other) << "the edit's upload went over the other client's write";
         EXPECT_EQ(object("/E2/f01 1"), edited);
         EXPECT_EQ(told("Kept both versions", {"/E2/f01 ", "/E2/f01 1"}), 1u)
             << ::testing::PrintToString(notifications());
         EXPECT_TRUE(eventually([&] { return fileContents(at / "E2" / "f01") == other; }, 30s))
             << fileContents(at / "E2" / "f01");
         EXPECT_EQ(fileContents(at / "E2" / "f01 1"), edited);
       }},
      {"new file",
       [&](const fs::path& at) {
         const std::string made = "N/made, made here and never uploaded before the move\n";
         {
           FrozenClock frozen;
           ASSERT_TRUE(writeWholeFile(at / "N" / "made", made));
         }
         Clock::shared().setScale(10.0);
         const std::string other = "N2/made as another client wrote it during the move\n";
         ASSERT_TRUE(TestService::shared().setKnob("s3PutFindsObject", {{"keyPattern", "^N2/made$"}, {"body", other}}));
         ASSERT_EQ(::rename((at / "N").c_str(), (at / "N2").c_str()), 0) << std::strerror(errno);
         EXPECT_TRUE(eventually([&] { return noMoveRunning() && uploadsQuiet() && object("/N2/made"); }, 60s))
             << ::testing::PrintToString(keysUnder("N2/"));
         EXPECT_EQ(object("/N2/made"), other) << "the new file's upload went over the other client's write";
         EXPECT_EQ(object("/N2/made 1"), made);
         EXPECT_EQ(told("Kept both versions", {"/N2/made ", "/N2/made 1"}), 1u)
             << ::testing::PrintToString(notifications());
         EXPECT_TRUE(eventually([&] { return fileContents(at / "N2" / "made") == other; }, 30s));
         EXPECT_EQ(fileContents(at / "N2" / "made 1"), made);
       }},
      {"turned round",
       [&](const fs::path& at) {
         ASSERT_TRUE(TestService::shared().setKnob(
             "s3Failures",
             nlohmann::json::array({{{"method", "PUT"}, {"copy", true}, {"keyPattern", "^G/f01$"}, {"status", 403},
                                     {"count", -1}},
                                    {{"method", "PUT"}, {"copy", true}, {"keyPattern", "^F/f00$"}, {"status", 500},
                                     {"count", -1}}})));
         errno = 0;
         EXPECT_EQ(renameInRealTime(at / "F", at / "G"), -1);
         EXPECT_EQ(errno, EIO);
         EXPECT_FALSE(noMoveRunning()) << "the move back did not wait for the old name";
         const std::string other = "F/f00 as another client wrote it while the move went back\n";
         putObject("/F/f00", other);
         ASSERT_TRUE(TestService::shared().setKnob("s3Failures", nlohmann::json::array()));
         EXPECT_TRUE(eventually([&] { return noMoveRunning(); }, 60s)) << "the move back did not end";
         EXPECT_EQ(object("/F/f00"), other) << "the move back copied over the other client's write";
         EXPECT_EQ(object("/G/f00"), f["f00"]) << "the moved original is gone";
         EXPECT_EQ(object("/F/f01"), f["f01"]);
         EXPECT_EQ(told("Not moved back", {"/G/f00", "Another item"}), 1u)
             << ::testing::PrintToString(notifications());
         EXPECT_TRUE(eventually([&] { return fileContents(at / "F" / "f00") == other; }, 30s));
         EXPECT_TRUE(eventually([&] { return fileContents(at / "G" / "f00") == f["f00"]; }, 30s));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.run(mounted);
    ASSERT_TRUE(TestService::shared().setKnob("s3DeleteFindsObject", nullptr));
    ASSERT_TRUE(TestService::shared().setKnob("s3PutFindsObject", nullptr));
    ASSERT_TRUE(TestService::shared().setKnob("s3Failures", nlohmann::json::array()));
  }
}

// A folder whose deletes the service refuses for good, at both names: the
// first object's copy lands, its old object stays, the move turns round
// and cannot remove the copy either. The rename answers EIO, no move is
// left running (both names take a new file again), every file is at the
// old name, the copy that could not go is kept and the user is told so.
TEST_P(MoveMeetsOthersServiceMountTest, AFolderWhoseDeletesAreRefusedForGoodFreesBothNames) {
  const auto r = putFiles("R", 5);
  const std::string mountPoint = mountAndWait();
  ASSERT_FALSE(mountPoint.empty());
  const fs::path at(mountPoint);
  ASSERT_EQ(listedNames(at / "R"), namesOf(r));
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", nlohmann::json::array({{{"method", "DELETE"}, {"keyPattern", "^[RS]/"}, {"status", 403},
                                            {"count", -1}}})));
  errno = 0;
  EXPECT_EQ(renameInRealTime(at / "R", at / "S"), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(eventually([&] { return noMoveRunning(); }, 30s)) << "the move is still running";
  for (const auto& [name, bytes] : r) EXPECT_EQ(object("/R/" + name), bytes) << name;
  EXPECT_EQ(keysUnder("S/"), std::set<std::string>{"S/f00"}) << "only the first copy was made";
  EXPECT_EQ(object("/S/f00"), r.at("f00"));
  EXPECT_EQ(told("Not moved back", {"/S/f00", "both names"}), 1u) << ::testing::PrintToString(notifications());
  EXPECT_EQ(listedNames(at / "R"), namesOf(r));
  // The copy kept at the new name is shown there too.
  EXPECT_TRUE(listedNames(at).count("S")) << ::testing::PrintToString(listedNames(at));
  EXPECT_EQ(listedNames(at / "S"), std::set<std::string>{"f00"});
  EXPECT_EQ(fileContents(at / "R" / "f03"), r.at("f03"));
  // Neither name is held any more.
  ASSERT_TRUE(TestService::shared().setKnob("s3Failures", nlohmann::json::array()));
  const std::string added = "written after the move gave up\n";
  ASSERT_TRUE(writeWholeFile(at / "R" / "new", added));
  EXPECT_TRUE(eventually([&] { return object("/R/new") == added; }, 30s));
  EXPECT_EQ(::rename((at / "R").c_str(), (at / "T").c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(eventually([&] { return noMoveRunning() && keysUnder("R/").empty(); }, 30s))
      << ::testing::PrintToString(keysUnder(""));
  EXPECT_EQ(object("/T/new"), added);
}

// A folder move that answered success and then meets a file the service
// refuses to remove, one row each, in one mount:
// - at both names: that file stays at both names, the volume shows both,
//   and the user is told it is kept at both names (not that it was left at
//   the old one);
// - at the old name only: its copy at the new name goes again, the file
//   stays at the old name only, on the service and on the volume, and the
//   user is told why (the refusal, not another client's change).
TEST_P(MoveMeetsOthersServiceMountTest, AFileWhoseDeleteIsRefusedAfterTheMoveAnsweredIsToldWhereItStays) {
  struct Row {
    const char* name;
    std::string from, to, refused;  // folders; the keys whose DELETE is refused
    bool atBoth;
  };
  const std::vector<Row> rows{
      {"refused at both names", "U", "V", "^[UV]/f03$", true},
      {"refused at the old name", "W", "X", "^W/f03$", false},
  };
  std::map<std::string, std::map<std::string, std::string>> files;
  for (const Row& row : rows) files[row.from] = putFiles(row.from, 5);
  const std::string mountPoint = mountAndWait();
  ASSERT_FALSE(mountPoint.empty());
  const fs::path at(mountPoint);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto& u = files[row.from];
    ASSERT_EQ(listedNames(at / row.from), namesOf(u));
    // Slow answers make the rename answer (success, something moved)
    // before the move reaches f03.
    ASSERT_TRUE(TestService::shared().setKnob("slowMs", {{"s3", 250}}));
    ASSERT_TRUE(TestService::shared().setKnob(
        "s3Failures", nlohmann::json::array({{{"method", "DELETE"}, {"keyPattern", row.refused}, {"status", 403},
                                              {"count", -1}}})));
    ASSERT_EQ(::rename((at / row.from).c_str(), (at / row.to).c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(TestService::shared().setKnob("slowMs", nullptr));
    EXPECT_TRUE(eventually([&] { return noMoveRunning(); }, 30s)) << "the move is still running";
    const std::string oldF03 = "/" + row.from + "/f03";
    EXPECT_EQ(keysUnder(row.from + "/"), std::set<std::string>{row.from + "/f03"});
    EXPECT_EQ(object(oldF03), u.at("f03"));
    std::set<std::string> moved = namesOf(u);
    if (!row.atBoth) moved.erase("f03");
    for (const std::string& name : moved) EXPECT_EQ(object("/" + row.to + "/" + name), u.at(name)) << name;
    EXPECT_EQ(object("/" + row.to + "/f03").has_value(), row.atBoth);
    if (row.atBoth) {
      EXPECT_EQ(told("Kept at both names", {oldF03, "both names"}), 1u) << ::testing::PrintToString(notifications());
      EXPECT_EQ(told("Left at the old name", {oldF03}), 0u) << ::testing::PrintToString(notifications());
    } else {
      EXPECT_EQ(told("Left at the old name", {oldF03, "refused to remove"}), 1u)
          << ::testing::PrintToString(notifications());
      EXPECT_EQ(told("Left at the old name", {oldF03, "Changed elsewhere"}), 0u)
          << ::testing::PrintToString(notifications());
      EXPECT_EQ(told("Kept at both names", {oldF03}), 0u) << ::testing::PrintToString(notifications());
    }
    EXPECT_TRUE(eventually([&] { return listedNames(at / row.to) == moved; }, 10s))
        << ::testing::PrintToString(listedNames(at / row.to));
    EXPECT_TRUE(eventually([&] { return listedNames(at / row.from) == std::set<std::string>{"f03"}; }, 10s))
        << ::testing::PrintToString(listedNames(at / row.from));
    EXPECT_EQ(fileContents(at / row.from / "f03"), u.at("f03"));
    ASSERT_TRUE(TestService::shared().setKnob("s3Failures", nlohmann::json::array()));
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, MoveMeetsOthersServiceMountTest, ::testing::Values(Route::fuse, Route::hvd),
                         routeName);

}  // namespace
}  // namespace korimo::test

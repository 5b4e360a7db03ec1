// The write-cache check as one table: the entry's state, whether the path
// is deleted or moved, how a running transfer reacts -> the answer, where
// the entry is afterwards, its state and its due time. Then the folder move
// and the journal of a move that fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "fileops/RemoveMoveTestSupport.h"
#include "engine/cache/WriteCacheMove.h"
#include "foundation/Constants.h"
#include "support/TestRemoteConnection.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

enum class Op { remove, move, waitOnly };
enum class Where { absent, atSource, atDestination };

struct Case {
  const char* name;
  std::optional<cacheObjState> state;  // none: no entry at all
  Op op;
  int reactionMs;                      // stop-request reaction of a running transfer (-1: never)
  int finishMs;                        // a download ends on its own after this (-1: never)
  CWCStatus expected;
  Where where;
  std::optional<cacheObjState> stateAfter;
  bool dueAtDestination;               // a due time at the destination, about 15 s ahead
  bool fileKept;                       // the local file still exists once the entry is released
};

const Case cases[] = {
    {"NoEntryDelete", std::nullopt, Op::remove, -1, -1, CWCStatus::notCached, Where::absent, {}, false, false},
    {"NoEntryMove", std::nullopt, Op::move, -1, -1, CWCStatus::notCached, Where::absent, {}, false, false},
    {"IdleDelete", cacheObjState::none, Op::remove, -1, -1, CWCStatus::waitOk, Where::atSource,
     cacheObjState::none, false, true},
    {"IdleMove", cacheObjState::none, Op::move, -1, -1, CWCStatus::notCached, Where::atDestination,
     cacheObjState::none, false, true},
    {"DownloadEndsDelete", cacheObjState::downloadInProgress, Op::remove, -1, 50, CWCStatus::waitOk,
     Where::atSource, cacheObjState::none, false, true},
    {"DownloadHangsDelete", cacheObjState::downloadInProgress, Op::remove, -1, -1, CWCStatus::waitTimeOut,
     Where::atSource, cacheObjState::downloadInProgress, false, false},
    {"DownloadMove", cacheObjState::downloadInProgress, Op::move, -1, -1, CWCStatus::notCached,
     Where::atDestination, cacheObjState::downloadInProgress, false, false},
    {"PendingDelete", cacheObjState::writeInProgress, Op::remove, -1, -1, CWCStatus::deleteOk, Where::absent,
     {}, false, false},
    {"PendingMove", cacheObjState::writeInProgress, Op::move, -1, -1, CWCStatus::moveOk, Where::atDestination,
     cacheObjState::writeInProgress, true, true},
    {"PendingNeitherMadeDueAndWaited", cacheObjState::writeInProgress, Op::waitOnly, -1, -1,
     CWCStatus::waitTimeOut, Where::atSource, cacheObjState::writeInProgress, false, true},
    {"UploadStopsDelete", cacheObjState::uploadInProgress, Op::remove, 20, -1, CWCStatus::deleteOk,
     Where::absent, {}, false, false},
    {"UploadStopsMove", cacheObjState::uploadInProgress, Op::move, 20, -1, CWCStatus::moveOk,
     Where::atDestination, cacheObjState::writeInProgress, true, true},
    {"UploadNeverStopsDelete", cacheObjState::uploadInProgress, Op::remove, -1, -1, CWCStatus::transferring,
     Where::atSource, cacheObjState::uploadInProgress, false, true},
    {"UploadNeverStopsMove", cacheObjState::uploadInProgress, Op::move, -1, -1, CWCStatus::transferring,
     Where::atSource, cacheObjState::uploadInProgress, false, true},
    {"FailedUploadDelete", cacheObjState::uploadError, Op::remove, -1, -1, CWCStatus::deleteOk, Where::absent,
     {}, false, false},
    {"FailedUploadMove", cacheObjState::uploadError, Op::move, -1, -1, CWCStatus::moveOk, Where::atDestination,
     cacheObjState::writeInProgress, true, true},
};

class WriteCacheCheckTable : public ::testing::TestWithParam<Case> {};

TEST_P(WriteCacheCheckTable, AnswersAndLeavesTheEntryAsListed) {
  const Case& c = GetParam();
  // 15 s of stop requests take 0.15 s, the 25 s idle wait 0.25 s.
  FastClock fast(100.0);
  auto connection = TestRemoteConnection::make();
  connection->addFile("/a", "remote data");

  std::shared_ptr<cacheObj> entry;
  std::unique_ptr<FakeTransfer> transfer;
  std::string localFile;
  if (c.state) {
    // An idle copy is a copy of the object.
    entry = *c.state == cacheObjState::none ? putEntry(connection, "/a", *c.state, "remote data")
                                             : putEntry(connection, "/a", *c.state);
    localFile = entry->localUrl();
    if (*c.state == cacheObjState::uploadInProgress || *c.state == cacheObjState::downloadInProgress) {
      transfer = std::make_unique<FakeTransfer>(entry, milliseconds(c.reactionMs), milliseconds(c.finishMs));
    }
  }

  std::optional<std::string> moveTo;
  if (c.op == Op::move) moveTo = "/b";
  const Time before = Clock::shared().now();
  const CWCStatus answer =
      connection->check_write_cache("/a", true, c.op == Op::remove, moveTo, std::nullopt, false);
  const Time after = Clock::shared().now();
  transfer.reset();
  EXPECT_EQ(static_cast<int>(answer), static_cast<int>(c.expected));

  std::shared_ptr<cacheObj> atSource = connection->cachedFile("/a");
  std::shared_ptr<cacheObj> atDestination = connection->cachedFile("/b");
  switch (c.where) {
    case Where::absent:
      EXPECT_FALSE(atSource);
      EXPECT_FALSE(atDestination);
      break;
    case Where::atSource:
      EXPECT_EQ(atSource, entry);
      EXPECT_FALSE(atDestination);
      break;
    case Where::atDestination:
      EXPECT_FALSE(atSource);
      ASSERT_EQ(atDestination, entry);
      EXPECT_EQ(entry->unencryptedPath(), "/b");
      break;
  }
  if (c.stateAfter) {
    EXPECT_EQ(static_cast<int>(entry->state()), static_cast<int>(*c.stateAfter));
  }
  if (c.dueAtDestination) {
    EXPECT_TRUE(isDueAfter(connection, "/b", transferWaitTimeout, before, after));
    EXPECT_FALSE(isDue(connection, "/a"));
  } else {
    EXPECT_FALSE(isDue(connection, "/b"));
  }
  if (c.state == cacheObjState::writeInProgress && c.op == Op::remove) {
    EXPECT_FALSE(isDue(connection, "/a"));
  }
  // The remote side is never touched by the check.
  EXPECT_EQ(connection->fileContents("/a"), "remote data");
  EXPECT_FALSE(connection->exists("/b"));

  if (!localFile.empty() && c.where == Where::absent) {
    atSource.reset();
    atDestination.reset();
    entry.reset();
    EXPECT_EQ(fs::exists(localFile), c.fileKept) << localFile;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteCacheCheckTable, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// A moved folder takes its cached entries along, relative paths kept;
// pending ones are due 15 s later at their new paths.
TEST(WriteCacheCheck, FolderMoveCarriesEveryEntryBelow) {
  FastClock fast(100.0);
  auto connection = TestRemoteConnection::make();
  connection->addFolder("/d/sub");
  connection->addFile("/d/idle", "x");
  auto one = putEntry(connection, "/d/one", cacheObjState::writeInProgress);
  auto two = putEntry(connection, "/d/sub/two", cacheObjState::writeInProgress);
  auto idle = putEntry(connection, "/d/idle", cacheObjState::none, "x");
  auto outside = putEntry(connection, "/dx", cacheObjState::writeInProgress);

  EXPECT_EQ(connection->check_write_cache("/d", true, false, std::string("/e"), std::nullopt, false),
            CWCStatus::notCached);
  EXPECT_EQ(connection->cachedFile("/e/one"), one);
  EXPECT_EQ(connection->cachedFile("/e/sub/two"), two);
  EXPECT_EQ(connection->cachedFile("/e/idle"), idle);
  EXPECT_EQ(connection->cachedFile("/dx"), outside);
  EXPECT_FALSE(connection->cachedFile("/d/one"));
  EXPECT_TRUE(isDue(connection, "/e/one"));
  EXPECT_TRUE(isDue(connection, "/e/sub/two"));
  EXPECT_FALSE(isDue(connection, "/e/idle"));
  EXPECT_FALSE(isDue(connection, "/d/one"));
}

// The journal of a move: taken back, every entry is where it was (the
// entry the destination held included) and pending ones are due again
// there; kept, the replaced destination entry ends its pending upload.
TEST(WriteCacheCheck, MoveJournalUndoRestoresAndCommitReplaces) {
  FastClock fast(100.0);
  auto connection = TestRemoteConnection::make();
  auto moving = putEntry(connection, "/a", cacheObjState::writeInProgress, "new");
  auto replaced = putEntry(connection, "/b", cacheObjState::writeInProgress, "old");
  const std::string replacedFile = replaced->localUrl();

  std::vector<WriteCacheMove> moves;
  EXPECT_EQ(connection->checkWriteCacheForMove("/a", "/b", std::nullopt, moves), CWCStatus::moveOk);
  EXPECT_EQ(connection->cachedFile("/b"), moving);
  connection->undoWriteCacheMoves(moves);
  EXPECT_EQ(connection->cachedFile("/a"), moving);
  EXPECT_EQ(moving->unencryptedPath(), "/a");
  EXPECT_EQ(connection->cachedFile("/b"), replaced);
  EXPECT_TRUE(isDue(connection, "/a"));
  EXPECT_TRUE(isDue(connection, "/b"));
  EXPECT_EQ(replaced->state(), cacheObjState::writeInProgress);

  EXPECT_EQ(connection->checkWriteCacheForMove("/a", "/b", std::nullopt, moves), CWCStatus::moveOk);
  connection->commitWriteCacheMoves(moves);
  EXPECT_EQ(connection->cachedFile("/b"), moving);
  EXPECT_FALSE(connection->cachedFile("/a"));
  EXPECT_TRUE(isDue(connection, "/b"));
  EXPECT_EQ(replaced->state(), cacheObjState::none);
  replaced.reset();
  EXPECT_FALSE(fs::exists(replacedFile));
}

}  // namespace
}  // namespace korimo::test

// Removing and moving items on the test remote: what reaches the remote
// side, what the caches show afterwards, and that a refused or failed
// request leaves everything as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "engine/AppDelegateServices.h"
#include "engine/EngineTestSupport.h"
#include "engine/moves/RunningMove.h"
#include "engine/moves/MoveJournal.h"
#include "fileops/RemoveMoveTestSupport.h"
#include "foundation/Constants.h"
#include "platform/keychain/SecretStore.h"
#include "support/FrozenClock.h"
#include "support/TestRemoteConnection.h"
#include "support/StatusAssertions.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

bool hasAttributes(const std::shared_ptr<TestRemoteConnection>& c, const std::string& path) {
  return static_cast<bool>(c->attributesOfItem(path, nullptr));
}

class RemoveMoveTest : public ::testing::Test {
 protected:
  RecordingShell shell_;
  std::shared_ptr<TestRemoteConnection> c = TestRemoteConnection::make();
};

// ---- removing ---------------------------------------------------------------

TEST_F(RemoveMoveTest, RemovesFilesAndEmptyFoldersOnly) {
  c->addFile("/f", "data");
  c->addFile("/full/inside", "x");
  c->addFolder("/empty");
  auto cached = putEntry(c, "/f", cacheObjState::none);

  EXPECT_EQ(errnoOf(c->removeItem("/full")), EPERM);
  EXPECT_EQ(errnoOf(c->removeDirectory("/f")), ENOTDIR);
  EXPECT_EQ(errnoOf(c->removeDirectory("/full")), ENOTEMPTY);
  EXPECT_TRUE(c->exists("/full/inside"));
  EXPECT_EQ(c->callCount(RemoteCall::removeItem) + c->callCount(RemoteCall::removeDirectory), 0u);

  EXPECT_TRUE(c->removeItem("/f"));
  EXPECT_FALSE(c->exists("/f"));
  EXPECT_FALSE(c->cachedFile("/f"));
  EXPECT_FALSE(hasAttributes(c, "/f"));
  EXPECT_TRUE(c->removeDirectory("/empty"));
  EXPECT_FALSE(c->exists("/empty"));
  EXPECT_FALSE(hasAttributes(c, "/empty"));
  EXPECT_EQ(errnoOf(c->removeItem("/missing")), ENOENT);
}

TEST_F(RemoveMoveTest, ReadOnlyItemsAreRefusedBeforeAnythingChanges) {
  FileAttributeDict readOnly;
  readOnly.type = FileType::regular;
  readOnly.size = 3;
  readOnly.posixPermissions = 0555;
  c->addRawListingEntry("/", "locked", readOnly);
  auto pending = putEntry(c, "/locked", cacheObjState::writeInProgress);
  FileAttributeDict readOnlyFolder;
  readOnlyFolder.type = FileType::directory;
  readOnlyFolder.posixPermissions = 0555;
  c->addRawListingEntry("/", "lockedDir", readOnlyFolder);

  EXPECT_EQ(errnoOf(c->removeItem("/locked")), EACCES);
  EXPECT_EQ(c->cachedFile("/locked"), pending);
  EXPECT_EQ(pending->state(), cacheObjState::writeInProgress);
  EXPECT_EQ(errnoOf(c->removeDirectory("/lockedDir")), EACCES);
  EXPECT_EQ(errnoOf(c->moveItem("/locked", "/elsewhere")), EACCES);
  EXPECT_EQ(c->cachedFile("/locked"), pending);
  EXPECT_EQ(c->callCount(RemoteCall::removeItem) + c->callCount(RemoteCall::moveItem), 0u);
}

// A failing remote removal is reported, whether the file was idle or held
// a pending change; only "not found" counts as removed.
TEST_F(RemoveMoveTest, RemoteRemovalFailuresAreReported) {
  c->addFile("/idle", "i");
  c->addFile("/changed", "old");
  putEntry(c, "/changed", cacheObjState::writeInProgress, "new");
  c->setFailure(RemoteCall::removeItem, posixError(EIO));

  EXPECT_EQ(errnoOf(c->removeItem("/idle")), EIO);
  EXPECT_TRUE(hasAttributes(c, "/idle"));
  EXPECT_EQ(errnoOf(c->removeItem("/changed")), EIO);
  EXPECT_TRUE(c->exists("/changed"));
  EXPECT_TRUE(hasAttributes(c, "/changed"));

  // A file that exists only locally: the remote side does not know it.
  c->clearFailures();
  auto local = putEntry(c, "/new-only-here", cacheObjState::writeInProgress);
  const std::string localFile = local->localUrl();
  local.reset();
  EXPECT_TRUE(c->removeItem("/new-only-here"));
  EXPECT_FALSE(c->cachedFile("/new-only-here"));
  EXPECT_FALSE(isDue(c, "/new-only-here"));
  EXPECT_FALSE(fs::exists(localFile));
}

// Removing a file whose upload runs stops the upload, drops the entry and
// removes the remote object.
TEST_F(RemoveMoveTest, RemovalDuringUploadStopsItFirst) {
  FastClock fast(100.0);
  c->addFile("/up", "old");
  auto entry = putEntry(c, "/up", cacheObjState::uploadInProgress, "new");
  {
    FakeTransfer upload(entry, milliseconds(30));
    EXPECT_TRUE(c->removeItem("/up"));
  }
  EXPECT_TRUE(entry->stopTransfer() || entry->state() == cacheObjState::none);
  EXPECT_FALSE(c->cachedFile("/up"));
  EXPECT_FALSE(c->exists("/up"));
  EXPECT_FALSE(isDue(c, "/up"));
}

// ---- moving -------------------------------------------------------------------

TEST_F(RemoveMoveTest, MovesFilesAndFoldersRemotelyAndInTheCaches) {
  c->addFile("/a", "A");
  c->addFile("/d/x", "X");
  auto cached = putEntry(c, "/a", cacheObjState::none, "A");

  EXPECT_TRUE(c->moveItem("/a", "/b"));
  EXPECT_EQ(c->fileContents("/b"), "A");
  EXPECT_FALSE(c->exists("/a"));
  EXPECT_FALSE(hasAttributes(c, "/a"));
  auto b = c->attributesOfItem("/b", nullptr);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size, 1u);
  EXPECT_EQ(c->cachedFile("/b"), cached);

  EXPECT_TRUE(c->moveItem("/d", "/e"));
  EXPECT_EQ(c->fileContents("/e/x"), "X");
  EXPECT_FALSE(c->exists("/d"));
  EXPECT_TRUE(hasAttributes(c, "/e/x"));
  EXPECT_FALSE(hasAttributes(c, "/d"));
}

// The destination survives every move that fails, and is replaced by the
// one that succeeds; cache entries follow only then.
TEST_F(RemoveMoveTest, ExistingDestinationIsReplacedOnlyBySuccess) {
  c->addFile("/a", "A");
  c->addFile("/b", "B");
  auto source = putEntry(c, "/a", cacheObjState::none, "A");
  auto destination = putEntry(c, "/b", cacheObjState::none, "B");

  c->setFailure(RemoteCall::moveItem, posixError(EIO), 1);
  EXPECT_EQ(errnoOf(c->moveItem("/a", "/b")), EIO);
  EXPECT_EQ(c->fileContents("/b"), "B");
  EXPECT_EQ(c->fileContents("/a"), "A");
  EXPECT_EQ(c->cachedFile("/a"), source);
  EXPECT_EQ(c->cachedFile("/b"), destination);
  EXPECT_EQ(source->unencryptedPath(), "/a");
  EXPECT_EQ(c->callCount(RemoteCall::removeItem), 0u);
  EXPECT_TRUE(hasAttributes(c, "/b"));

  EXPECT_TRUE(c->moveItem("/a", "/b"));
  EXPECT_EQ(c->fileContents("/b"), "A");
  EXPECT_FALSE(c->exists("/a"));
  EXPECT_EQ(c->cachedFile("/b"), source);
  EXPECT_FALSE(c->cachedFile("/a"));
}

TEST_F(RemoveMoveTest, FolderDestinationsAndKindMismatches) {
  c->addFile("/d/x", "X");
  c->addFolder("/emptyTarget");
  c->addFile("/fullTarget/y", "Y");
  c->addFile("/file", "F");

  EXPECT_EQ(errnoOf(c->moveItem("/d", "/fullTarget")), ENOTEMPTY);
  EXPECT_EQ(errnoOf(c->moveItem("/d", "/file")), ENOTDIR);
  EXPECT_EQ(errnoOf(c->moveItem("/file", "/emptyTarget")), EISDIR);
  EXPECT_EQ(c->callCount(RemoteCall::moveItem) + c->callCount(RemoteCall::removeItem) +
                c->callCount(RemoteCall::removeDirectory),
            0u);
  EXPECT_TRUE(c->exists("/fullTarget/y"));
  EXPECT_TRUE(c->exists("/file"));

  EXPECT_TRUE(c->moveItem("/d", "/emptyTarget"));
  EXPECT_EQ(c->fileContents("/emptyTarget/x"), "X");
  auto names = c->contentsOfDirectory("/emptyTarget");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"x"});
}

TEST_F(RemoveMoveTest, OntoItselfIsANoOpAndIntoItsOwnSubtreeIsRefused) {
  c->addFile("/a", "A");
  c->addFile("/d/sub/x", "X");

  EXPECT_TRUE(c->moveItem("/a", "/a"));
  EXPECT_TRUE(c->moveItem("/d", "/d"));
  EXPECT_EQ(c->fileContents("/a"), "A");
  EXPECT_EQ(errnoOf(c->moveItem("/d", "/d/sub/inner")), EINVAL);
  EXPECT_EQ(errnoOf(c->moveItem("/d", "/d/sub")), EINVAL);
  EXPECT_EQ(c->callCount(RemoteCall::moveItem) + c->callCount(RemoteCall::removeItem) +
                c->callCount(RemoteCall::removeDirectory),
            0u);
  EXPECT_EQ(c->fileContents("/d/sub/x"), "X");
  EXPECT_EQ(errnoOf(c->moveItem("/missing", "/missing")), ENOENT);
}

// A file that exists only as a pending upload is not moved remotely: its
// upload goes to the destination, the old object is removed; when that
// removal fails the move fails and the pending upload stays where it was.
TEST_F(RemoveMoveTest, PendingUploadMovesLocallyAndOldObjectGoes) {
  c->addFile("/a", "old");
  auto pending = putEntry(c, "/a", cacheObjState::writeInProgress, "new");

  c->setFailure(RemoteCall::removeItem, posixError(EIO), 1);
  EXPECT_EQ(errnoOf(c->moveItem("/a", "/b")), EIO);
  EXPECT_EQ(c->cachedFile("/a"), pending);
  EXPECT_FALSE(c->cachedFile("/b"));
  EXPECT_TRUE(isDue(c, "/a"));
  EXPECT_FALSE(isDue(c, "/b"));

  const Time before = Clock::shared().now();
  EXPECT_TRUE(c->moveItem("/a", "/b"));
  const Time after = Clock::shared().now();
  EXPECT_EQ(c->callCount(RemoteCall::moveItem), 0u);
  EXPECT_FALSE(c->exists("/a"));
  EXPECT_FALSE(hasAttributes(c, "/a"));
  EXPECT_EQ(c->cachedFile("/b"), pending);
  EXPECT_EQ(pending->state(), cacheObjState::writeInProgress);
  EXPECT_TRUE(isDueAfter(c, "/b", transferWaitTimeout, before, after));
}

// A remote move that outlasts the 15 s wait is reported as done at once
// with the source's type and size at the destination; it finishes later.
TEST_F(RemoveMoveTest, LongMoveReturnsAfterTheWaitAndFinishesLater) {
  FastClock fast(50.0);
  c->addFile("/a", "AAAA");
  c->setLatency(RemoteCall::moveItem, 40.0);
  c->setAnswersAttributes(false);

  const Time start = Clock::shared().now();
  EXPECT_TRUE(c->moveItem("/a", "/b"));
  const double waited = secondsBetween(start, Clock::shared().now());
  EXPECT_GE(waited, transferWaitTimeout - 0.5);
  EXPECT_LT(waited, 39.0);
  EXPECT_TRUE(c->exists("/a"));  // still running remotely
  auto b = c->attributesOfItem("/b", nullptr);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, FileType::regular);
  EXPECT_EQ(b->size, 4u);
  EXPECT_FALSE(hasAttributes(c, "/a"));
  EXPECT_TRUE(eventually([&] { return c->exists("/b") && !c->exists("/a"); }));
  std::lock_guard g(shell_.shell->mu);
  EXPECT_TRUE(shell_.shell->notifications.empty());
}

// A long move that fails after the wait already answered success is tried
// again until it is done: the destination stays listed, the source never
// shows again, and nothing is reported.
TEST_F(RemoveMoveTest, LongMoveFailingAfterTheWaitIsTriedAgainUntilDone) {
  FastClock fast(50.0);
  c->addFile("/from/a", "AAAA");
  c->addFolder("/to");
  c->setLatency(RemoteCall::moveItem, 20.0);
  c->setFailure(RemoteCall::moveItem, posixError(EIO), 1);

  EXPECT_TRUE(c->moveItem("/from/a", "/to/b"));
  EXPECT_TRUE(hasAttributes(c, "/to/b"));
  EXPECT_TRUE(eventually([&] { return c->exists("/to/b") && !c->exists("/from/a"); }));
  EXPECT_EQ(c->fileContents("/to/b"), "AAAA");
  EXPECT_TRUE(hasAttributes(c, "/to/b"));
  EXPECT_FALSE(hasAttributes(c, "/from/a"));
  std::lock_guard g(shell_.shell->mu);
  EXPECT_TRUE(shell_.shell->notifications.empty());
}

// A remote move that fails within the wait fails the request at once.
TEST_F(RemoveMoveTest, LongMoveFailingWithinTheWaitFailsTheRequest) {
  FastClock fast(10.0);
  c->addFile("/a", "A");
  auto cached = putEntry(c, "/a", cacheObjState::none, "A");
  c->setLatency(RemoteCall::moveItem, 3.0);
  c->setFailure(RemoteCall::moveItem, posixError(EACCES), 1);
  const Time start = Clock::shared().now();
  EXPECT_EQ(errnoOf(c->moveItem("/a", "/b")), EACCES);
  EXPECT_LT(secondsBetween(start, Clock::shared().now()), transferWaitTimeout - 5.0);
  EXPECT_EQ(c->cachedFile("/a"), cached);
  EXPECT_FALSE(hasAttributes(c, "/b"));
}

// A move whose remote side answers that it is taking the moved objects
// back: the request answers that error at once, the move stays recorded and
// turned until the move back is done, and the item then shows at its old
// name only, its cached copy with it.
TEST_F(RemoveMoveTest, AMoveGoingBackAnswersItsErrorAndEndsAtTheOldName) {
  FastClock fast(10.0);
  c->addFile("/a", "AAAA");
  auto cached = putEntry(c, "/a", cacheObjState::none, "AAAA");
  c->setFailure(RemoteCall::moveItem, posixError(EACCES), 1);
  c->setFailedMovesGoBack(1);
  EXPECT_EQ(errnoOf(c->moveItem("/a", "/b")), EACCES);
  EXPECT_EQ(c->cachedFile("/a"), cached);
  EXPECT_TRUE(eventually([&] { return MoveJournal::shared().movesOf(*c).empty(); }));
  EXPECT_TRUE(c->exists("/a"));
  EXPECT_FALSE(c->exists("/b"));
  EXPECT_TRUE(hasAttributes(c, "/a"));
  EXPECT_FALSE(hasAttributes(c, "/b"));
  EXPECT_EQ(c->cachedFile("/a"), cached);
  // Nothing holds the names any more.
  EXPECT_TRUE(c->moveItem("/a", "/c"));
}

}  // namespace
}  // namespace korimo::test

namespace korimo::test {
namespace {

// The saved password of an encrypted folder follows it when the folder
// moves; a folder without one leaves the store alone.
TEST_F(RemoveMoveTest, SavedFolderPasswordFollowsTheMovedFolder) {
  const std::string service = c->keychainServiceName();
  if (auto probe = platform::SecretStore::keys(service); !probe) {
    GTEST_SKIP() << "no secret store here: " << probe.error().localizedDescription();
  }
  ASSERT_TRUE(platform::SecretStore::set(service, "/vault", "pass word").ok());
  c->moveSavedFolderPassword("/vault", "/moved/vault");
  EXPECT_EQ(platform::SecretStore::get(service, "/moved/vault").value(), std::optional<std::string>("pass word"));
  EXPECT_EQ(platform::SecretStore::get(service, "/vault").value(), std::nullopt);

  c->moveSavedFolderPassword("/plain", "/elsewhere");
  EXPECT_EQ(platform::SecretStore::get(service, "/elsewhere").value(), std::nullopt);
}

}  // namespace
}  // namespace korimo::test

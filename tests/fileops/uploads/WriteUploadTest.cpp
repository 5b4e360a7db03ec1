// Writes, creates and truncations on the test remote, and the uploads they
// lead to: the debounce, the retries with their waits, the final failure,
// a write during an upload, the end-of-upload bookkeeping, and the pending
// uploads that survive a killed process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/AppDelegateServices.h"
#include "engine/EngineTestSupport.h"
#include "engine/uploads/PendingUploadStore.h"
#include "engine/cache/cacheObj.h"
#include "filemanager/VQFSyncServer.h"
#include "support/FileContents.h"
#include "support/RecordingSyncServer.h"
#include "foundation/Localizer.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/UserDefaults.h"
#include "platform/network/Reachability.h"
#include "support/FrozenClock.h"
#include "support/TempDir.h"
#include "support/TestChild.h"
#include "support/TestRemoteConnection.h"

extern char** environ;

namespace korimo::test {
namespace {

namespace fs = std::filesystem;

long write(baseConnection& c, const std::string& path, const std::string& bytes, off_t offset, Error* error = nullptr) {
  return c.writeFile(path, nullptr, bytes.data(), bytes.size(), offset, error);
}

double dueIn(baseConnection& c, const std::string& path) {
  auto it = c.waitingUploads.entries.find(path);
  if (it == c.waitingUploads.entries.end()) return -1;
  return secondsBetween(Clock::shared().now(), it->second);
}

nlohmann::json records() {
  return standardUserDefaults().objectForKey("TestRemoteConnection.uploads").value_or(nlohmann::json::object());
}

class WriteUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_shared<RecordingSyncServer>();
    VQFSyncServer::setSharedInstance(server_);
    c_ = TestRemoteConnection::make("/bucket");
  }
  void TearDown() override {
    platform::setReachabilityProbe(nullptr);
    if (c_) {
      c_->stopUploads.store(true);
      c_->uploadQueue->waitUntilAllOperationsAreFinished(std::chrono::seconds(20));
    }
    Clock::shared().setScale(1.0);
  }
  // Makes every pending path due and runs the pump until `done` holds.
  bool uploadUntil(const std::function<bool()>& done) {
    return eventually([&] {
      Clock::shared().advance(std::chrono::seconds(25));
      c_->pumpWaitingUploads();
      return done();
    });
  }
  bool remoteHolds(const std::string& path, const std::string& bytes) {
    auto now = c_->fileContents(path);
    return now && *now == bytes;
  }
  bool idle() { return c_->uploadQueue->operationCount() == 0 && c_->waitingUploads.count() == 0; }

  RecordingShell shell_;
  std::shared_ptr<RecordingSyncServer> server_;
  std::shared_ptr<TestRemoteConnection> c_;
};

TEST_F(WriteUpload, NewFileIsWrittenLocallyThenUploadedOnceQuiet) {
  Clock::shared().setScale(1e-9);  // nothing falls due by itself
  const std::string data(4096, 'a');
  ASSERT_EQ(write(*c_, "/a.txt", data, 0), 4096);
  auto entry = c_->cachedFile("/a.txt");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state(), cacheObjState::writeInProgress);
  EXPECT_TRUE(entry->isInUploadsFolder());
  EXPECT_EQ(test::fileContents(entry->localUrl()), data);
  const double due = dueIn(*c_, "/a.txt");
  EXPECT_GE(due, 4.9);
  EXPECT_LT(due, 5.9);
  // Stored once, when the path started waiting, with its connection's options.
  auto stored = records();
  ASSERT_TRUE(stored.contains(entry->localUrl()));
  EXPECT_EQ(stored[entry->localUrl()]["path"], "/a.txt");
  EXPECT_EQ(stored[entry->localUrl()]["options"], c_->options());
  EXPECT_FALSE(stored[entry->localUrl()].contains("epath"));

  // A write 3 s later moves the due time; still one record, nothing uploaded.
  Clock::shared().advance(std::chrono::seconds(3));
  c_->pumpWaitingUploads();
  ASSERT_EQ(write(*c_, "/a.txt", "bb", 4096), 2);
  EXPECT_GE(dueIn(*c_, "/a.txt"), 4.9);
  EXPECT_EQ(c_->callCount(RemoteCall::upload), 0u);

  // A write at an offset past the end of a new file leaves zeros before it.
  ASSERT_EQ(write(*c_, "/gap", "xy", 100), 2);
  EXPECT_EQ(test::fileContents(c_->cachedFile("/gap")->localUrl()), std::string(100, '\0') + "xy");

  Clock::shared().setScale(50);
  ASSERT_TRUE(uploadUntil([&] { return remoteHolds("/a.txt", data + "bb") && idle(); }));
  EXPECT_EQ(c_->callCount(RemoteCall::upload, "/a.txt"), 1u);
  EXPECT_EQ(entry->state(), cacheObjState::none);
  EXPECT_FALSE(records().contains(entry->localUrl()));
  auto a = c_->attributesOfItem(std::string("/a.txt"), nullptr);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size, data.size() + 2);
}

// With the queue full, due files stay due (no 5 s postponement): the first
// pass after a place frees starts them, the longest waiting first.
TEST_F(WriteUpload, BusyQueueKeepsFilesDueForTheNextPass) {
  Clock::shared().setScale(1e-9);  // nothing falls due, and no upload ends, by itself
  c_->setLatency(RemoteCall::upload, 1000);
  const std::vector<std::string> names = {"/f1", "/f2", "/f3", "/f4", "/f5", "/f6", "/f7"};
  for (const auto& name : names) {
    ASSERT_EQ(write(*c_, name, "bytes of " + name, 0), static_cast<long>(("bytes of " + name).size()));
    Clock::shared().advance(std::chrono::seconds(1));
  }
  Clock::shared().advance(std::chrono::seconds(6));
  c_->pumpWaitingUploads();
  EXPECT_EQ(c_->uploadQueue->operationCount(), 5u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const bool started = i < 5;  // the longest waiting
    EXPECT_EQ(c_->cachedFile(names[i])->state(),
              started ? cacheObjState::uploadInProgress : cacheObjState::writeInProgress);
    if (!started) {
      EXPECT_LE(dueIn(*c_, names[i]), 0.0) << "postponed";
    }
  }
  // The uploads end; the next pass starts the two others at once.
  c_->setLatency(RemoteCall::upload, 0);
  ASSERT_TRUE(eventually([&] {
    Clock::shared().advance(std::chrono::seconds(1000));
    return c_->uploadQueue->operationCount() == 0;
  }));
  c_->pumpWaitingUploads();
  EXPECT_EQ(c_->cachedFile("/f6")->state(), cacheObjState::uploadInProgress);
  EXPECT_EQ(c_->cachedFile("/f7")->state(), cacheObjState::uploadInProgress);
}

TEST_F(WriteUpload, QuietTimeIsFourTimesLongerForDotNamesAndEmptyFiles) {
  Clock::shared().setScale(1e-9);
  ASSERT_EQ(write(*c_, "/regular", "x", 0), 1);
  ASSERT_EQ(write(*c_, "/.hidden", "x", 0), 1);
  ASSERT_TRUE(c_->createFile(std::string("/empty"), std::nullopt, 0, nullptr));
  struct Row {
    const char* path;
    double low, high;
  };
  for (const Row& row : {Row{"/regular", 4.9, 5.9}, Row{"/.hidden", 19.9, 20.9}, Row{"/empty", 19.9, 20.9}}) {
    const double due = dueIn(*c_, row.path);
    EXPECT_GE(due, row.low) << row.path;
    EXPECT_LT(due, row.high) << row.path;
  }
  // A scheduled path with no cached file changes nothing.
  c_->scheduleUpload("/nothing");
  EXPECT_EQ(dueIn(*c_, "/nothing"), -1);
}

TEST_F(WriteUpload, WritingIntoAnExistingObjectKeepsTheRestOfItsContent) {
  Clock::shared().setScale(50);
  c_->addFile("/doc.txt", "hello world");
  c_->addFile("/mid.txt", "0123456789");
  ASSERT_EQ(write(*c_, "/doc.txt", "!!", 11), 2);   // append
  ASSERT_EQ(write(*c_, "/mid.txt", "ab", 4), 2);    // overwrite in the middle
  EXPECT_EQ(c_->callCount(RemoteCall::download, "/doc.txt"), 1u);
  ASSERT_TRUE(uploadUntil([&] {
    return remoteHolds("/doc.txt", "hello world!!") && remoteHolds("/mid.txt", "0123ab6789") && idle();
  }));
}

TEST_F(WriteUpload, ContentThatCannotBeBroughtInFailsTheWrite) {
  Clock::shared().setScale(50);
  c_->addFile("/doc.txt", "precious");
  c_->setFailure(RemoteCall::download, posixError(ECONNRESET));
  Error error;
  EXPECT_EQ(write(*c_, "/doc.txt", "x", 8, &error), -1);
  EXPECT_EQ(error.code, EIO);
  EXPECT_FALSE(c_->cachedFile("/doc.txt"));
  EXPECT_EQ(c_->waitingUploads.count(), 0u);

  // A listing that fails other than "not found": nothing is created over it.
  c_->clearFailures();
  auto other = TestRemoteConnection::make("/other");
  other->addFile("/kept", "data");
  other->setFailure(RemoteCall::contentsOfDirectory, posixError(ETIMEDOUT));
  Status created = other->createFile(std::string("/kept"), std::nullopt, 0, nullptr);
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().code, EEXIST);
  EXPECT_FALSE(other->cachedFile("/kept"));
  EXPECT_EQ(write(*other, "/kept", "x", 0, &error), -1);
  EXPECT_FALSE(other->cachedFile("/kept"));
  other->clearFailures();
  EXPECT_TRUE(*other->fileContents("/kept") == "data");
}

TEST_F(WriteUpload, CreateRefusals) {
  c_->addFile("/listed", "x");
  ASSERT_TRUE(c_->createFile(std::string("/new"), std::nullopt, 0, nullptr));
  auto first = c_->cachedFile("/new");
  ASSERT_EQ(write(*c_, "/new", "data", 0), 4);
  struct Row {
    const char* path;
    int error;
  };
  for (const Row& row : {Row{"/listed", EEXIST}, Row{"/new", EEXIST}, Row{"/x/a.txt", ENOENT}}) {
    Status s = c_->createFile(std::string(row.path), std::nullopt, 0, nullptr);
    ASSERT_FALSE(s) << row.path;
    EXPECT_EQ(s.error().code, row.error) << row.path;
  }
  EXPECT_EQ(c_->cachedFile("/new"), first);
  EXPECT_EQ(test::fileContents(first->localUrl()), "data");
  EXPECT_FALSE(c_->cachedFile("/x/a.txt"));
  Status link = c_->createSymbolicLink(std::string("/l"), std::string("/new"));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code, ENOTSUP);
  auto dest = c_->destinationOfSymbolicLink(std::string("/l"));
  ASSERT_FALSE(dest);
  EXPECT_EQ(dest.error().code, ENOTSUP);
}

TEST_F(WriteUpload, TruncationsWithAndWithoutACachedCopy) {
  Clock::shared().setScale(50);
  struct Row {
    const char* path;
    std::string before;
    std::uint64_t size;
    std::string after;
  };
  const std::vector<Row> rows{
      {"/empty-it", "some content", 0, ""},
      {"/keep3", "abcdef", 3, "abc"},
      {"/grow", "ab", 5, std::string("ab\0\0\0", 5)},
  };
  for (const auto& row : rows) c_->addFile(row.path, row.before);
  for (const auto& row : rows) {
    FileAttributeDict size;
    size.size = row.size;
    ASSERT_TRUE(c_->setAttributes(size, std::string(row.path), nullptr)) << row.path;
  }
  // A cached file in the write cycle, shortened.
  ASSERT_EQ(write(*c_, "/local", "0123456789", 0), 10);
  FileAttributeDict four;
  four.size = 4;
  ASSERT_TRUE(c_->setAttributes(four, std::string("/local"), nullptr));
  ASSERT_TRUE(uploadUntil([&] {
    for (const auto& row : rows) {
      if (!remoteHolds(row.path, row.after)) return false;
    }
    return remoteHolds("/local", "0123") && idle();
  }));

  // The same size changes nothing; a missing path is an error; a date alone
  // and a mode upload nothing; on a volume shared with other users, a mode
  // that would take their rights away is refused before anything changes.
  c_->clearCallLog();
  FileAttributeDict same;
  same.size = 3;
  ASSERT_TRUE(c_->setAttributes(same, std::string("/keep3"), nullptr));
  FileAttributeDict perms;
  perms.posixPermissions = 0600;
  perms.modificationDate = Clock::shared().now();
  ASSERT_TRUE(c_->setAttributes(perms, std::string("/keep3"), nullptr));
  FileAttributeDict other;
  other.posixPermissions = 0600;
  other.size = 1;
  standardUserDefaults().setBool(true, rawValue(MountPreferencesKeys::AllowOthers));
  Status refused = c_->setAttributes(other, std::string("/keep3"), nullptr);
  standardUserDefaults().setBool(false, rawValue(MountPreferencesKeys::AllowOthers));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EPERM);
  EXPECT_EQ(c_->waitingUploads.count(), 0u);
  Status missing = c_->setAttributes(four, std::string("/missing"), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_FALSE(c_->exists("/missing"));
  EXPECT_EQ(c_->callCount(RemoteCall::upload), 0u);
}

TEST_F(WriteUpload, FailedUploadsAreRetriedAfterGrowingPauses) {
  Clock::shared().setScale(20);
  c_->setFailure(RemoteCall::upload, posixError(ECONNRESET), 2);
  ASSERT_EQ(write(*c_, "/r.bin", "retry me", 0), 8);
  Clock::shared().setScale(2000);
  auto entry = c_->cachedFile("/r.bin");
  const Time start = Clock::shared().now();
  ASSERT_TRUE(uploadUntil([&] { return remoteHolds("/r.bin", "retry me") && idle(); }));
  EXPECT_EQ(c_->callCount(RemoteCall::upload, "/r.bin"), 3u);
  EXPECT_EQ(entry->state(), cacheObjState::none);
  // The pauses (10 s and 20 s) passed on the process clock.
  EXPECT_GE(secondsBetween(start, Clock::shared().now()), 30.0);
}

TEST_F(WriteUpload, FinalFailureMarksTheFileAndTellsTheUserOnce) {
  Clock::shared().setScale(20);
  c_->setFailure(RemoteCall::upload, posixError(ECONNRESET));
  // The first three failures happen while the network is down: not counted.
  std::atomic<int> probes{0};
  platform::setReachabilityProbe([&](const std::string&) {
    return ++probes <= 3 ? platform::Reachability::unreachable : platform::Reachability::reachable;
  });
  ASSERT_EQ(write(*c_, "/f.bin", "never", 0), 5);
  auto entry = c_->cachedFile("/f.bin");
  Clock::shared().setScale(4000);  // after the write: its listing has a deadline
  ASSERT_TRUE(uploadUntil([&] { return entry->state() == cacheObjState::uploadError; }));
  ASSERT_TRUE(eventually([&] { return c_->uploadQueue->operationCount() == 0; }));
  EXPECT_EQ(c_->callCount(RemoteCall::upload, "/f.bin"), 9u);  // 3 uncounted + 6 counted
  EXPECT_EQ(entry->uploadRetryCnt(), 5);
  {
    const std::string title = Localizer::localizedStringForKey("upload-failed-notif");
    std::lock_guard hold(shell_.shell->mu);
    ASSERT_EQ(shell_.shell->notifications.size(), 1u);
    EXPECT_EQ(shell_.shell->notifications[0].first, title);
  }
  // The data and its record stay for a later attempt.
  EXPECT_EQ(test::fileContents(entry->localUrl()), "never");
  EXPECT_TRUE(records().contains(entry->localUrl()));

  // A new write takes it back into the write cycle.
  c_->clearFailures();
  Clock::shared().setScale(20);
  ASSERT_EQ(write(*c_, "/f.bin", "!", 5), 1);
  EXPECT_EQ(entry->state(), cacheObjState::writeInProgress);
  ASSERT_TRUE(uploadUntil([&] { return remoteHolds("/f.bin", "never!") && idle(); }));
}

// A refusal for good ends the retries at once, even while the network looks
// down (the service answered): one attempt, one notice with the file's name
// and the service's reason, the data and the record kept.
TEST_F(WriteUpload, RefusalForGoodIsNotTriedAgain) {
  Clock::shared().setScale(20);
  const Error refusal{"Access Denied",
                      -1,
                      {{"NSLocalizedDescription", "Access Denied"}, {"HTTPStatus", "403"}, {"Code", "AccessDenied"}}};
  c_->setFailure(RemoteCall::upload, refusal);
  platform::setReachabilityProbe([](const std::string&) { return platform::Reachability::unreachable; });
  ASSERT_EQ(write(*c_, "/no.bin", "refused", 0), 7);
  auto entry = c_->cachedFile("/no.bin");
  Clock::shared().setScale(4000);
  ASSERT_TRUE(uploadUntil([&] { return entry->state() == cacheObjState::uploadError; }));
  ASSERT_TRUE(eventually([&] { return c_->uploadQueue->operationCount() == 0; }));
  Clock::shared().advance(std::chrono::minutes(10));
  c_->pumpWaitingUploads();
  EXPECT_EQ(c_->callCount(RemoteCall::upload, "/no.bin"), 1u);
  EXPECT_TRUE(entry->uploadRefused());
  {
    std::lock_guard hold(shell_.shell->mu);
    ASSERT_EQ(shell_.shell->notifications.size(), 1u);
    EXPECT_NE(shell_.shell->notifications[0].second.find("no.bin"), std::string::npos);
    EXPECT_NE(shell_.shell->notifications[0].second.find("Access Denied"), std::string::npos);
  }
  EXPECT_EQ(test::fileContents(entry->localUrl()), "refused");
  EXPECT_TRUE(records().contains(entry->localUrl()));
  // A new write is a new try.
  c_->clearFailures();
  Clock::shared().setScale(20);
  ASSERT_EQ(write(*c_, "/no.bin", "!", 7), 1);
  EXPECT_FALSE(entry->uploadRefused());
  ASSERT_TRUE(uploadUntil([&] { return remoteHolds("/no.bin", "refused!") && idle(); }));
}

TEST_F(WriteUpload, WriteDuringAnUploadUploadsTheNewerDataLater) {
  Clock::shared().setScale(20);
  c_->setLatency(RemoteCall::upload, 4.0);  // 0.2 s real
  ASSERT_EQ(write(*c_, "/w.txt", "first", 0), 5);
  auto entry = c_->cachedFile("/w.txt");
  Clock::shared().advance(std::chrono::seconds(10));
  c_->pumpWaitingUploads();
  ASSERT_EQ(entry->state(), cacheObjState::uploadInProgress);
  // Waits for the running upload to end, then writes.
  ASSERT_EQ(write(*c_, "/w.txt", "second", 0), 6);
  EXPECT_EQ(entry->state(), cacheObjState::writeInProgress);
  EXPECT_GE(dueIn(*c_, "/w.txt"), 0);
  c_->setLatency(RemoteCall::upload, 0);
  ASSERT_TRUE(uploadUntil([&] { return remoteHolds("/w.txt", "second") && idle(); }));
  // The superseded upload's object was not deleted in between.
  EXPECT_EQ(c_->callCount(RemoteCall::removeItem), 0u);
}

TEST_F(WriteUpload, PumpNeverStartsAnUploadBetweenAClaimAndItsBytes) {
  Clock::shared().setScale(1e-9);
  ASSERT_EQ(write(*c_, "/h.txt", "old", 0), 3);
  // A second writer has claimed the file but not yet written: the due time
  // of the first write passes meanwhile.
  auto claimed = c_->claimForWrite("/h.txt");
  ASSERT_TRUE(claimed);
  Clock::shared().advance(std::chrono::seconds(30));
  c_->pumpWaitingUploads();
  EXPECT_EQ(claimed.value()->state(), cacheObjState::writeInProgress);
  EXPECT_EQ(c_->callCount(RemoteCall::upload), 0u);
  // Nested holds: the pump waits for the last one.
  ASSERT_EQ(write(*c_, "/h.txt", "new", 0), 3);
  Clock::shared().advance(std::chrono::seconds(30));
  c_->pumpWaitingUploads();
  EXPECT_EQ(c_->callCount(RemoteCall::upload), 0u);
  claimed.value()->endWrite();
  Clock::shared().setScale(50);
  ASSERT_TRUE(uploadUntil([&] { return remoteHolds("/h.txt", "new") && idle(); }));
}

TEST_F(WriteUpload, EndOfUploadActsOnItsOwnEntryOnly) {
  Clock::shared().setScale(20);
  c_->setLatency(RemoteCall::upload, 4.0);
  ASSERT_EQ(write(*c_, "/e.txt", "old", 0), 3);
  auto old = c_->cachedFile("/e.txt");
  Clock::shared().advance(std::chrono::seconds(10));
  c_->pumpWaitingUploads();
  ASSERT_EQ(old->state(), cacheObjState::uploadInProgress);
  // Removed while its data is on the way (as the remove request does), then
  // written anew.
  ASSERT_TRUE(eventually([&] { return c_->callCount(RemoteCall::upload, "/e.txt") == 1; }));
  synchronizedOn(c_->cachedFiles, [&] {
    synchronizedOn(c_->stopTransferLock, [&] { old->setStopTransfer(true); });
    c_->cachedFiles.entries.erase("/e.txt");
  });
  c_->removeObject("/e.txt");
  ASSERT_EQ(write(*c_, "/e.txt", "new", 0), 3);
  auto fresh = c_->cachedFile("/e.txt");
  ASSERT_NE(fresh, old);
  const Time dueAt = c_->waitingUploads.get("/e.txt");
  // The old upload ends as cancelled; the new entry keeps its place and its
  // due time.
  ASSERT_TRUE(eventually([&] { return old->state() == cacheObjState::none; }));
  ASSERT_TRUE(eventually([&] { return c_->uploadQueue->operationCount() == 0; }));
  EXPECT_EQ(c_->cachedFile("/e.txt"), fresh);
  EXPECT_EQ(fresh->state(), cacheObjState::writeInProgress);
  EXPECT_EQ(c_->waitingUploads.get("/e.txt"), dueAt);
  // A new entry took the name, so the object stays for it to replace.
  EXPECT_EQ(c_->callCount(RemoteCall::removeItem, "/e.txt"), 0u);
  EXPECT_FALSE(c_->exists("/e.txt"));
  c_->setLatency(RemoteCall::upload, 0);
  ASSERT_TRUE(uploadUntil([&] { return remoteHolds("/e.txt", "new") && idle(); }));
}

TEST_F(WriteUpload, UploadThatLandsAfterItsFileWasRemovedIsDeletedAgain) {
  Clock::shared().setScale(20);
  c_->setLatency(RemoteCall::upload, 4.0);
  // An empty file: no progress report can stop it once its latency is over.
  ASSERT_TRUE(c_->createFile(std::string("/gone.txt"), std::nullopt, 0, nullptr));
  auto entry = c_->cachedFile("/gone.txt");
  Clock::shared().advance(std::chrono::seconds(25));
  c_->pumpWaitingUploads();
  ASSERT_TRUE(eventually([&] { return c_->callCount(RemoteCall::upload, "/gone.txt") == 1; }));
  synchronizedOn(c_->cachedFiles, [&] {
    synchronizedOn(c_->stopTransferLock, [&] { entry->setStopTransfer(true); });
    c_->cachedFiles.entries.erase("/gone.txt");
  });
  ASSERT_TRUE(eventually([&] { return c_->callCount(RemoteCall::removeItem, "/gone.txt") == 1; }));
  // The call is logged before the store changes.
  EXPECT_TRUE(eventually([&] { return !c_->exists("/gone.txt"); }));
  ASSERT_TRUE(eventually([&] { return entry->state() == cacheObjState::none; }));
  // The record goes in the clean-up that follows the end of the upload.
  EXPECT_TRUE(eventually([&] { return !records().contains(entry->localUrl()); }));
}

TEST_F(WriteUpload, RemovingTheConnectionKeepsUnsentChangesUnlessConfirmed) {
  Clock::shared().setScale(1e-9);
  ASSERT_EQ(write(*c_, "/keep.txt", "unsent", 0), 6);
  const std::string file = c_->cachedFile("/keep.txt")->localUrl();
  auto dropped = c_->dropPendingUploads();
  EXPECT_EQ(dropped, std::vector<std::string>{"/keep.txt"});
  EXPECT_FALSE(c_->cachedFile("/keep.txt"));
  EXPECT_EQ(test::fileContents(file), "unsent");
  EXPECT_TRUE(records().contains(file));

  ASSERT_EQ(write(*c_, "/go.txt", "discard", 0), 7);
  const std::string gone = c_->cachedFile("/go.txt")->localUrl();
  c_->dropPendingUploads(true);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(records().contains(gone));
}

TEST_F(WriteUpload, RestoreAcceptsOnlyUploadFilesInTheUploadsFolder) {
  TempDir elsewhere;
  const std::string outside = (fs::path(elsewhere.path()) / "victim").string();
  std::ofstream(outside) << "not mine";
  const std::string uploads = appDelegate().uploadsFolderPath();
  fs::create_directories(uploads);
  const std::string badName = (fs::path(uploads) / "notes.txt").string();
  std::ofstream(badName) << "x";
  for (const std::string& path : {outside, badName, uploads + "/../" + fs::path(badName).filename().string()}) {
    Status s = cacheObj::restoreUpload(c_, path, "/r", std::nullopt);
    EXPECT_FALSE(s) << path;
  }
  EXPECT_FALSE(c_->cachedFile("/r"));
  EXPECT_TRUE(fs::exists(outside));
}

// A path written again before its stored upload was restored keeps the
// newer content; the stored copy is dropped rather than uploaded over it
// now or at the next start. Restoring the same record twice changes nothing.
TEST_F(WriteUpload, RestoreNeverReplacesANewerWriteOfThisRun) {
  Clock::shared().setScale(1e-9);
  auto previous = TestRemoteConnection::make("/bucket");  // what the last run left
  ASSERT_EQ(write(*previous, "/p.txt", "old", 0), 3);
  const std::string stored = previous->cachedFile("/p.txt")->localUrl();
  previous->stopUploads.store(true);

  ASSERT_EQ(write(*c_, "/p.txt", "newer", 0), 5);
  auto newer = c_->cachedFile("/p.txt");
  Status restored = cacheObj::restoreUpload(c_, stored, "/p.txt", std::nullopt);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), posixError(EEXIST));
  EXPECT_EQ(c_->cachedFile("/p.txt"), newer);
  EXPECT_EQ(test::fileContents(newer->localUrl()), "newer");
  EXPECT_FALSE(records().contains(stored));
  EXPECT_TRUE(records().contains(newer->localUrl()));

  EXPECT_TRUE(cacheObj::restoreUpload(c_, newer->localUrl(), "/p.txt", std::nullopt));
  EXPECT_EQ(c_->cachedFile("/p.txt"), newer);
}

// ---- a process killed with uploads pending --------------------------------

const std::vector<std::pair<std::string, std::string>>& killedWrites() {
  static const std::vector<std::pair<std::string, std::string>> writes{
      {"/one.txt", "first file\n"},
      {"/dir.bin", std::string(300000, 'z') + "end"},
      {"/.dot", "dotted"},
  };
  return writes;
}

// The name a file has when the child dies: the first is renamed right
// before the kill, which the settings' copy of the records may not hold yet.
std::string finalName(const std::string& path) { return path == "/one.txt" ? "/renamed.txt" : path; }

// Runs only in the child that the next test starts (and kills): writes the
// files, renames one, and dies before any upload.
const bool killedWriterRegistered = registerTestChild("killed-writer", [] {
  const char* config = std::getenv("KORIMO_PARENT_CONFIG");
  const char* data = std::getenv("KORIMO_PARENT_DATA");
  if (!config || !data) return 2;
  setenv("XDG_CONFIG_HOME", config, 1);
  setenv("XDG_DATA_HOME", data, 1);
  auto c = TestRemoteConnection::make("/bucket");
  c->addFolder("/dir");
  for (const auto& [path, bytes] : killedWrites()) {
    // Written in two parts, as programs do.
    const std::size_t half = bytes.size() / 2;
    if (write(*c, path, bytes.substr(0, half), 0) != static_cast<long>(half)) return 3;
    if (write(*c, path, bytes.substr(half), static_cast<off_t>(half)) !=
        static_cast<long>(bytes.size() - half)) {
      return 3;
    }
  }
  if (!c->moveItem("/one.txt", finalName("/one.txt"))) return 5;
  ::raise(SIGKILL);
  return 4;
});

TEST(PendingUploads, SurviveAKill) {
  RecordingShell shell;
  const std::string config = std::getenv("XDG_CONFIG_HOME");
  const std::string data = std::getenv("XDG_DATA_HOME");
  const std::string configEnv = "KORIMO_PARENT_CONFIG=" + config;
  const std::string dataEnv = "KORIMO_PARENT_DATA=" + data;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(configEnv.c_str()));
  env.push_back(const_cast<char*>(dataEnv.c_str()));
  env.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  env.insert(env.end() - 1, const_cast<char*>("KORIMO_TEST_CHILD=killed-writer"));
  std::vector<std::string> args{self};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), env.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

  // The settings store is read again from disk by a fresh object; the
  // records the kill kept from its save come back from the files beside the
  // uploads, as at a start.
  (void)replaceStandardUserDefaultsForTesting(nullptr);
  (void)rebuildPendingUploadRecords(appDelegate().uploadsFolderPath());
  auto loaded = cacheObj::loadPendingUploads("TestRemoteConnection");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), killedWrites().size());

  Clock::shared().setScale(50);
  auto c = TestRemoteConnection::make("/bucket");
  c->addFolder("/dir");
  EXPECT_EQ(restorePendingUploads(c), killedWrites().size());
  ASSERT_TRUE(eventually([&] {
    Clock::shared().advance(std::chrono::seconds(25));
    c->pumpWaitingUploads();
    for (const auto& [path, bytes] : killedWrites()) {
      auto now = c->fileContents(finalName(path));
      if (!now || *now != bytes) return false;
    }
    return c->uploadQueue->operationCount() == 0;
  }));
  EXPECT_FALSE(c->fileContents("/one.txt")) << "the renamed file went to its old name";
  ASSERT_TRUE(eventually([&] { return cacheObj::loadPendingUploads("TestRemoteConnection")->empty(); }));
  c->stopUploads.store(true);
  Clock::shared().setScale(1.0);
}

}  // namespace
}  // namespace korimo::test

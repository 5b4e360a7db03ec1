// Reads through the download cache on a test remote: complete copies,
// downloads still running, the end of the object, failures, the stop flag
// and downloads waiting their turn in the queue; then the hourly sweep of
// idle copies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/AppDelegateServices.h"
#include "engine/cache/cacheObj.h"
#include "foundation/Constants.h"
#include "foundation/StderrCapture.h"
#include "support/FrozenClock.h"
#include "support/TestRemoteConnection.h"

namespace korimo {
namespace {

namespace fs = std::filesystem;
using test::RemoteCall;
using test::TestRemoteConnection;
using test::eventually;

struct ReadAnswer {
  long count = 0;
  Error error;
  std::string bytes;
};

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

void appendTo(const std::string& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
}

class ReadThroughCacheTest : public ::testing::Test {
 protected:
  // 15 s of waiting take 0.3 s.
  void SetUp() override { Clock::shared().setScale(50.0); }
  void TearDown() override {
    connection->stopDownloads.store(true);
    connection->downloadQueue->waitUntilAllOperationsAreFinished(std::chrono::seconds(10));
    Clock::shared().setScale(1.0);
  }

  ReadAnswer read(const std::string& path, off_t offset, std::size_t size) {
    ReadAnswer answer;
    std::string buffer(size, 'X');
    answer.count = connection->readFile(path, nullptr, buffer.data(), size, offset, &answer.error);
    if (answer.count > 0) answer.bytes = buffer.substr(0, static_cast<std::size_t>(answer.count));
    return answer;
  }

  // An entry whose download is running: `bytes` have arrived so far.
  std::shared_ptr<cacheObj> plantDownload(const std::string& path, const std::string& bytes,
                                          std::optional<std::int64_t> realSize) {
    auto entry = cacheObj::make(connection, false);
    std::ofstream(entry->localUrl(), std::ios::binary) << bytes;
    entry->setRealFileSize(realSize);
    entry->setUnencryptedPath(path);
    connection->cachedFiles.set(path, entry);
    return entry;
  }

  std::shared_ptr<TestRemoteConnection> connection = TestRemoteConnection::make();
};

TEST_F(ReadThroughCacheTest, CompleteCopyServesEveryRangeUpToTheEnd) {
  const std::string content = pattern(10000);
  connection->addFile("/a.bin", content);
  struct Row {
    off_t offset;
    std::size_t size;
    long expected;  // bytes answered
  };
  const Row rows[] = {
      {0, 4096, 4096},     {4096, 4096, 4096}, {8192, 4096, 1808},  // crossing the end: up to it
      {10000, 4096, 0},    {20000, 10, 0},     {9999, 1, 1},
      {0, 0, 0},           {0, 20000, 10000},
  };
  for (const Row& row : rows) {
    ReadAnswer a = read("/a.bin", row.offset, row.size);
    ASSERT_EQ(a.count, row.expected) << row.offset << "+" << row.size << " " << a.error;
    EXPECT_EQ(a.bytes, content.substr(std::min<std::size_t>(row.offset, content.size()),
                                      static_cast<std::size_t>(row.expected)));
  }
  // One download served all of them; the copy stays idle with its size.
  EXPECT_EQ(connection->callCount(RemoteCall::download), 1u);
  auto entry = connection->cachedFile("/a.bin");
  ASSERT_TRUE(entry);
  // The read may answer before the job has done its bookkeeping.
  EXPECT_TRUE(eventually([&] { return entry->state() == cacheObjState::none; }));
  EXPECT_EQ(entry->realFileSize(), 10000);
  EXPECT_TRUE(fs::exists(entry->localUrl()));
}

TEST_F(ReadThroughCacheTest, EmptyAndUnknownFiles) {
  connection->addFile("/empty", "");
  ReadAnswer a = read("/empty", 0, 4096);
  EXPECT_EQ(a.count, 0) << a.error;
  // A path the remote does not know: the download fails, nothing is kept.
  ReadAnswer b = read("/missing", 0, 16);
  EXPECT_EQ(b.count, -1);
  EXPECT_EQ(b.error.code, EIO);
  EXPECT_TRUE(eventually([&] { return !connection->cachedFile("/missing"); }));
}

TEST_F(ReadThroughCacheTest, SlowDownloadIsWaitedForAndSharedByConcurrentReads) {
  const std::string content = pattern(50000);
  connection->addFile("/slow.bin", content);
  connection->setLatency(RemoteCall::download, 3.0);  // 60 ms of real time
  auto first = std::async(std::launch::async, [&] { return read("/slow.bin", 0, 4096); });
  auto second = std::async(std::launch::async, [&] { return read("/slow.bin", 40000, 20000); });
  ReadAnswer a = first.get();
  ReadAnswer b = second.get();
  ASSERT_EQ(a.count, 4096) << a.error;
  EXPECT_EQ(a.bytes, content.substr(0, 4096));
  ASSERT_EQ(b.count, 10000) << b.error;
  EXPECT_EQ(b.bytes, content.substr(40000));
  EXPECT_EQ(connection->callCount(RemoteCall::download), 1u);
}

TEST_F(ReadThroughCacheTest, ReadOfARunningDownloadReturnsOnceItsRangeArrived) {
  // Far from the object's end, which no read reaches before the copy was
  // checked whole.
  const std::string content = pattern(8192);
  auto entry = plantDownload("/part.bin", content.substr(0, 4096), 2 << 20);
  // The range present answers at once.
  ReadAnswer head = read("/part.bin", 0, 4096);
  ASSERT_EQ(head.count, 4096);
  EXPECT_EQ(head.bytes, content.substr(0, 4096));
  // The rest waits until it has arrived.
  auto tail = std::async(std::launch::async, [&] { return read("/part.bin", 4096, 4096); });
  EXPECT_EQ(tail.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  appendTo(entry->localUrl(), content.substr(4096));
  ReadAnswer t = tail.get();
  ASSERT_EQ(t.count, 4096) << t.error;
  EXPECT_EQ(t.bytes, content.substr(4096));
  EXPECT_EQ(connection->callCount(RemoteCall::download), 0u);
}

// A read that reaches the object's end waits for the download to end with
// its copy checked and kept, not only for the bytes: then it answers
// exactly up to the end.
TEST_F(ReadThroughCacheTest, ReadCrossingTheEndOfARunningDownloadAnswersExactlyUpToIt) {
  const std::string content = pattern(150);
  auto entry = plantDownload("/short.bin", content.substr(0, 100), 150);
  auto reading = std::async(std::launch::async, [&] { return read("/short.bin", 50, 4096); });
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  appendTo(entry->localUrl(), content.substr(100));
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "answered before the download ended";
  entry->setState(cacheObjState::none);
  ReadAnswer a = reading.get();
  ASSERT_EQ(a.count, 100) << a.error;
  EXPECT_EQ(a.bytes, content.substr(50));
}

// A short count is end of file to a program: when the download has not
// brought the bytes the object holds for the range by the deadline, the
// read fails instead of answering what happens to be there.
TEST_F(ReadThroughCacheTest, MissingBytesAfterTheWaitAreAnErrorNotEndOfFile) {
  struct Row {
    const char* name;
    std::optional<std::int64_t> realSize;
    off_t offset;
    std::size_t size;
  };
  const Row rows[] = {
      {"/known-inside", 8192, 0, 8192},     // range inside the object
      {"/known-crossing", 6000, 0, 8192},   // range crossing the object's end
      {"/unknown-size", std::nullopt, 0, 8192},
  };
  for (const Row& row : rows) {
    plantDownload(row.name, pattern(4096), row.realSize);
    const auto start = std::chrono::steady_clock::now();
    ReadAnswer a = read(row.name, row.offset, row.size);
    EXPECT_EQ(a.count, -1) << row.name;
    EXPECT_EQ(a.error.code, EIO) << row.name;
    // transferWaitTimeout of 15 s at the test's clock speed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250)) << row.name;
  }
}

TEST_F(ReadThroughCacheTest, FinishedDownloadOfUnknownSizeAnswersTheShortTailAsEndOfFile) {
  const std::string content = pattern(100);
  auto entry = plantDownload("/nosize.bin", content, std::nullopt);
  synchronizedOn(connection->cachedFiles,
                 [&] { connection->finishDownloadEntry(entry, std::nullopt, true, "/nosize.bin"); });
  EXPECT_EQ(entry->realFileSize(), 100);
  ReadAnswer a = read("/nosize.bin", 0, 4096);
  ASSERT_EQ(a.count, 100) << a.error;
  EXPECT_EQ(a.bytes, content);
}

TEST_F(ReadThroughCacheTest, FailedDownloadLeavesNothingAndTheNextReadTriesAgain) {
  connection->addFile("/f.bin", pattern(5000));
  connection->setFailure(RemoteCall::download, posixError(ECONNRESET), 1);
  ReadAnswer a = read("/f.bin", 0, 4096);
  EXPECT_EQ(a.count, -1);
  EXPECT_EQ(a.error.code, EIO);
  EXPECT_TRUE(eventually([&] { return !connection->cachedFile("/f.bin"); }));
  // No partial file stays in the cache folder.
  EXPECT_TRUE(eventually([&] { return fs::is_empty(appDelegate().cacheFolderPath()); }));

  ReadAnswer b = read("/f.bin", 1000, 4096);
  ASSERT_EQ(b.count, 4000) << b.error;
  EXPECT_EQ(b.bytes, pattern(5000).substr(1000));
  EXPECT_EQ(connection->callCount(RemoteCall::download), 2u);
}

TEST_F(ReadThroughCacheTest, IdleEntryWhoseFileWentIsDownloadedAgain) {
  connection->addFile("/g.txt", "gone and back");
  ASSERT_EQ(read("/g.txt", 0, 100).count, 13);
  auto entry = connection->cachedFile("/g.txt");
  ASSERT_TRUE(entry);
  ASSERT_TRUE(eventually([&] { return entry->state() == cacheObjState::none; }));
  fs::remove(entry->localUrl());
  ReadAnswer a = read("/g.txt", 0, 100);
  ASSERT_EQ(a.count, 13) << a.error;
  EXPECT_EQ(a.bytes, "gone and back");
  EXPECT_EQ(connection->callCount(RemoteCall::download), 2u);
  EXPECT_NE(connection->cachedFile("/g.txt"), entry);
}

TEST_F(ReadThroughCacheTest, StoppingDownloadsFailsWaitingReadsAndRunningDownloads) {
  auto entry = plantDownload("/stop.bin", pattern(10), 8192);
  auto waiting = std::async(std::launch::async, [&] { return read("/stop.bin", 0, 4096); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(60)), std::future_status::timeout);
  const auto start = std::chrono::steady_clock::now();
  connection->stopDownloads.store(true);
  ReadAnswer a = waiting.get();
  EXPECT_EQ(a.count, -1);
  EXPECT_EQ(a.error.code, EIO);
  // Well before the read's own deadline (generous: the machine may be busy).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // A download that runs while downloads are stopped ends at its first
  // progress report and leaves no copy behind. A read whose range landed
  // before that report may still be served, but only with the true bytes.
  connection->addFile("/big.bin", pattern(100000));
  ReadAnswer b = read("/big.bin", 0, 4096);
  if (b.count != -1) {
    EXPECT_EQ(b.count, 4096);
    EXPECT_EQ(b.bytes, pattern(100000).substr(0, 4096));
  }
  EXPECT_TRUE(eventually([&] { return !connection->cachedFile("/big.bin"); }));
}

TEST_F(ReadThroughCacheTest, FileWithLocalChangesIsReadFromItsUploadFileWithoutDownload) {
  connection->addFile("/w.txt", "remote content");
  for (cacheObjState state :
       {cacheObjState::writeInProgress, cacheObjState::uploadInProgress, cacheObjState::uploadError}) {
    auto entry = cacheObj::make(connection, true);
    std::ofstream(entry->localUrl(), std::ios::binary) << "local";
    entry->setState(state);
    entry->setUnencryptedPath("/w.txt");
    connection->cachedFiles.set("/w.txt", entry);
    ReadAnswer a = read("/w.txt", 0, 100);
    ASSERT_EQ(a.count, 5) << a.error;
    EXPECT_EQ(a.bytes, "local");
    connection->cachedFiles.remove("/w.txt");
    fs::remove(entry->localUrl());
  }
  EXPECT_EQ(connection->callCount(RemoteCall::download), 0u);
}

// Reads of more files than download at once: the downloads beyond the
// running ones wait their turn in the queue, and so do their reads, for
// longer than the stall time-out while the downloads ahead move.
TEST_F(ReadThroughCacheTest, ReadsBeyondTheRunningDownloadsWaitTheirTurn) {
  EXPECT_EQ(connection->downloadQueue->maxConcurrentOperationCount(),
            static_cast<std::size_t>(maxConcurrentTransfers));
  // 6 s before each download's first byte: the last of twenty starts after
  // 18 s and answers after 24 s, both beyond the 15 s a stalled one gets.
  connection->setLatency(RemoteCall::download, 6.0);
  const int files = 20;
  for (int i = 0; i < files; ++i) connection->addFile("/q" + std::to_string(i), pattern(1000 + i));
  test::StderrCapture log;
  std::vector<std::future<ReadAnswer>> reads;
  for (int i = 0; i < files; ++i) {
    reads.push_back(std::async(std::launch::async, [this, i] { return read("/q" + std::to_string(i), 0, 4096); }));
  }
  for (int i = 0; i < files; ++i) {
    ReadAnswer a = reads[static_cast<std::size_t>(i)].get();
    ASSERT_EQ(a.count, 1000 + i) << i << " " << a.error;
    EXPECT_EQ(a.bytes, pattern(1000 + i)) << i;
  }
  EXPECT_EQ(connection->callCount(RemoteCall::download), static_cast<std::size_t>(files));
  EXPECT_NE(log.finish().find("Too many downloads in queue."), std::string::npos);
  // The copies serve later reads without another download.
  ReadAnswer again = read("/q3", 0, 4096);
  ASSERT_EQ(again.count, 1003) << again.error;
  EXPECT_EQ(connection->callCount(RemoteCall::download), static_cast<std::size_t>(files));
}

// A read whose download waits in the queue still has a deadline: it fails
// once no download of the connection has moved for the stall time-out.
TEST_F(ReadThroughCacheTest, AQueuedReadFailsWhenNoDownloadMovesForTheStallTime) {
  // The running downloads bring nothing for 40 s.
  connection->setLatency(RemoteCall::download, 40.0);
  for (int i = 0; i <= maxConcurrentTransfers; ++i) connection->addFile("/s" + std::to_string(i), "stalled");
  for (int i = 0; i < maxConcurrentTransfers; ++i) {
    ASSERT_TRUE(connection->startDownload("/s" + std::to_string(i), "/s" + std::to_string(i))) << i;
  }
  ReadAnswer queued = read("/s" + std::to_string(maxConcurrentTransfers), 0, 100);
  EXPECT_EQ(queued.count, -1);
  EXPECT_EQ(queued.error.code, EIO);
  // It gave up before its download could have run.
  EXPECT_LT(connection->callCount(RemoteCall::download), static_cast<std::size_t>(maxConcurrentTransfers + 1));
}

TEST_F(ReadThroughCacheTest, RenameKeepsAnIdleCopyAndDropsADownloadingOne) {
  connection->addFile("/r.txt", "renamed");
  ASSERT_EQ(read("/r.txt", 0, 100).count, 7);
  auto idle = connection->cachedFile("/r.txt");
  ASSERT_TRUE(idle);
  ASSERT_TRUE(eventually([&] { return idle->state() == cacheObjState::none; }));
  connection->renameCachedFile("/r.txt", "/s.txt");
  EXPECT_FALSE(connection->cachedFile("/r.txt"));
  EXPECT_EQ(connection->cachedFile("/s.txt"), idle);
  EXPECT_EQ(idle->unencryptedPath(), "/s.txt");
  EXPECT_TRUE(fs::exists(idle->localUrl()));

  plantDownload("/d.bin", "x", 10);
  connection->renameCachedFile("/d.bin", "/e.bin");
  EXPECT_FALSE(connection->cachedFile("/d.bin"));
  EXPECT_FALSE(connection->cachedFile("/e.bin"));
}

// ---- opening ---------------------------------------------------------------------

TEST_F(ReadThroughCacheTest, OpenChecksTheItemAndCreateOpenKeepsExistingContent) {
  connection->addFile("/docs/o.txt", "existing content");
  connection->addFile("/docs/busy.txt", "busy file!");
  UserData handle;
  auto openError = [&](const std::string& path, int flags) {
    Status status = connection->openFile(path, flags, &handle);
    return status ? Error{} : status.error();
  };
  EXPECT_EQ(openError("/docs/none.txt", O_RDONLY), posixError(ENOENT));
  EXPECT_TRUE(connection->openFile(std::string("/docs/o.txt"), O_RDONLY, &handle));
  EXPECT_TRUE(connection->openFile(std::string("/docs/o.txt"), O_WRONLY | O_APPEND, &handle));
  // A plain open neither downloads nor claims anything.
  EXPECT_EQ(connection->callCount(RemoteCall::download), 0u);
  EXPECT_FALSE(connection->cachedFile("/docs/o.txt"));

  // A create open needs the parent folder.
  EXPECT_EQ(openError("/nowhere/x.txt", O_CREAT | O_WRONLY), posixError(ENOENT));
  EXPECT_FALSE(connection->cachedFile("/nowhere/x.txt"));

  // A create open of a file that is downloading is refused at once.
  plantDownload("/docs/busy.txt", "b", 10);
  EXPECT_EQ(openError("/docs/busy.txt", O_CREAT | O_WRONLY), posixError(EPERM));

  // A create open of an existing object without a cached copy takes the
  // object's content into the write cache: an open alone loses nothing.
  ASSERT_TRUE(connection->openFile(std::string("/docs/o.txt"), O_CREAT | O_WRONLY, &handle));
  auto entry = connection->cachedFile("/docs/o.txt");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state(), cacheObjState::writeInProgress);
  std::ifstream in(entry->localUrl(), std::ios::binary);
  std::string local((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(local, "existing content");
  ReadAnswer a = read("/docs/o.txt", 0, 100);
  EXPECT_EQ(a.bytes, "existing content");
  // The change waits for its upload; nothing reached the remote yet.
  EXPECT_EQ(connection->fileContents("/docs/o.txt"), "existing content");

  // O_TRUNC empties the file (read-only access mode or not).
  ASSERT_TRUE(connection->openFile(std::string("/docs/o.txt"), O_RDONLY | O_TRUNC, &handle));
  EXPECT_EQ(read("/docs/o.txt", 0, 100).count, 0);
  connection->stopUploads.store(true);
}

// ---- the hourly sweep ----------------------------------------------------------

class CacheExpiryTest : public ::testing::Test {
 protected:
  // Real milliseconds are nothing on this clock; jumps move it.
  void SetUp() override { Clock::shared().setScale(1e-4); }
  void TearDown() override { Clock::shared().setScale(1.0); }

  std::shared_ptr<cacheObj> plant(const std::string& path, cacheObjState state) {
    const bool forWrite = state != cacheObjState::none && state != cacheObjState::downloadInProgress;
    auto entry = cacheObj::make(connection, forWrite);
    std::ofstream(entry->localUrl(), std::ios::binary) << path;
    entry->setState(state);
    entry->setUnencryptedPath(path);
    connection->cachedFiles.set(path, entry);
    return entry;
  }

  std::shared_ptr<TestRemoteConnection> connection = TestRemoteConnection::make();
};

TEST_F(CacheExpiryTest, SweepDropsOnlyIdleCopiesUnreadForEightHours) {
  auto idleOld = plant("/old.txt", cacheObjState::none);
  const std::string oldFile = idleOld->localUrl();
  idleOld.reset();
  plant("/recent.txt", cacheObjState::none);
  plant("/writing.txt", cacheObjState::writeInProgress);
  plant("/uploading.txt", cacheObjState::uploadInProgress);
  plant("/failed.txt", cacheObjState::uploadError);
  plant("/downloading.txt", cacheObjState::downloadInProgress);
  plant("/.DS_Store", cacheObjState::none);  // kept only locally

  Clock::shared().advance(std::chrono::seconds(static_cast<long>(cachedFileMaxIdleTime) - 3600 + 1));
  // Read one hour before the sweep: 7 hours idle then.
  connection->cachedFile("/recent.txt")->setLastAccess(Clock::shared().now());
  Clock::shared().advance(std::chrono::seconds(3600));

  // The hourly timer fires after the jump.
  ASSERT_TRUE(eventually([&] { return !connection->cachedFile("/old.txt"); }));
  // Its file goes once the sweep lets go of the entry.
  EXPECT_TRUE(eventually([&] { return !fs::exists(oldFile); }));
  for (const char* kept : {"/recent.txt", "/writing.txt", "/uploading.txt", "/failed.txt", "/downloading.txt",
                           "/.DS_Store"}) {
    EXPECT_TRUE(connection->cachedFile(kept)) << kept;
  }
  for (const char* pending : {"/writing.txt", "/uploading.txt", "/failed.txt"}) {
    EXPECT_TRUE(fs::exists(connection->cachedFile(pending)->localUrl())) << pending;
  }
  // Clean up the pending entries' files (they would wait for a restore).
  for (const char* pending : {"/writing.txt", "/uploading.txt", "/failed.txt"}) {
    fs::remove(connection->cachedFile(pending)->localUrl());
  }
}

}  // namespace
}  // namespace korimo

// The cached file object: where a new entry's file goes, the side effects
// of the state setter, the move of a download copy into the uploads folder,
// and which states keep the local file when the entry goes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "engine/AppDelegateServices.h"
#include "engine/CacheConstants.h"
#include "engine/cache/DataFile.h"
#include "engine/cache/TransferStop.h"
#include "engine/cache/cacheObj.h"
#include "support/FileContents.h"
#include "support/FrozenClock.h"
#include "support/TestRemoteConnection.h"

namespace korimo {
namespace {

// The process clock stands still unless a test moves it.
using SlowClock = test::FrozenClock;

namespace fs = std::filesystem;

bool isInside(const std::string& file, const std::string& folder) {
  return fs::path(file).parent_path() == fs::path(folder);
}

void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

class CacheObjTest : public ::testing::Test {
 protected:
  std::shared_ptr<test::TestRemoteConnection> connection = test::TestRemoteConnection::make();
  const std::string uploads = appDelegate().uploadsFolderPath();
  const std::string cache = appDelegate().cacheFolderPath();
};

TEST_F(CacheObjTest, NewEntriesNameAFileTheyDoNotCreate) {
  auto write = cacheObj::make(connection, true);
  EXPECT_TRUE(isInside(write->localUrl(), uploads));
  EXPECT_EQ(write->state(), cacheObjState::writeInProgress);
  EXPECT_FALSE(fs::exists(write->localUrl()));
  // Stored without the setter's side effects.
  EXPECT_FALSE(write->useLocalFileDate());
  EXPECT_FALSE(write->stopTransfer());
  EXPECT_FALSE(write->writeDelayed());

  auto read = cacheObj::make(connection);
  EXPECT_TRUE(isInside(read->localUrl(), cache));
  EXPECT_EQ(read->state(), cacheObjState::downloadInProgress);
  EXPECT_NE(read->localUrl(), write->localUrl());
  EXPECT_EQ(fs::path(read->localUrl()).filename().string().size(), 36u);
  EXPECT_EQ(read->connection(), connection);

  struct stat st {};
  ASSERT_EQ(::stat(uploads.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(CacheObjTest, StateSetterTable) {
  SlowClock clock;
  using S = cacheObjState;
  struct Row {
    S from, to;
    bool clearsStop, setsLocalDate, resetsRetries;
  };
  const Row rows[] = {
      {S::none, S::downloadInProgress, true, false, false},
      {S::none, S::uploadInProgress, true, true, true},
      {S::none, S::writeInProgress, false, true, true},
      {S::writeInProgress, S::uploadError, false, false, false},
      {S::uploadInProgress, S::none, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.to));
    auto entry = cacheObj::make(connection, true);
    entry->setState(row.from);
    entry->setStopTransfer(true);
    entry->setUseLocalFileDate(false);
    entry->setUploadRetryCnt(3);
    const Time before = entry->lastAccess();
    clock.advance(std::chrono::milliseconds(1500));

    entry->setState(row.to);
    EXPECT_EQ(entry->state(), row.to);
    EXPECT_EQ(entry->stopTransfer(), !row.clearsStop);
    EXPECT_EQ(entry->useLocalFileDate(), row.setsLocalDate);
    EXPECT_EQ(entry->uploadRetryCnt(), row.resetsRetries ? 0 : 3);
    EXPECT_GT(entry->lastAccess(), before);
  }
}

TEST_F(CacheObjTest, SettingTheCurrentStateChangesNothing) {
  SlowClock clock;
  auto entry = cacheObj::make(connection, true);
  writeFile(entry->localUrl(), "x");
  entry->setStopTransfer(true);
  entry->setUploadRetryCnt(2);
  const Time before = entry->lastAccess();
  const std::string file = entry->localUrl();
  clock.advance(std::chrono::seconds(5));
  entry->setState(cacheObjState::writeInProgress);
  EXPECT_EQ(entry->lastAccess(), before);
  EXPECT_TRUE(entry->stopTransfer());
  EXPECT_EQ(entry->uploadRetryCnt(), 2);
  EXPECT_FALSE(entry->useLocalFileDate());
  EXPECT_EQ(entry->localUrl(), file);
}

TEST_F(CacheObjTest, WritingADownloadCopyMovesItIntoTheUploadsFolder) {
  auto entry = cacheObj::make(connection);
  const std::string downloaded = entry->localUrl();
  writeFile(downloaded, "downloaded bytes");
  entry->setState(cacheObjState::none);
  entry->setState(cacheObjState::writeInProgress);

  const std::string moved = entry->localUrl();
  EXPECT_TRUE(isInside(moved, uploads));
  EXPECT_NE(fs::path(moved).filename(), fs::path(downloaded).filename());
  EXPECT_FALSE(fs::exists(downloaded));
  EXPECT_EQ(test::fileContents(moved), "downloaded bytes");
  EXPECT_TRUE(entry->useLocalFileDate());

  // Already there: nothing moves on the next write.
  entry->setState(cacheObjState::uploadInProgress);
  entry->setState(cacheObjState::writeInProgress);
  EXPECT_EQ(entry->localUrl(), moved);
}

TEST_F(CacheObjTest, AFailedMoveKeepsFileAndPath) {
  auto entry = cacheObj::make(connection);  // no file was ever made
  const std::string path = entry->localUrl();
  entry->setState(cacheObjState::writeInProgress);
  EXPECT_EQ(entry->localUrl(), path);
  EXPECT_EQ(entry->state(), cacheObjState::writeInProgress);
}

TEST_F(CacheObjTest, ReleaseDeletesTheFileUnlessChangesWaitForUpload) {
  using S = cacheObjState;
  struct Row {
    S state;
    bool kept;
  };
  const Row rows[] = {
      {S::none, false},          {S::downloadInProgress, false}, {S::writeInProgress, true},
      {S::uploadInProgress, true}, {S::uploadError, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.state));
    auto entry = cacheObj::make(connection, true);
    const std::string file = entry->localUrl();
    writeFile(file, "data");
    entry->setState(row.state);
    entry->setProgress([](std::int64_t, std::int64_t) { return true; });
    entry.reset();
    EXPECT_EQ(fs::exists(file), row.kept);
    fs::remove(file);
  }
  // A released entry whose file never existed is no error.
  cacheObj::make(connection).reset();
}

TEST_F(CacheObjTest, EntriesOutliveTheirConnectionWithoutKeepingIt) {
  auto entry = cacheObj::make(connection);
  std::weak_ptr<baseConnection> weak = connection;
  connection.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(entry->connection());
}

// A read waiting for a running download: it ends when its bytes are there,
// when the download ends or is stopped, and after a stall; never while bytes
// keep coming, however long that takes.
TEST_F(CacheObjTest, AWaitForDownloadedBytesEndsOnlyWhenItShould) {
  Clock::shared().setScale(50.0);  // a stall of 10 s takes 0.2 s
  auto entry = cacheObj::make(connection);
  writeFile(entry->localUrl(), "");
  auto file = DataFile::open(entry->localUrl());
  ASSERT_TRUE(file);
  const auto never = [] { return false; };

  // Bytes arrive in small steps for five times the stall time.
  std::atomic<bool> stop{false};
  std::thread download([&] {
    for (int i = 0; i < 50 && !stop; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ofstream(entry->localUrl(), std::ios::binary | std::ios::app) << 'x';
      entry->noteDownloadProgress();
    }
  });
  EXPECT_EQ(entry->waitForLength(file.value(), 50, 10.0, never), cacheObj::WaitEnd::ready);
  stop = true;
  download.join();

  // Nothing moves: a stall; a stop request or the end of the download end
  // the wait at once.
  EXPECT_EQ(entry->waitForLength(file.value(), 100, 10.0, never), cacheObj::WaitEnd::stalled);
  EXPECT_EQ(entry->waitForLength(file.value(), 100, 1000.0, [] { return true; }), cacheObj::WaitEnd::stopped);
  std::thread finish([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    entry->setState(cacheObjState::none);
  });
  EXPECT_EQ(entry->waitForLength(file.value(), 100, 1000.0, never), cacheObj::WaitEnd::ended);
  finish.join();
  Clock::shared().setScale(1.0);
}

// With the clock standing still only a wake-up ends these waits: bytes
// written without a note wake nobody, the note that brings the range does,
// and so does a stop of the connection's downloads.
TEST_F(CacheObjTest, AWaitingReadIsWokenByTheDownloadNotByATimer) {
  SlowClock frozen;
  auto entry = cacheObj::make(connection);
  writeFile(entry->localUrl(), "");
  auto file = DataFile::open(entry->localUrl());
  ASSERT_TRUE(file);
  const auto stop = [this] { return connection->stopDownloads.load(); };
  auto wait = [&](std::int64_t length) {
    return std::async(std::launch::async, [&, length] { return entry->waitForLength(file.value(), length, 15.0, stop); });
  };
  auto reading = wait(4);
  test::settle();
  std::ofstream(entry->localUrl(), std::ios::binary | std::ios::app) << "abcd";
  test::settle();
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  entry->noteDownloadProgress();
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reading.get(), cacheObj::WaitEnd::ready);

  auto stopped = wait(8);
  test::settle();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  connection->stopDownloads.store(true);
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(stopped.get(), cacheObj::WaitEnd::stopped);
}

// Stopping a running upload: the stop flag is set, set again whenever it is
// cleared (the start of another upload of the file clears it), and the wait
// ends as soon as no upload runs; with the clock standing still nothing else
// could end it.
TEST_F(CacheObjTest, StoppingATransferWaitsForItsEndAndKeepsItsFlagSet) {
  SlowClock frozen;
  auto entry = cacheObj::make(connection, true);
  entry->setState(cacheObjState::uploadInProgress);
  auto stopping = std::async(std::launch::async, [&] {
    return stopTransferAndWait(*connection, entry, TransferKinds::uploads, secondsFromNow(30));
  });
  ASSERT_TRUE(test::eventually([&] { return entry->stopTransfer(); }));
  entry->setStopTransfer(false);  // as the start of the next upload does
  ASSERT_TRUE(test::eventually([&] { return entry->stopTransfer(); }));
  ASSERT_EQ(stopping.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  entry->setState(cacheObjState::writeInProgress);
  ASSERT_EQ(stopping.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(stopping.get());

  // A download is left alone unless downloads are named; the deadline holds.
  entry->setState(cacheObjState::downloadInProgress);
  EXPECT_TRUE(stopTransferAndWait(*connection, entry, TransferKinds::uploads, secondsFromNow(30)));
  EXPECT_FALSE(entry->stopTransfer());
  EXPECT_FALSE(stopTransferAndWait(*connection, entry, TransferKinds::uploadsAndDownloads, secondsFromNow(0)));
  EXPECT_TRUE(entry->stopTransfer());
}

// A listing drops an idle copy only when it shows another version of the
// object. Where the copy's baseline and the listing both name an ETag, it
// and the size decide: the date an upload's own answer gave the object may
// differ from the one the service lists. Otherwise every key counts.
TEST_F(CacheObjTest, AListingDropsAnIdleCopyOnlyForAnotherVersion) {
  const Time t1{std::chrono::seconds(1797364807)};
  const Time t2 = t1 + std::chrono::milliseconds(1500);
  auto seen = [](std::uint64_t size, Time date, std::optional<std::string> etag) {
    FileAttributeDict d;
    d.type = FileType::regular;
    d.size = size;
    d.modificationDate = date;
    d.creationDate = date;
    d.etag = std::move(etag);
    return d;
  };
  struct Row {
    const char* name;
    FileAttributeDict baseline, listed;
    bool kept;
  };
  const Row rows[] = {
      {"same ETag and size, another date", seen(5, t1, "a"), seen(5, t2, "a"), true},
      {"another ETag, same size and date", seen(5, t1, "a"), seen(5, t1, "b"), false},
      {"same ETag, another size", seen(5, t1, "a"), seen(6, t1, "a"), false},
      {"no ETag, another date", seen(5, t1, std::nullopt), seen(5, t2, std::nullopt), false},
      {"no ETag, the same keys", seen(5, t1, std::nullopt), seen(5, t1, std::nullopt), true},
      {"an ETag on one side only, the same keys", seen(5, t1, "a"), seen(5, t1, std::nullopt), true},
  };
  const std::string path = "/copy.txt";
  for (const Row& row : rows) {
    auto entry = cacheObj::make(connection, false);
    writeFile(entry->localUrl(), "12345");
    synchronizedOn(connection->cachedFiles, [&] {
      entry->setState(cacheObjState::none);
      connection->cachedFiles.entries[path] = entry;
    });
    entry->setOldAttributes(row.baseline);

    connection->checkCacheFileChange(path, row.listed);
    EXPECT_EQ(connection->cachedFile(path) == entry, row.kept) << row.name;
    EXPECT_EQ(entry->oldAttributes(), row.listed) << row.name << ": the listing is the new baseline";
    synchronizedOn(connection->cachedFiles, [&] { connection->cachedFiles.entries.erase(path); });
  }
}

TEST(CacheConstants, CryptoBlockSizeIsOneSharedValue) {
  EXPECT_EQ(cryptoBlockSize().load(), 65536);
  EXPECT_EQ(&cryptoBlockSize(), &cryptoBlockSize());
}

}  // namespace
}  // namespace korimo

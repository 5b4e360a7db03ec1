// Reads through a real mount on the service connection, both routes: a read
// far ahead of a slow download (its tail too) answers from a ranged request
// of its own, and never with bytes of another version than its open file
// read before when the object is replaced meanwhile; a read that waits for
// a slow download never fails while the download moves; a download cut
// midway goes on from where it was; a large file comes by several ranged
// requests of one version; and many files read at once all answer, their
// downloads taking turns.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <future>
#include <vector>

#include "backend/ServiceMountTest.h"
#include "fileops/ServiceVolumeFiles.h"
#include "engine/cache/cacheObj.h"
#include "foundation/StderrCapture.h"

namespace korimo::test {
namespace {

class ReadServiceMountTest : public ServiceMountTest {
 protected:
  // 15 s of stall time take 0.3 s.
  ReadServiceMountTest() : ServiceMountTest(50.0) {}
};

TEST_P(ReadServiceMountTest, FarReadsAnswerFromTheirOwnRangeWhileTheDownloadGoesOn) {
  const std::string bytes = randomBytes(24 << 20, 11);
  ASSERT_TRUE(TestService::shared().putObject(bucket, "movie.bin", bytes));
  // The whole object would take 24 s to come.
  ASSERT_TRUE(TestService::shared().setKnob("s3GetThrottle", {{"bytesPerSecond", 1 << 20}, {"keyPattern", "^movie"}}));
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());

  Descriptor file{::open((mountPath + "/movie.bin").c_str(), O_RDONLY | O_CLOEXEC)};
  const int fd = file.fd;
  ASSERT_GE(fd, 0) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ASSERT_EQ(st.st_size, static_cast<off_t>(bytes.size()));
  struct Row {
    off_t offset;
    std::size_t size;
  };
  // The object's last MiB too: a read of it far ahead of the download
  // reads nothing of the unchecked copy, so it need not wait for the whole.
  const Row rows[] = {
      {static_cast<off_t>(bytes.size() - (2 << 20)), 1 << 20},  // the MiB before the last
      {static_cast<off_t>(bytes.size() / 2), 100000},          // the middle
      {static_cast<off_t>(bytes.size() - (1 << 20) - 4096), 4096},  // right before the last MiB
      {static_cast<off_t>(bytes.size() - (1 << 20)), 1 << 20},      // the last MiB
      {static_cast<off_t>(bytes.size() - 4096), 8192},              // across the end
  };
  for (const Row& row : rows) {
    std::string got(row.size, '\0');
    const ssize_t n = ::pread(fd, got.data(), got.size(), row.offset);
    const std::size_t expected = std::min(row.size, bytes.size() - static_cast<std::size_t>(row.offset));
    ASSERT_EQ(n, static_cast<ssize_t>(expected)) << row.offset << " " << std::strerror(errno);
    EXPECT_TRUE(got.compare(0, expected, bytes, static_cast<std::size_t>(row.offset), expected) == 0) << row.offset;
  }
  // The reads came from ranged requests; the whole object was asked for
  // once, for the cache, and is still on its way.
  std::size_t ranged = 0;
  std::size_t whole = 0;
  for (const auto& request : recordedObjectRequests("GET", bucket, "movie.bin")) {
    (isRangedRequest(request) ? ranged : whole) += 1;
  }
  EXPECT_GE(ranged, 1u);
  EXPECT_EQ(whole, 1u);
  auto entry = connection_->cachedFile("/movie.bin");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state(), cacheObjState::downloadInProgress);
}

// Milliseconds since the epoch of a recorded request's arrival
// ("2026-12-18T12:14:09.074Z"); -1 when the time cannot be read.
std::int64_t arrivalMs(const nlohmann::json& request) {
  std::tm at{};
  int ms = 0;
  if (std::sscanf(request.value("time", "").c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &at.tm_year, &at.tm_mon, &at.tm_mday,
                  &at.tm_hour, &at.tm_min, &at.tm_sec, &ms) != 7) {
    return -1;
  }
  at.tm_year -= 1900;
  at.tm_mon -= 1;
  return static_cast<std::int64_t>(::timegm(&at)) * 1000 + ms;
}

// The first read of an object that starts far into it (the tail a media
// player or an archive tool reads first) is answered by its own ranged
// request before the download of the whole object starts: running beside
// it, the download would share the service's bandwidth while the program
// waits. The download follows, for the cache.
TEST_P(ReadServiceMountTest, AFarFirstReadGoesBeforeTheWholeDownload) {
  const std::string bytes = randomBytes(24 << 20, 17);
  ASSERT_TRUE(TestService::shared().putObject(bucket, "tail.bin", bytes));
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());
  Descriptor file{::open((mountPath + "/tail.bin").c_str(), O_RDONLY | O_CLOEXEC)};
  ASSERT_GE(file.fd, 0) << std::strerror(errno);
  // From now on every GET waits this long before it is answered.
  constexpr std::int64_t latencyMs = 400;
  ASSERT_TRUE(TestService::shared().setKnob("s3GetLatencyMs", latencyMs));
  std::string got(4096, '\0');
  const off_t at = static_cast<off_t>(bytes.size() - got.size());
  ASSERT_EQ(::pread(file.fd, got.data(), got.size(), at), static_cast<ssize_t>(got.size())) << std::strerror(errno);
  EXPECT_TRUE(got == bytes.substr(static_cast<std::size_t>(at)));

  std::vector<nlohmann::json> gets;
  const auto whole = [&] {
    gets = recordedObjectRequests("GET", bucket, "tail.bin");
    return std::find_if(gets.begin(), gets.end(), [](const nlohmann::json& r) { return !isRangedRequest(r); });
  };
  ASSERT_TRUE(eventually([&] { return whole() != gets.end(); }, std::chrono::seconds(10)))
      << "the download of the whole object never started";
  const auto download = whole();
  ASSERT_FALSE(gets.empty());
  ASSERT_TRUE(isRangedRequest(gets.front())) << gets.front().dump();
  EXPECT_GE(arrivalMs(*download) - arrivalMs(gets.front()), latencyMs - 50)
      << "the download started while the far read waited for its range";
  ASSERT_TRUE(TestService::shared().setKnob("s3GetLatencyMs", 0));
}

TEST_P(ReadServiceMountTest, ReadsWaitingForASlowDownloadNeverFail) {
  // About 3 s of real time, 150 s of the engine's: ten times the stall time,
  // with bytes arriving all along.
  const std::string bytes = randomBytes(1200 << 10, 12);
  ASSERT_TRUE(TestService::shared().putObject(bucket, "slow.bin", bytes));
  ASSERT_TRUE(TestService::shared().setKnob("s3GetThrottle", {{"bytesPerSecond", 400 << 10}, {"keyPattern", "^slow"}}));
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());

  auto copy = readWithReadCalls(mountPath + "/slow.bin");
  ASSERT_TRUE(copy) << "a read failed while the download was moving";
  EXPECT_EQ(copy->size(), bytes.size());
  EXPECT_TRUE(*copy == bytes);
  // Every byte came through the one download, or (once a read found it too
  // slow for the engine's scaled time limit) through a request of the
  // read's own for the whole object, checked before any byte was answered:
  // no range of it alone.
  const std::string whole = "bytes=0-" + std::to_string(bytes.size() - 1);
  for (const auto& request : recordedObjectRequests("GET", bucket, "slow.bin")) {
    if (isRangedRequest(request)) {
      EXPECT_EQ(request["headers"].value("range", ""), whole);
    }
  }
}

TEST_P(ReadServiceMountTest, ADownloadCutMidwayGoesOnFromWhereItWas) {
  const std::string bytes = randomBytes(3 << 20, 13);
  ASSERT_TRUE(TestService::shared().putObject(bucket, "cut.bin", bytes));
  const std::size_t cutAt = bytes.size() * 6 / 10;
  ASSERT_TRUE(TestService::shared().setKnob("dropAfterBytes", {{"bytes", cutAt}, {"count", 1}, {"keyPattern", "^cut"}}));
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());

  auto copy = readWithReadCalls(mountPath + "/cut.bin");
  ASSERT_TRUE(copy) << "a read failed";
  EXPECT_TRUE(*copy == bytes);
  // The second request asked for the rest only, of the same version.
  const auto gets = recordedObjectRequests("GET", bucket, "cut.bin");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_FALSE(isRangedRequest(gets[0]));
  ASSERT_TRUE(isRangedRequest(gets[1]));
  const std::string range = gets[1]["headers"]["range"];
  ASSERT_EQ(range.rfind("bytes=", 0), 0u) << range;
  const std::size_t from = std::stoull(range.substr(6));
  EXPECT_GT(from, 0u) << range;
  EXPECT_LE(from, cutAt) << range;
  EXPECT_EQ(range.back(), '-') << range;
  ASSERT_TRUE(gets[1]["headers"].contains("if-match"));
  EXPECT_FALSE(gets[1]["headers"]["if-match"].get<std::string>().empty());
}

TEST_P(ReadServiceMountTest, ALargeFileComesBySeveralRangedRequestsOfOneVersion) {
  // Large enough for the rest to go as segments of its own requests.
  const std::string bytes = randomBytes((20 << 20) + 4321, 16);
  ASSERT_TRUE(TestService::shared().putObject(bucket, "large.bin", bytes));
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());

  auto copy = readWithReadCalls(mountPath + "/large.bin");
  ASSERT_TRUE(copy) << "a read failed";
  EXPECT_TRUE(*copy == bytes);
  auto entry = connection_->cachedFile("/large.bin");
  ASSERT_TRUE(entry);
  ASSERT_TRUE(eventually([&] { return entry->state() == cacheObjState::none; }, std::chrono::seconds(60)));
  EXPECT_TRUE(readWithReadCalls(entry->localUrl()) == bytes);
  // One request for the whole object, then ranges, all of its version.
  const auto gets = recordedObjectRequests("GET", bucket, "large.bin");
  ASSERT_GT(gets.size(), 1u);
  EXPECT_FALSE(isRangedRequest(gets[0]));
  const std::string etag = gets[1]["headers"].value("if-match", "");
  EXPECT_FALSE(etag.empty());
  for (std::size_t i = 1; i < gets.size(); ++i) {
    EXPECT_TRUE(isRangedRequest(gets[i])) << i;
    EXPECT_EQ(gets[i]["headers"].value("if-match", ""), etag) << i;
  }
}

TEST_P(ReadServiceMountTest, AFarReadOfAnObjectReplacedDuringItsDownloadKeepsToTheVersionItsFileRead) {
  // Large enough to come by several requests, so that no read before its
  // last MiB waits for the copy's check.
  const std::string older = randomBytes(20 << 20, 14);
  const std::string newer = randomBytes(20 << 20, 15);
  ASSERT_TRUE(TestService::shared().putObject(bucket, "replaced.bin", older));
  ASSERT_TRUE(
      TestService::shared().setKnob("s3GetThrottle", {{"bytesPerSecond", 1 << 20}, {"keyPattern", "^replaced"}}));
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());

  Descriptor file{::open((mountPath + "/replaced.bin").c_str(), O_RDONLY | O_CLOEXEC)};
  ASSERT_GE(file.fd, 0) << std::strerror(errno);
  std::string head(4096, '\0');
  ASSERT_EQ(::pread(file.fd, head.data(), head.size(), 0), 4096) << std::strerror(errno);
  EXPECT_TRUE(head == older.substr(0, 4096));

  // Another client replaces the object while its download goes on. The
  // clock stands still meanwhile, so that no new listing of the folder
  // shows the change first: the ranged request of the far read finds it.
  // The open file read the old version: it answers EIO, never bytes of the
  // new one; a file opened now reads the new version.
  const off_t farOffset = (13 << 20) + (1 << 19);
  std::string far(65536, '\0');
  {
    FrozenClock frozen;
    ASSERT_TRUE(TestService::shared().putObject(bucket, "replaced.bin", newer));
    ASSERT_TRUE(TestService::shared().setKnob("s3GetThrottle", nullptr));
    EXPECT_EQ(::pread(file.fd, far.data(), far.size(), farOffset), -1) << "answered bytes of the new version";
    EXPECT_EQ(errno, EIO);
    Descriptor fresh{::open((mountPath + "/replaced.bin").c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(fresh.fd, 0) << std::strerror(errno);
    ASSERT_EQ(::pread(fresh.fd, far.data(), far.size(), farOffset), 65536) << std::strerror(errno);
  }
  EXPECT_TRUE(far == newer.substr(static_cast<std::size_t>(farOffset), far.size())) << "not the newer version";

  // The ranged request was tied to the version being downloaded, and the
  // service refused it; the cached copy is the newer version, whole.
  bool refused = false;
  for (const auto& request : recordedObjectRequests("GET", bucket, "replaced.bin")) {
    if (isRangedRequest(request) && request["headers"].contains("if-match") &&
        request.value("status", nlohmann::json()).is_number() && request["status"].get<int>() == 412) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  auto entry = connection_->cachedFile("/replaced.bin");
  ASSERT_TRUE(entry);
  ASSERT_TRUE(eventually([&] { return entry->state() == cacheObjState::none; }, std::chrono::seconds(60)));
  EXPECT_TRUE(readWithReadCalls(entry->localUrl()) == newer);
}

INSTANTIATE_TEST_SUITE_P(Routes, ReadServiceMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

namespace korimo::test {
namespace {

// At the usual clock speed: the reads below wait in the download queue for
// longer than the stall time-out of a fast clock would allow.
using ConcurrentReadsServiceMountTest = ServiceMountTest;

TEST_P(ConcurrentReadsServiceMountTest, TwentyUncachedFilesReadAtOnceAllAnswerTheirBytes) {
  const int files = 20;
  std::vector<std::string> contents;
  for (int i = 0; i < files; ++i) {
    contents.push_back(randomBytes(1 << 20, 100 + static_cast<unsigned>(i)));
    ASSERT_TRUE(TestService::shared().putObject(bucket, "many/f" + std::to_string(i) + ".bin", contents.back()));
  }
  // Every GET waits a little first, so that the downloads overlap.
  ASSERT_TRUE(TestService::shared().setKnob("s3GetLatencyMs", 200));
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());
  struct stat st {};
  ASSERT_EQ(::stat((mountPath + "/many").c_str(), &st), 0) << std::strerror(errno);

  StderrCapture log;
  std::vector<std::future<std::optional<std::string>>> reads;
  for (int i = 0; i < files; ++i) {
    reads.push_back(std::async(std::launch::async, [&mountPath, i] {
      return readWithReadCalls(mountPath + "/many/f" + std::to_string(i) + ".bin");
    }));
  }
  for (int i = 0; i < files; ++i) {
    auto copy = reads[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(copy) << "reading file " << i << " failed";
    EXPECT_TRUE(*copy == contents[static_cast<std::size_t>(i)]) << "file " << i;
  }
  EXPECT_NE(log.finish().find("Too many downloads in queue."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Routes, ConcurrentReadsServiceMountTest, ::testing::Values(Route::fuse, Route::hvd),
                         routeName);

}  // namespace
}  // namespace korimo::test

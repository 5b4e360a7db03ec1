// Reads of large objects through a real mount on the service connection,
// both routes, while the service sends the object slowly: a read far ahead
// of the download answers from a ranged request of its own, and a read that
// waits for a slow download never fails while the download moves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "backend/ServiceMountTest.h"
#include "fileops/ServiceVolumeFiles.h"
#include "fileops/cacheObj.h"

namespace korimo::test {
namespace {

// The whole file read with read(2), as a copying program does; none when it
// cannot be read to its end.
std::optional<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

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
  const Row rows[] = {
      {static_cast<off_t>(bytes.size() - (1 << 20)), 1 << 20},  // the last MiB
      {static_cast<off_t>(bytes.size() / 2), 100000},          // the middle
      {static_cast<off_t>(bytes.size() - 10), 4096},            // across the end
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

TEST_P(ReadServiceMountTest, ReadsWaitingForASlowDownloadNeverFail) {
  // About 3 s of real time, 150 s of the engine's: ten times the stall time,
  // with bytes arriving all along.
  const std::string bytes = randomBytes(1200 << 10, 12);
  ASSERT_TRUE(TestService::shared().putObject(bucket, "slow.bin", bytes));
  ASSERT_TRUE(TestService::shared().setKnob("s3GetThrottle", {{"bytesPerSecond", 400 << 10}, {"keyPattern", "^slow"}}));
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());

  auto copy = readWholeFile(mountPath + "/slow.bin");
  ASSERT_TRUE(copy) << "a read failed while the download was moving";
  EXPECT_EQ(copy->size(), bytes.size());
  EXPECT_TRUE(*copy == bytes);
  // Every byte came through the one download, none through a range.
  for (const auto& request : recordedObjectRequests("GET", bucket, "slow.bin")) EXPECT_FALSE(isRangedRequest(request));
}

INSTANTIATE_TEST_SUITE_P(Routes, ReadServiceMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

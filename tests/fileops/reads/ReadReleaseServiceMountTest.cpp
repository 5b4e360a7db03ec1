// Reads are released as their own bytes arrive, through a real mount on the
// service connection, both routes: with many more files read at once than
// download together (and than the kernel passes read-ahead requests of by
// default), the first readers return once their own files are there, long
// before the downloads of the others are even asked for.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "backend/ServiceMountTest.h"
#include "fileops/ServiceVolumeFiles.h"

namespace korimo::test {
namespace {

// The GETs of objects under "many/" the service has received so far.
std::size_t manyGets(const std::string& bucket) {
  std::size_t count = 0;
  const std::string prefix = "/" + bucket + "/many/";
  for (const auto& r : TestService::shared().recordedRequests()) {
    if (r.value("service", "") == "s3" && r.value("method", "") == "GET" &&
        r.value("path", "").rfind(prefix, 0) == 0) {
      ++count;
    }
  }
  return count;
}

// At the usual clock speed: reads wait in the download queue for seconds.
class ReadReleaseServiceMountTest : public ServiceMountTest {
 protected:
  ReadReleaseServiceMountTest() : ServiceMountTest(1.0) {}
};

TEST_P(ReadReleaseServiceMountTest, ReadersReturnAsTheirOwnFilesArriveWhateverTheQueueHolds) {
  // Thirty files, five downloading at a time, each GET answered after
  // 400 ms: six turns of the queue, the last GETs asked for at about 2 s.
  const int files = 30;
  std::vector<std::string> contents;
  for (int i = 0; i < files; ++i) {
    contents.push_back(randomBytes(256 << 10, 200 + static_cast<unsigned>(i)));
    ASSERT_TRUE(TestService::shared().putObject(bucket, "many/f" + std::to_string(i) + ".bin", contents.back()));
  }
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());
  struct stat st {};
  ASSERT_EQ(::stat((mountPath + "/many").c_str(), &st), 0) << std::strerror(errno);
  for (int i = 0; i < files; ++i) {
    ASSERT_EQ(::stat((mountPath + "/many/f" + std::to_string(i) + ".bin").c_str(), &st), 0);
  }
  ASSERT_TRUE(TestService::shared().setKnob("s3GetLatencyMs", 400));

  // When the first reader has its whole file, how many GETs had been sent.
  std::atomic<bool> firstDone{false};
  std::atomic<std::size_t> getsAtFirst{0};
  std::vector<std::future<std::optional<std::string>>> reads;
  for (int i = 0; i < files; ++i) {
    reads.push_back(std::async(std::launch::async, [&, i] {
      auto copy = readWithReadCalls(mountPath + "/many/f" + std::to_string(i) + ".bin");
      if (copy && !firstDone.exchange(true)) getsAtFirst = manyGets(bucket);
      return copy;
    }));
  }
  for (int i = 0; i < files; ++i) {
    auto copy = reads[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(copy) << "reading file " << i << " failed";
    EXPECT_TRUE(*copy == contents[static_cast<std::size_t>(i)]) << "file " << i;
  }
  // Held back behind the queue, the first reader would have returned only
  // with the last turns of downloads under way.
  EXPECT_LE(getsAtFirst.load(), static_cast<std::size_t>(files / 2))
      << "the first reader returned after " << getsAtFirst.load() << " of " << files << " downloads were asked for";
}

INSTANTIATE_TEST_SUITE_P(Routes, ReadReleaseServiceMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

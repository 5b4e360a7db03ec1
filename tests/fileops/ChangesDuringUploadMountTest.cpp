// A file changed through a real mount of a service bucket while its upload
// is on the wire, on both routes. The test service holds the upload's PUT
// (its bytes received, not yet stored) for a while; meanwhile the file is
// written, truncated, removed, renamed or saved over, and afterwards the
// service must hold what the user left (the held PUT never lands last), a
// read through the mount shows the newest content throughout, and no
// pending record outlives the uploads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "backend/ServiceMountTest.h"
#include "engine/cacheObj.h"
#include "fileops/ServiceVolumeFiles.h"
#include "platform/s3/S3Client.h"

namespace korimo::test {
namespace {

// How long the service holds a PUT: well inside the longest wait for a
// running transfer (transferWaitTimeout on the engine clock, 5 times faster
// here), well beyond the quiet time of the next upload once the test moves
// the clock on.
constexpr int kHoldMs = 1500;

class ChangesDuringUploadMountTest : public ServiceMountTest {
 protected:
  explicit ChangesDuringUploadMountTest(double clockScale = 5.0) : ServiceMountTest(clockScale) {}

  static void writeFile(const std::string& file, const std::string& bytes, int flags = O_TRUNC) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | flags | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << file << ": " << std::strerror(errno);
    Descriptor held(fd);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
    EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
    EXPECT_EQ(held.close(), 0) << std::strerror(errno);
  }
  static std::string readFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  static int statErrno(const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? 0 : errno;
  }

  // The next `count` PUTs of `path`'s object (or of its parts) wait kHoldMs
  // at the service.
 void holdPuts(const std::string& path, int count = 1) {
    ASSERT_TRUE(TestService::shared().setKnob(
        "s3PutLatency", {{"ms", holdMs_}, {"keyPattern", "^" + keyOf(path) + "$"}, {"count", count}}));
  }
  // Moves the clock on until the service has seen `count` PUTs of `path`.
  static void waitForPuts(const std::string& path, std::size_t count = 1) {
    ASSERT_TRUE(eventually(
        [&] {
          Clock::shared().advance(std::chrono::seconds(1));
          return recordedObjectRequests("PUT", bucket, keyOf(path)).size() >= count;
        },
        std::chrono::seconds(20)))
        << "no upload of " << path << " reached the service";
  }
  // Writes `bytes` into `path` and waits until its upload is held at the
  // service.
  void startHeldUpload(const std::string& root, const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(TestService::shared().control("DELETE", "/requests"));
    holdPuts(path);
    writeFile(root + path, bytes);
    waitForPuts(path);
  }
  // Lets every due upload run; waits until none is due or running and the
  // service has finished every request it got.
  void letUploadsFinish() {
    ASSERT_TRUE(eventually(
        [&] {
          Clock::shared().advance(std::chrono::seconds(5));
          if (!uploadsQuiet()) return false;
          for (const auto& r : TestService::shared().recordedRequests()) {
            if (r.value("service", "") == "s3" && !r.value("handled", false)) return false;
          }
          return true;
        },
        std::chrono::seconds(30)));
  }
  int holdMs_ = kHoldMs;

  // The volume paths the stored pending-upload records name.
  std::vector<std::string> pendingRecords() const {
    std::vector<std::string> paths;
    if (auto records = cacheObj::loadPendingUploads(connection_->className())) {
      for (const auto& [file, record] : records->items()) paths.push_back(record.value("path", ""));
    }
    return paths;
  }
};

// A change that lands while the first version's PUT is held: what the file
// holds afterwards, locally and (once uploaded) on the service.
struct WhileUploading {
  const char* name;
  std::function<void(const std::string& file)> change;
  std::string expected;
};

TEST_P(ChangesDuringUploadMountTest, ChangesWhileThePutIsInFlightWinOverIt) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  const std::string first = "first version of the file, uploading";
  const std::vector<WhileUploading> cases{
      {"overwrite", [](const std::string& f) { writeFile(f, "second"); }, "second"},
      {"write more", [&](const std::string& f) { writeFile(f, " and more", O_APPEND); }, first + " and more"},
      {"truncate to 0", [](const std::string& f) { ASSERT_EQ(::truncate(f.c_str(), 0), 0) << std::strerror(errno); },
       ""},
      {"truncate shorter",
       [](const std::string& f) { ASSERT_EQ(::truncate(f.c_str(), 5), 0) << std::strerror(errno); }, "first"},
      {"save through a temporary file",
       [&](const std::string& f) {
         writeFile(root + "/.save.tmp", "saved version");
         ASSERT_EQ(::rename((root + "/.save.tmp").c_str(), f.c_str()), 0) << std::strerror(errno);
       },
       "saved version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/doc.txt";
    const std::string file = root + path;
    startHeldUpload(root, path, first);
    if (HasFatalFailure()) return;
    c.change(file);
    if (HasFatalFailure()) return;
    EXPECT_EQ(readFile(file), c.expected);
    EXPECT_THAT(pendingRecords(), ::testing::Contains(path));

    letUploadsFinish();
    EXPECT_EQ(readFile(file), c.expected);
    EXPECT_EQ(object(path), c.expected);
    EXPECT_FALSE(hasObject("/.save.tmp"));
    EXPECT_TRUE(pendingRecords().empty());
    connection_->dropCachedFileWithUpload(path);
    EXPECT_EQ(readFile(file), c.expected) << "read back from the service";
  }
}

// Removing or renaming the file while its PUT is held: the removal and the
// new name win, whenever the held PUT lands.
TEST_P(ChangesDuringUploadMountTest, RemoveAndRenameWhileThePutIsInFlight) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  const std::string content = "content on its way";

  startHeldUpload(root, "/gone.txt", content);
  if (HasFatalFailure()) return;
  ASSERT_EQ(::unlink((root + "/gone.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(statErrno(root + "/gone.txt"), ENOENT);
  letUploadsFinish();
  EXPECT_FALSE(hasObject("/gone.txt"));
  EXPECT_EQ(statErrno(root + "/gone.txt"), ENOENT);
  EXPECT_TRUE(pendingRecords().empty());

  startHeldUpload(root, "/old.txt", content);
  if (HasFatalFailure()) return;
  ASSERT_EQ(::rename((root + "/old.txt").c_str(), (root + "/new.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(readFile(root + "/new.txt"), content);
  letUploadsFinish();
  EXPECT_EQ(TestService::shared().listKeys(bucket), std::vector<std::string>{"new.txt"});
  EXPECT_EQ(object("/new.txt"), content);
  EXPECT_EQ(statErrno(root + "/old.txt"), ENOENT);
  EXPECT_TRUE(pendingRecords().empty());
  connection_->dropCachedFileWithUpload("/new.txt");
  EXPECT_EQ(readFile(root + "/new.txt"), content) << "read back from the service";
}

// A file above the multipart threshold: parts 1 and 2 are held, part 3
// starts once they are answered. Removed meanwhile, the upload stops there
// and is aborted (nothing stays open at the service); written meanwhile, the
// new content goes up once the file is quiet again.
TEST_P(ChangesDuringUploadMountTest, MultipartUploadStoppedMidwayIsAborted) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  auto adapter = connection_->bucketConnection(bucket);
  ASSERT_TRUE(adapter) << adapter.error();
  adapter.value()->s3Client()->setMultipartThreshold(5ull << 20, 5ull << 20);
  const std::string big = randomBytes((10ull << 20) + 1000, 7);
  auto openUploads = [] {
    auto uploads = TestService::shared().control("GET", std::string("/uploads/") + bucket);
    return uploads ? uploads->size() : 99;
  };

  ASSERT_TRUE(TestService::shared().control("DELETE", "/requests"));
  holdPuts("/big.bin", 2);
  writeFile(root + "/big.bin", big);
  waitForPuts("/big.bin", 2);
  ASSERT_EQ(::unlink((root + "/big.bin").c_str()), 0) << std::strerror(errno);
  letUploadsFinish();
  EXPECT_FALSE(hasObject("/big.bin"));
  EXPECT_EQ(openUploads(), 0u);
  EXPECT_TRUE(pendingRecords().empty());

  ASSERT_TRUE(TestService::shared().control("DELETE", "/requests"));
  holdPuts("/big.bin", 2);
  writeFile(root + "/big.bin", big);
  waitForPuts("/big.bin", 2);
  writeFile(root + "/big.bin", "small now");
  EXPECT_EQ(readFile(root + "/big.bin"), "small now");
  letUploadsFinish();
  EXPECT_EQ(object("/big.bin"), "small now");
  EXPECT_EQ(openUploads(), 0u);
  EXPECT_TRUE(pendingRecords().empty());
}

// A PUT held longer than the longest wait for a transfer (the engine clock
// runs 20 times faster here): the removal goes on without the upload.
class SlowPutMountTest : public ChangesDuringUploadMountTest {
 protected:
  SlowPutMountTest() : ChangesDuringUploadMountTest(20.0) {}
};

TEST_P(SlowPutMountTest, RemovalWinsOverAPutThatLandsAfterIt) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  holdMs_ = 2500;
  startHeldUpload(root, "/gone.txt", "late content");
  if (HasFatalFailure()) return;
  ASSERT_EQ(::unlink((root + "/gone.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(statErrno(root + "/gone.txt"), ENOENT);
  letUploadsFinish();
  EXPECT_FALSE(hasObject("/gone.txt"));
  EXPECT_EQ(statErrno(root + "/gone.txt"), ENOENT);
  EXPECT_TRUE(pendingRecords().empty());

  // Made again under the same name while the removed file's PUT is still
  // held: the new file's upload must land after it.
  startHeldUpload(root, "/again.txt", "removed content");
  if (HasFatalFailure()) return;
  ASSERT_EQ(::unlink((root + "/again.txt").c_str()), 0) << std::strerror(errno);
  writeFile(root + "/again.txt", "new content");
  letUploadsFinish();
  EXPECT_EQ(readFile(root + "/again.txt"), "new content");
  EXPECT_EQ(object("/again.txt"), "new content");
  EXPECT_TRUE(pendingRecords().empty());
}

INSTANTIATE_TEST_SUITE_P(Routes, SlowPutMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

INSTANTIATE_TEST_SUITE_P(Routes, ChangesDuringUploadMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

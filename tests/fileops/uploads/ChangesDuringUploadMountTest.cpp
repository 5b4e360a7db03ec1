// A file changed through a real mount of a service bucket while its upload
// is on the wire, on both routes. The test service holds the upload's PUT
// (its bytes received, not yet stored) for a while; meanwhile the file is
// written or removed, and afterwards the service must hold what the user
// left (the held PUT never lands last), a read through the mount shows the
// newest content throughout, and no pending record (nor data file in the
// uploads folder) outlives the uploads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "backend/ServiceMountTest.h"
#include "engine/cache/cacheObj.h"
#include "fileops/ServiceVolumeFiles.h"
#include "platform/s3/S3Client.h"
#include "support/FileContents.h"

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
  static int statErrno(const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? 0 : errno;
  }

  // The next PUT of `path`'s object (or of one of its parts) waits holdMs_
  // at the service.
  void holdPut(const std::string& path) {
    ASSERT_TRUE(TestService::shared().setKnob(
        "s3PutLatency", {{"ms", holdMs_}, {"keyPattern", "^" + keyOf(path) + "$"}, {"count", 1}}));
  }
  // Moves the clock on until the service has seen a PUT of `path`.
  static void waitForPut(const std::string& path) {
    ASSERT_TRUE(eventually(
        [&] {
          Clock::shared().advance(std::chrono::seconds(1));
          return !recordedObjectRequests("PUT", bucket, keyOf(path)).empty();
        },
        std::chrono::seconds(20)))
        << "no upload of " << path << " reached the service";
  }
  // Writes `bytes` into `path` and waits until its upload is held at the
  // service.
  void startHeldUpload(const std::string& root, const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(TestService::shared().control("DELETE", "/requests"));
    holdPut(path);
    writeFile(root + path, bytes);
    waitForPut(path);
  }
  // Lets every due upload run; waits until none is due or running, no
  // pending record is left (a file between its due time and its queued
  // upload shows neither) and the service has finished every request it got.
  void letUploadsFinish() {
    ASSERT_TRUE(eventually(
        [&] {
          Clock::shared().advance(std::chrono::seconds(5));
          if (!uploadsQuiet() || !pendingRecords().empty()) return false;
          for (const auto& r : TestService::shared().recordedRequests()) {
            if (r.value("service", "") == "s3" && !r.value("handled", false)) return false;
          }
          return true;
        },
        std::chrono::seconds(30)))
        << "uploads still due or running, or pending records left: " << ::testing::PrintToString(pendingRecords());
  }
  // The volume paths the stored pending-upload records name.
  std::vector<std::string> pendingRecords() const {
    std::vector<std::string> paths;
    if (auto records = cacheObj::loadPendingUploads(connection_->className())) {
      for (const auto& [file, record] : records->items()) paths.push_back(record.value("path", ""));
    }
    return paths;
  }

  int holdMs_ = kHoldMs;  // how long holdPut holds a PUT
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/doc.txt";
    const std::string file = root + path;
    const std::vector<std::string> before = uploadDataFiles();
    startHeldUpload(root, path, first);
    if (HasFatalFailure()) return;
    c.change(file);
    if (HasFatalFailure()) return;
    EXPECT_EQ(fileContents(file), c.expected);
    EXPECT_THAT(pendingRecords(), ::testing::Contains(path));
    EXPECT_EQ(uploadDataFilesSince(before).size(), 1u) << "the change's data must stay in the uploads folder";
    const std::size_t reads = recordedObjectRequests("GET", bucket, keyOf(path)).size();

    letUploadsFinish();
    EXPECT_EQ(fileContents(file), c.expected);
    EXPECT_EQ(object(path), c.expected);
    // Uploaded: its data file left the uploads folder, and the copy still
    // serves reads without a download.
    EXPECT_EQ(uploadDataFilesSince(before), std::vector<std::string>{});
    EXPECT_EQ(recordedObjectRequests("GET", bucket, keyOf(path)).size(), reads);
    connection_->dropCachedFileWithUpload(path);
    EXPECT_EQ(fileContents(file), c.expected) << "read back from the service";
  }
}

// Removing the file while its PUT is held: the removal waits for the PUT's
// answer and wins.
TEST_P(ChangesDuringUploadMountTest, RemoveWhileThePutIsInFlight) {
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
}

// A file above the multipart threshold: part 1 is held, part 2 starts once
// it is answered. Removed meanwhile, the upload stops there and is aborted
// (nothing stays open at the service); written meanwhile, the new content
// goes up once the file is quiet again.
TEST_P(ChangesDuringUploadMountTest, MultipartUploadStoppedMidwayIsAborted) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  ASSERT_TRUE(sendFilesInSmallParts());
  const std::string big = randomBytes((3ull << 20) + 1000, 7);
  auto openUploads = [] {
    auto uploads = TestService::shared().control("GET", std::string("/uploads/") + bucket);
    return uploads ? uploads->size() : 99;
  };

  ASSERT_TRUE(TestService::shared().control("DELETE", "/requests"));
  holdPut("/big.bin");
  writeFile(root + "/big.bin", big);
  waitForPut("/big.bin");
  ASSERT_EQ(::unlink((root + "/big.bin").c_str()), 0) << std::strerror(errno);
  letUploadsFinish();
  EXPECT_FALSE(hasObject("/big.bin"));
  EXPECT_EQ(openUploads(), 0u);
  // Stopped, not completed and deleted afterwards: an abort and no completion.
  auto withUploadId = [](const std::string& method) {
    auto requests = recordedObjectRequests(method, bucket, "big.bin");
    return std::count_if(requests.begin(), requests.end(), [](const nlohmann::json& r) {
      return r.value("query", "").find("uploadId=") != std::string::npos;
    });
  };
  EXPECT_EQ(withUploadId("POST"), 0);
  EXPECT_GE(withUploadId("DELETE"), 1);

  ASSERT_TRUE(TestService::shared().control("DELETE", "/requests"));
  holdPut("/big.bin");
  writeFile(root + "/big.bin", big);
  waitForPut("/big.bin");
  writeFile(root + "/big.bin", "small now");
  EXPECT_EQ(fileContents(root + "/big.bin"), "small now");
  letUploadsFinish();
  EXPECT_EQ(object("/big.bin"), "small now");
  EXPECT_EQ(openUploads(), 0u);
}

// A PUT held longer than the longest wait for a transfer (the engine clock
// runs 20 times faster here): the removal goes on without the upload, and
// the PUT that lands after it is deleted again. A file made again under the
// name uploads after it; a file moved onto the name waits for it (or the
// move is refused as busy), so the late deletion never takes it along.
class SlowPutMountTest : public ChangesDuringUploadMountTest {
 protected:
  SlowPutMountTest() : ChangesDuringUploadMountTest(20.0) {}
};

TEST_P(SlowPutMountTest, RemovalWinsOverAPutThatLandsAfterIt) {
  putObject("/other.txt", "other content");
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

  // Made again under the same name while the removed file's PUT is still
  // held: the new file's upload must land after it.
  startHeldUpload(root, "/again.txt", "removed content");
  if (HasFatalFailure()) return;
  ASSERT_EQ(::unlink((root + "/again.txt").c_str()), 0) << std::strerror(errno);
  writeFile(root + "/again.txt", "new content");
  letUploadsFinish();
  EXPECT_EQ(fileContents(root + "/again.txt"), "new content");
  EXPECT_EQ(object("/again.txt"), "new content");
  connection_->dropCachedFileWithUpload("/again.txt");
  EXPECT_EQ(fileContents(root + "/again.txt"), "new content") << "read back from the service";

  // Another file renamed onto the name meanwhile (a move on the service).
  startHeldUpload(root, "/target.txt", "removed content");
  if (HasFatalFailure()) return;
  ASSERT_EQ(::unlink((root + "/target.txt").c_str()), 0) << std::strerror(errno);
  const int renamed = ::rename((root + "/other.txt").c_str(), (root + "/target.txt").c_str());
  const int renameErrno = errno;
  letUploadsFinish();
  if (renamed == 0) {
    EXPECT_EQ(object("/target.txt"), "other content");
    EXPECT_FALSE(hasObject("/other.txt"));
  } else {
    EXPECT_EQ(renameErrno, EBUSY) << std::strerror(renameErrno);
    EXPECT_EQ(object("/other.txt"), "other content");
    EXPECT_FALSE(hasObject("/target.txt"));
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, SlowPutMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

INSTANTIATE_TEST_SUITE_P(Routes, ChangesDuringUploadMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

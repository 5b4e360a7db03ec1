// Uploads that keep failing, and fsync, through a real mount of a service
// bucket on both routes.
//
// - Files whose uploads the service keeps refusing wait out their pauses
//   without holding the places of the upload queue: a file written later
//   is uploaded at once.
// - A pending upload whose local data went (a bookkeeping fault) is settled
//   and logged, not tried again for good.
// - fsync of a file with a pending change flushes its upload file and notes
//   the flush, with the file's size and time, in its record.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "backend/ServiceMountTest.h"
#include "engine/cache/cacheObj.h"
#include "fileops/ServiceVolumeFiles.h"
#include "platform/network/Reachability.h"
#include "support/FileContents.h"

namespace korimo::test {
namespace {

class FailingUploadsMountTest : public ServiceMountTest {
 protected:
  void SetUp() override {
    ServiceMountTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The service answers, so the network is there: failures count.
    platform::setReachabilityProbe([](const std::string&) { return platform::Reachability::reachable; });
  }
  void TearDown() override {
    platform::setReachabilityProbe(nullptr);
    ServiceMountTest::TearDown();
  }

  static void writeFile(const std::string& file, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << file << ": " << std::strerror(errno);
    Descriptor held(fd);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
    EXPECT_EQ(held.close(), 0) << std::strerror(errno);
  }

  std::shared_ptr<cacheObj> entryOf(const std::string& path) { return connection_->cachedFile(path); }
};

TEST_P(FailingUploadsMountTest, UploadsThatKeepFailingLeaveTheQueueToOthers) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  // Every upload of a "stuck" file fails, however often it is tried.
  ASSERT_TRUE(TestService::shared().setKnob("s3Failures", nlohmann::json::array({{{"method", "PUT"},
                                                                                   {"keyPattern", "^stuck"},
                                                                                   {"status", 500},
                                                                                   {"count", -1}}})));
  constexpr int stuckFiles = 8;  // more than the uploads that go at once
  for (int i = 0; i < stuckFiles; ++i) writeFile(root + "/stuck" + std::to_string(i), "stuck " + std::to_string(i));
  // All of them failed once (the client's own retries of the request
  // included) and wait for their next try.
  std::set<int> seenWaiting;
  ASSERT_TRUE(eventually(
      [&] {
        for (int i = 0; i < stuckFiles; ++i) {
          auto entry = entryOf("/stuck" + std::to_string(i));
          if (entry && entry->waitingToRetry()) seenWaiting.insert(i);
        }
        return seenWaiting.size() == static_cast<std::size_t>(stuckFiles);
      },
      std::chrono::seconds(60)))
      << "only " << seenWaiting.size() << " of the stuck files were tried";

  // A file written now goes at its quiet time, not after the stuck ones gave
  // up (about 30 s here, or never while their failures do not count).
  writeFile(root + "/fresh.txt", "fresh bytes");
  EXPECT_TRUE(eventually([&] { return object("/fresh.txt") == std::optional<std::string>("fresh bytes"); },
                         std::chrono::seconds(10)))
      << "a new file was not uploaded while others kept failing";
  // The stuck files are still pending, their bytes readable and kept.
  for (int i = 0; i < stuckFiles; ++i) {
    const std::string path = "/stuck" + std::to_string(i);
    auto entry = entryOf(path);
    ASSERT_TRUE(entry) << path;
    EXPECT_TRUE(readWholeFile(root + path) == std::optional<std::string>("stuck " + std::to_string(i))) << path;
  }
  // Once the service takes them, they all go.
  ASSERT_TRUE(TestService::shared().setKnob("s3Failures", nlohmann::json::array()));
  for (int i = 0; i < stuckFiles; ++i) {
    const std::string path = "/stuck" + std::to_string(i);
    EXPECT_TRUE(eventually([&] { return object(path).has_value() || (entryOf(path) &&
                                                                       entryOf(path)->state() == cacheObjState::uploadError); },
                           std::chrono::seconds(60)))
        << path;
  }
}

TEST_P(FailingUploadsMountTest, AnUploadWhoseLocalDataWentIsSettledNotRetried) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", nlohmann::json::array({{{"method", "PUT"}, {"keyPattern", "^gone$"}, {"status", 500}, {"count", -1}}})));
  writeFile(root + "/gone", "lost locally");
  // Its first attempt failed (the client's own retries of the request
  // included): it waits for its next try.
  ASSERT_TRUE(eventually([&] { return entryOf("/gone") && entryOf("/gone")->waitingToRetry(); },
                         std::chrono::seconds(30)));
  auto entry = entryOf("/gone");
  ASSERT_TRUE(entry);
  const std::string local = entry->localUrl();
  // The fault: the upload file goes while the upload waits for its next try.
  ASSERT_EQ(::unlink(local.c_str()), 0) << local << ": " << std::strerror(errno);
  ASSERT_TRUE(TestService::shared().setKnob("s3Failures", nlohmann::json::array()));
  // Its next attempt finds nothing to send: the upload ends, its record
  // goes, and nothing is sent or tried again.
  EXPECT_TRUE(eventually([&] { return !entryOf("/gone") && uploadsQuiet(); }, std::chrono::seconds(30)))
      << "an upload without local data is still pending";
  EXPECT_EQ(uploadrecord::read(local).state, uploadrecord::State::missing);
  EXPECT_FALSE(hasObject("/gone"));
  const std::size_t puts = recordedObjectRequests("PUT", bucket, "gone").size();
  Clock::shared().advance(std::chrono::seconds(120));
  settle(std::chrono::milliseconds(500));
  EXPECT_EQ(recordedObjectRequests("PUT", bucket, "gone").size(), puts);
}

TEST_P(FailingUploadsMountTest, FsyncFlushesThePendingChangeAndNotesIt) {
  putObject("/remote.txt", "remote");
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  // Nothing uploads while the test looks: the file stays pending.
  FrozenClock frozen;
  const std::string bytes = randomBytes(1 << 20, 7);
  const std::string file = root + "/synced.bin";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  Descriptor held(fd);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  auto entry = entryOf("/synced.bin");
  ASSERT_TRUE(entry);
  const std::string local = entry->localUrl();
  EXPECT_FALSE(uploadrecord::read(local).record.contains("flushed")) << "noted before any fsync";

  for (const bool dataOnly : {false, true}) {
    SCOPED_TRACE(dataOnly ? "fdatasync" : "fsync");
    ASSERT_EQ(::pwrite(fd, "x", 1, dataOnly ? 10 : 20), 1);
    ASSERT_EQ(dataOnly ? ::fdatasync(fd) : ::fsync(fd), 0) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::stat(local.c_str(), &st), 0);
    const uploadrecord::Read record = uploadrecord::read(local);
    ASSERT_EQ(record.state, uploadrecord::State::readable);
    ASSERT_TRUE(record.record.contains("flushed")) << record.record.dump();
    EXPECT_EQ(record.record["flushed"].value("size", std::uint64_t{0}), static_cast<std::uint64_t>(st.st_size));
    EXPECT_EQ(record.record["flushed"].value("mtimeNs", std::int64_t{0}),
              static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
  }
  EXPECT_EQ(held.close(), 0);
  // A file with nothing pending here answers at once.
  const int other = ::open((root + "/remote.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0) << std::strerror(errno);
  Descriptor otherHeld(other);
  EXPECT_EQ(::fsync(other), 0) << std::strerror(errno);
}

INSTANTIATE_TEST_SUITE_P(Routes, FailingUploadsMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

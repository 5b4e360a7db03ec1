// Uploads through a real mount of a service bucket, on both routes, against
// a service that is slow or refuses: an upload whose answer is slow is sent
// once; a part that gets no answer in time is sent again alone, the parts
// stored are kept and the upload is neither restarted nor aborted; an upload
// the service refuses for good is not tried again, the user is told once and
// the file keeps its data and its record (and a multipart upload whose abort
// failed stays listed for the abort at the next start). Files whose uploads
// keep failing wait out their pauses without holding the places of the
// upload queue, so a file written later goes at once; a pending upload whose
// local data went (a bookkeeping fault) is settled and logged, not tried
// again for good; fsync of a file with a pending change flushes its upload
// file and notes the flush, with the file's size and time, in its record.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "backend/ServiceMountTest.h"
#include "engine/cache/cacheObj.h"
#include "engine/uploads/PendingUploadStore.h"
#include "fileops/ServiceVolumeFiles.h"
#include "engine/uploads/UploadRecordFile.h"
#include "foundation/Localizer.h"
#include "platform/network/Reachability.h"
#include "platform/s3/S3Client.h"
#include "support/FileContents.h"

namespace korimo::test {
namespace {

using nlohmann::json;

class SlowServiceUploadMountTest : public ServiceMountTest {
 protected:
  void SetUp() override {
    ServiceMountTest::SetUp();
    // The refusals must count as the service's answer, wherever the
    // machine's routes lead.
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

  // Moves the clock on until `done` holds (at most `limit` of real time).
  static bool clockUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return eventually(
        [&] {
          Clock::shared().advance(std::chrono::seconds(5));
          return done();
        },
        limit);
  }

  // How often each part number of `key` was sent (0: the PUTs of the whole
  // object), and how many multipart uploads were started and aborted.
  struct Sent {
    std::map<int, int> puts;
    int started = 0;
    int aborted = 0;
  };
  static Sent sentFor(const std::string& key) {
    Sent sent;
    for (const auto& r : recordedObjectRequests("PUT", bucket, key)) {
      const std::string query = r.value("query", "");
      const auto at = query.find("partNumber=");
      ++sent.puts[at == std::string::npos ? 0 : std::stoi(query.substr(at + 11))];
    }
    for (const auto& r : recordedObjectRequests("POST", bucket, key)) sent.started += r.value("query", "") == "uploads";
    for (const auto& r : recordedObjectRequests("DELETE", bucket, key)) {
      sent.aborted += r.value("query", "").find("uploadId=") != std::string::npos;
    }
    return sent;
  }

  static std::size_t openUploads() {
    auto uploads = TestService::shared().control("GET", std::string("/uploads/") + bucket);
    return uploads ? uploads->size() : 99;
  }

  std::vector<std::pair<std::string, std::string>> notifications() {
    std::lock_guard hold(shell_.shell->mu);
    return shell_.shell->notifications;
  }
};

// The service holds every PUT's answer longer than the idle timeout: each
// file and each part is sent once, and the service holds the files.
TEST_P(SlowServiceUploadMountTest, AnUploadWhoseAnswerIsSlowIsSentOnce) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  ASSERT_TRUE(sendFilesInSmallParts([](platform::S3Client& c) { c.setIdleTimeout(std::chrono::seconds(1)); }));
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3PutLatency", {{"ms", 2500}, {"keyPattern", "^(small|big)\\.bin$"}, {"count", -1}}));
  const std::string small = randomBytes(300000, 1);
  const std::string big = randomBytes((2ull << 20) + 1000, 2);
  writeFile(root + "/small.bin", small);
  writeFile(root + "/big.bin", big);
  ASSERT_TRUE(clockUntil([&] { return uploadsQuiet() && object("/small.bin") && object("/big.bin"); }));
  EXPECT_EQ(object("/small.bin"), small);
  EXPECT_EQ(object("/big.bin"), big);
  EXPECT_EQ(sentFor("small.bin").puts, (std::map<int, int>{{0, 1}}));
  const Sent parts = sentFor("big.bin");
  EXPECT_EQ(parts.puts, (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}));
  EXPECT_EQ(parts.started, 1);
  EXPECT_EQ(parts.aborted, 0);
  EXPECT_TRUE(notifications().empty());
}

// The first part's answer never comes: after the answer timeout that part
// alone is sent again, and the upload goes on with the parts it has.
TEST_P(SlowServiceUploadMountTest, APartWithoutAnswerIsSentAgainAlone) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  ASSERT_TRUE(sendFilesInSmallParts([](platform::S3Client& c) {
    c.setAnswerTimeout(std::chrono::seconds(3));
    c.setPartRetryPause(std::chrono::milliseconds(500));
  }));
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3PutLatency", {{"ms", 8000}, {"keyPattern", "^big\\.bin$"}, {"count", 1}, {"store", false}}));
  const std::string big = randomBytes((3ull << 20) + 1000, 3);
  writeFile(root + "/big.bin", big);
  ASSERT_TRUE(clockUntil([&] { return uploadsQuiet() && object("/big.bin"); }));
  EXPECT_EQ(object("/big.bin"), big);
  const Sent parts = sentFor("big.bin");
  EXPECT_EQ(parts.puts, (std::map<int, int>{{1, 2}, {2, 1}, {3, 1}, {4, 1}}));
  EXPECT_EQ(parts.started, 1) << "the upload was started again";
  EXPECT_EQ(parts.aborted, 0);
  EXPECT_EQ(openUploads(), 0u);
}

// The service refuses one file for good (403): it is sent once, marked
// failed, the user is told its name and the reason once, and it keeps its
// data and record; the other file goes up. A multipart upload refused the
// same way whose abort fails too stays listed with its record, from which
// the next start aborts it.
TEST_P(SlowServiceUploadMountTest, AnUploadRefusedForGoodIsToldOnceAndKept) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  ASSERT_TRUE(sendFilesInSmallParts());
  const std::string reason = "Uploads to this key are not allowed";
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures",
      json::array({{{"method", "PUT"}, {"keyPattern", "^refused"}, {"status", 403}, {"count", -1}, {"message", reason}},
                   {{"method", "DELETE"}, {"keyPattern", "^refused"}, {"status", 500}, {"count", -1}}})));
  const std::string big = randomBytes((2ull << 20) + 10, 4);
  writeFile(root + "/refused.txt", "kept here");
  writeFile(root + "/refused-big.bin", big);
  writeFile(root + "/fine.txt", "goes up");

  std::shared_ptr<cacheObj> small, large;
  ASSERT_TRUE(clockUntil([&] {
    small = connection_->cachedFile("/refused.txt");
    large = connection_->cachedFile("/refused-big.bin");
    return small && large && small->state() == cacheObjState::uploadError &&
           large->state() == cacheObjState::uploadError && object("/fine.txt");
  }));
  // Long past every retry pause: nothing was sent again.
  for (int i = 0; i < 10; ++i) Clock::shared().advance(std::chrono::seconds(60));
  ASSERT_TRUE(eventually([&] { return connection_->uploadQueue->operationCount() == 0; }));
  EXPECT_EQ(sentFor("refused.txt").puts, (std::map<int, int>{{0, 1}}));
  const Sent parts = sentFor("refused-big.bin");
  EXPECT_EQ(parts.puts, (std::map<int, int>{{1, 1}}));
  EXPECT_EQ(parts.started, 1);
  EXPECT_GE(parts.aborted, 1);
  EXPECT_EQ(object("/fine.txt"), "goes up");
  EXPECT_FALSE(hasObject("/refused.txt"));
  EXPECT_TRUE(small->uploadRefused());

  const auto told = notifications();
  ASSERT_EQ(told.size(), 2u);
  for (const auto& [title, detail] : told) {
    EXPECT_EQ(title, Localizer::localizedStringForKey("upload-failed-notif"));
    EXPECT_NE(detail.find(reason), std::string::npos) << detail;
  }
  EXPECT_TRUE(told[0].second.find("refused.txt") != std::string::npos ||
              told[1].second.find("refused.txt") != std::string::npos);

  // The data and the records stay; the file reads as written.
  EXPECT_EQ(fileContents(root + "/refused.txt"), "kept here");
  EXPECT_EQ(fileContents(root + "/refused-big.bin"), big);
  const json records = cacheObj::loadPendingUploads(connection_->className()).value_or(json::object());
  EXPECT_TRUE(records.contains(small->localUrl()));
  EXPECT_TRUE(records.contains(large->localUrl()));
  EXPECT_EQ(test::fileContents(small->localUrl()), "kept here");

  // The multipart upload whose abort failed is still open and listed.
  EXPECT_EQ(openUploads(), 1u);
  const auto listed = [&] {
    const uploadrecord::Read read = uploadrecord::read(large->localUrl());
    return read.state == uploadrecord::State::readable && read.record.contains("multipart")
               ? read.record["multipart"].size()
               : std::size_t{0};
  };
  EXPECT_EQ(listed(), 1u);
  // What the next start does with the record once the service lets it.
  ASSERT_TRUE(TestService::shared().setKnob("s3Failures", nullptr));
  abortInterruptedUploads(connection_, large->localUrl());
  EXPECT_EQ(openUploads(), 0u);
  EXPECT_EQ(listed(), 0u);
}

TEST_P(SlowServiceUploadMountTest, UploadsThatKeepFailingLeaveTheQueueToOthers) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  // Failures that do not count toward the limit of tries (as when the
  // network looks gone, or the local file cannot be read): the stuck
  // uploads are tried for as long as they fail.
  platform::setReachabilityProbe([](const std::string&) { return platform::Reachability::unreachable; });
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
          auto entry = connection_->cachedFile("/stuck" + std::to_string(i));
          if (entry && entry->waitingToRetry()) seenWaiting.insert(i);
        }
        return seenWaiting.size() == static_cast<std::size_t>(stuckFiles);
      },
      std::chrono::seconds(60)))
      << "only " << seenWaiting.size() << " of the stuck files were tried";

  // A file written now goes at its quiet time, not after the stuck ones gave
  // up (never, while their failures do not count).
  writeFile(root + "/fresh.txt", "fresh bytes");
  EXPECT_TRUE(eventually([&] { return object("/fresh.txt") == std::optional<std::string>("fresh bytes"); },
                         std::chrono::seconds(10)))
      << "a new file was not uploaded while others kept failing";
  // The stuck files are still pending, their bytes readable and kept.
  for (int i = 0; i < stuckFiles; ++i) {
    const std::string path = "/stuck" + std::to_string(i);
    auto entry = connection_->cachedFile(path);
    ASSERT_TRUE(entry) << path;
    EXPECT_TRUE(readWholeFile(root + path) == std::optional<std::string>("stuck " + std::to_string(i))) << path;
  }
  // Once the service takes them, they all go.
  ASSERT_TRUE(TestService::shared().setKnob("s3Failures", nlohmann::json::array()));
  for (int i = 0; i < stuckFiles; ++i) {
    const std::string path = "/stuck" + std::to_string(i);
    EXPECT_TRUE(eventually([&] { return object(path).has_value(); }, std::chrono::seconds(60))) << path;
  }
}

TEST_P(SlowServiceUploadMountTest, AnUploadWhoseLocalDataWentIsSettledNotRetried) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", nlohmann::json::array({{{"method", "PUT"}, {"keyPattern", "^gone$"}, {"status", 500}, {"count", -1}}})));
  writeFile(root + "/gone", "lost locally");
  // Its first attempt failed (the client's own retries of the request
  // included): it waits for its next try.
  ASSERT_TRUE(eventually([&] { return connection_->cachedFile("/gone") && connection_->cachedFile("/gone")->waitingToRetry(); },
                         std::chrono::seconds(30)));
  auto entry = connection_->cachedFile("/gone");
  ASSERT_TRUE(entry);
  const std::string local = entry->localUrl();
  // The fault: the upload file goes while the upload waits for its next try.
  ASSERT_EQ(::unlink(local.c_str()), 0) << local << ": " << std::strerror(errno);
  ASSERT_TRUE(TestService::shared().setKnob("s3Failures", nlohmann::json::array()));
  // Its next attempt finds nothing to send: the upload ends, its record
  // goes, and nothing is sent or tried again.
  EXPECT_TRUE(eventually([&] { return !connection_->cachedFile("/gone") && uploadsQuiet(); }, std::chrono::seconds(30)))
      << "an upload without local data is still pending";
  EXPECT_EQ(uploadrecord::read(local).state, uploadrecord::State::missing);
  EXPECT_FALSE(hasObject("/gone"));
  const std::size_t puts = recordedObjectRequests("PUT", bucket, "gone").size();
  Clock::shared().advance(std::chrono::seconds(120));
  settle(std::chrono::milliseconds(500));
  EXPECT_EQ(recordedObjectRequests("PUT", bucket, "gone").size(), puts);
}

TEST_P(SlowServiceUploadMountTest, FsyncFlushesThePendingChangeAndNotesIt) {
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
  auto entry = connection_->cachedFile("/synced.bin");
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

INSTANTIATE_TEST_SUITE_P(Routes, SlowServiceUploadMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

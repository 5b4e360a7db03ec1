// Files this client wrote, through a real mount of a service bucket on both
// routes: the client stops with their uploads pending and starts again;
// the service stores each upload slowly and hands out its listings in
// small, slow pages, so that uploads finish while the folder's listing is
// read. Every file stays listed and found with the size and bytes written
// last, through every listing read meanwhile (a file overwritten with a
// bigger one included).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>

#include "backend/ServiceMountTest.h"
#include "engine/uploads/PendingUploadStore.h"
#include "fileops/ServiceVolumeFiles.h"
#include "foundation/CallDeadline.h"
#include "support/CallTimeLimitScope.h"
#include "support/FileContents.h"

namespace korimo::test {
namespace {

class OwnFilesStayListedMountTest : public ServiceMountTest {
 protected:
  void TearDown() override {
    (void)TestService::shared().setKnob("s3PutLatency", nullptr);
    (void)TestService::shared().setKnob("s3ListPageSize", nullptr);
    (void)TestService::shared().setKnob("s3GetLatencyMs", 0);
    ServiceMountTest::TearDown();
  }

  static void writeFile(const std::string& file, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << file << ": " << std::strerror(errno);
    Descriptor held(fd);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
    EXPECT_EQ(held.close(), 0) << std::strerror(errno);
  }
  static std::set<std::string> listed(const std::string& folder) {
    std::set<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    EXPECT_NE(dir, nullptr) << folder << ": " << std::strerror(errno);
    if (dir == nullptr) return names;
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(dir);
    return names;
  }
  // The size a lookup answers; -errno when it fails.
  static long long sizeOf(const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -errno;
  }
  void letUploadsFinish() {
    ASSERT_TRUE(eventually(
        [&] {
          Clock::shared().advance(std::chrono::seconds(5));
          return uploadsQuiet();
        },
        std::chrono::seconds(60)));
  }
};

TEST_P(OwnFilesStayListedMountTest, FilesWrittenHereStayThroughListingsReadWhileUploadsFinish) {
  std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(::mkdir((root + "/r").c_str(), 0755), 0) << std::strerror(errno);
  // A file uploaded before, overwritten with a bigger one below.
  const std::string small = randomBytes(87495, 1);
  const std::string big = randomBytes(600000, 2);
  writeFile(root + "/r/over", small);
  ASSERT_TRUE(eventually(
      [&] {
        Clock::shared().advance(std::chrono::seconds(5));
        return uploadsQuiet() && object("/r/over") == small;
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(sizeOf(root + "/r/over"), static_cast<long long>(small.size()));

  // Files written and the client stopped before any of them is uploaded.
  std::map<std::string, std::string> files;
  {
    FrozenClock frozen;
    for (int i = 0; i < 60; ++i) {
      const std::string name = "f" + std::to_string(i);
      files[name] = randomBytes(100 + static_cast<std::size_t>(i) * 7, 100 + i);
      writeFile(root + "/r/" + name, files[name]);
    }
    writeFile(root + "/r/over", big);
    files["over"] = big;
  }
  // Well inside the quiet time before the uploads.
  connection_->close();
  ASSERT_FALSE(hasObject("/r/f0"));

  // The next start: the service stores each upload slowly and lists in
  // small, slow pages.
  ASSERT_TRUE(TestService::shared().setKnob("s3PutLatency", {{"ms", 300}, {"keyPattern", "^r/"}, {"count", -1}}));
  ASSERT_TRUE(TestService::shared().setKnob("s3ListPageSize", 10));
  ASSERT_TRUE(TestService::shared().setKnob("s3GetLatencyMs", 150));
  Clock::shared().setScale(5.0);
  auto restored = korimoConnectionClass().connectionForOptions(options(), true);
  ASSERT_TRUE(restored);
  cleanup_.add(restored);
  EXPECT_EQ(restorePendingUploads(restored), files.size());
  root = mountAndWait();
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(connection_, restored);

  // While the uploads finish, the listing is read again and again; every
  // file is listed and found with the size written last every time.
  std::set<std::string> names;
  for (const auto& [name, bytes] : files) names.insert(name);
  int rounds = 0;
  bool done = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    done = uploadsQuiet();
    // The cached listing expires: the next lookup reads it again.
    Clock::shared().advance(std::chrono::minutes(3));
    ++rounds;
    const std::set<std::string> shown = listed(root + "/r");
    for (const auto& name : names) EXPECT_TRUE(shown.count(name)) << name << " not listed in round " << rounds;
    for (const auto& [name, bytes] : files) {
      EXPECT_EQ(sizeOf(root + "/r/" + name), static_cast<long long>(bytes.size())) << name << " in round " << rounds;
    }
    if (::testing::Test::HasFailure()) break;
  }
  ASSERT_TRUE(done) << "the uploads did not finish";
  EXPECT_GT(rounds, 1);
  for (const auto& [name, bytes] : files) {
    EXPECT_EQ(fileContents(root + "/r/" + name), bytes) << name;
    EXPECT_EQ(object("/r/" + name), bytes) << name;
  }
}

// Right after a restart with uploads pending, the folder's first listing
// comes in slow pages and takes twice the call's time limit: `ls` answers
// within the limit with the pending files (and nothing that is not there),
// and once the listing has come, with every file, the service's and the
// pending ones; once that listing expired, the next `ls` answers from it at
// once while the fresh one comes.
TEST_P(OwnFilesStayListedMountTest, AfterARestartASlowListingShowsEveryFileAndItsExpiryHoldsNothing) {
  std::map<std::string, std::string> stored;
  for (int i = 0; i < 60; ++i) stored["s/o" + std::to_string(i)] = "stored " + std::to_string(i);
  ASSERT_TRUE(TestService::shared().putObjects(bucket, stored));
  std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  std::set<std::string> names;
  for (const auto& [key, bytes] : stored) names.insert(key.substr(2));
  {
    FrozenClock frozen;
    for (int i = 0; i < 20; ++i) {
      names.insert("p" + std::to_string(i));
      writeFile(root + "/s/p" + std::to_string(i), "pending " + std::to_string(i));
    }
  }
  connection_->close();
  ASSERT_FALSE(hasObject("/s/p0"));

  CallTimeLimitScope callLimit(2.0);
  ASSERT_TRUE(TestService::shared().setKnob("s3ListPageSize", 10));  // 6 pages, 0.7 s each
  ASSERT_TRUE(TestService::shared().setKnob("s3GetLatencyMs", 700));
  auto restored = korimoConnectionClass().connectionForOptions(options(), true);
  ASSERT_TRUE(restored);
  cleanup_.add(restored);
  EXPECT_EQ(restorePendingUploads(restored), 20u);
  root = mountAndWait();
  ASSERT_FALSE(root.empty());

  const auto start = std::chrono::steady_clock::now();
  const std::set<std::string> first = listed(root + "/s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500)) << "the listing held the call";
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(first.count("p" + std::to_string(i))) << i;
  for (const std::string& name : first) EXPECT_TRUE(names.count(name)) << name;
  EXPECT_TRUE(eventually([&] { return listed(root + "/s") == names; }, std::chrono::seconds(30)));
  Clock::shared().advance(std::chrono::minutes(3));  // it expires
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(listed(root + "/s"), names);
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(1900))
      << "the expired listing held the call";
  letUploadsFinish();
}

INSTANTIATE_TEST_SUITE_P(Routes, OwnFilesStayListedMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

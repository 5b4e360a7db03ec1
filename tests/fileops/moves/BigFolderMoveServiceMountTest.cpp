// A folder whose listing takes longer as a whole than a request waits for a
// stalled transfer, on a real mount of a service bucket, on both routes: its
// plan is read page by page while the pages keep coming, however long the
// whole listing takes, and the rename moves every object.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "backend/ServiceMountTest.h"
#include "engine/moves/MoveJournal.h"
#include "foundation/Constants.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BigFolderMoveServiceMountTest : public ServiceMountTest {
 protected:
  BigFolderMoveServiceMountTest() : ServiceMountTest(10.0) {}

  bool moveRunning() const { return !MoveJournal::shared().movesOf(*connection_).empty(); }

  // The listing requests of the whole tree below `prefix` (no delimiter)
  // the service has received.
  static std::size_t treeListings(const std::string& prefix) {
    std::size_t n = 0;
    std::string asked = "prefix=";
    for (char c : prefix) asked += c == '/' ? std::string("%2F") : std::string(1, c);
    for (const auto& r : TestService::shared().recordedRequests()) {
      const std::string query = r.value("query", "");
      const std::string path = r.value("path", "");
      if (r.value("service", "") == "s3" && r.value("method", "") == "GET" &&
          (path == std::string("/") + bucket || path == std::string("/") + bucket + "/") &&
          query.find(asked) != std::string::npos && query.find("delimiter") == std::string::npos) {
        ++n;
      }
    }
    return n;
  }
};

// Folder A of 12 files and its marker, listed one key a page, each page
// answered after a fifth of the request's wait for a stalled transfer: every
// page arrives well within that wait, the whole listing takes more than
// twice as long. The rename answers success, and every object ends at the
// new name with its bytes.
TEST_P(BigFolderMoveServiceMountTest, APlanWhosePagesKeepComingIsReadToItsEnd) {
  constexpr int files = 12;
  for (int i = 0; i < files; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d", i);
    putObject(std::string("/A/") + name, std::string("bytes of ") + name);
  }
  putFolder("/A");
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());
  const fs::path root(mountPath);
  ASSERT_TRUE(fs::is_directory(root / "A"));

  // The wait in real time (the clock runs 10 times faster); only listings
  // (GETs: the move itself HEADs, copies and deletes) are slow.
  const int pageMs = static_cast<int>(transferWaitTimeout * 1000 / 10 / 5);
  ASSERT_TRUE(TestService::shared().setKnob("s3ListPageSize", 1));
  ASSERT_TRUE(TestService::shared().setKnob("s3GetLatencyMs", pageMs));
  const std::size_t before = treeListings("A/");
  std::error_code ec;
  fs::rename(root / "A", root / "B", ec);
  const std::size_t pages = treeListings("A/") - before;
  ASSERT_TRUE(TestService::shared().setKnob("s3GetLatencyMs", nullptr));
  ASSERT_TRUE(TestService::shared().setKnob("s3ListPageSize", nullptr));
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_GT(pages, static_cast<std::size_t>(2 * 5)) << "the listing was not longer than twice the request's wait";

  ASSERT_TRUE(eventually([&] { return !moveRunning(); }, 60s)) << "the move did not end";
  EXPECT_TRUE(TestService::shared().listKeys(bucket, "A/").empty());
  for (int i = 0; i < files; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d", i);
    EXPECT_EQ(object(std::string("/B/") + name), std::string("bytes of ") + name) << name;
  }
  EXPECT_TRUE(hasObject("/B/"));
  EXPECT_TRUE(fs::is_directory(root / "B"));
  EXPECT_FALSE(fs::exists(root / "A"));
}

INSTANTIATE_TEST_SUITE_P(Routes, BigFolderMoveServiceMountTest, ::testing::Values(Route::fuse, Route::hvd),
                         routeName);

}  // namespace
}  // namespace korimo::test

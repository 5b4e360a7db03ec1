// The download cache through a real mount on the service connection, both
// routes: a copy of an object that another client changed on the service is
// not served once the folder's listing was read again, and a download cut
// short is never served as a complete copy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "backend/ServiceMountTest.h"
#include "fileops/ServiceVolumeFiles.h"

namespace korimo::test {
namespace {

using namespace std::chrono_literals;

class CachedCopyServiceMountTest : public ServiceMountTest {};

// Read once or written here and uploaded (either way the copy is cached),
// changed by another client, the listing expires: the next read shows the
// new object, and an unchanged one is still read from its copy. The kernel asks for the
// attributes again after its own short timeout, so the read is retried
// until then.
TEST_P(CachedCopyServiceMountTest, ObjectChangedOnTheServiceIsNotServedFromTheOldCopy) {
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());
  struct Row {
    const char* name;
    std::string before, after;
  };
  const Row rows[] = {
      {"grown.txt", "the first version\n", "the second version, written by another client\n"},
      {"shrunk.bin", randomBytes(300000, 1), randomBytes(1000, 2)},
  };
  for (const Row& row : rows) putObject(std::string("/") + row.name, row.before);
  const std::string unchanged = randomBytes(5000, 3);
  putObject("/unchanged.bin", unchanged);
  for (const Row& row : rows) {
    EXPECT_EQ(readWithReadCalls(mountPath + "/" + row.name), row.before) << row.name;
  }
  EXPECT_EQ(readWithReadCalls(mountPath + "/unchanged.bin"), unchanged);
  // A file written here keeps its local copy once uploaded.
  const Row written{"written.txt", "written through the volume\n", "then replaced by another client\n"};
  {
    std::ofstream out(mountPath + "/written.txt", std::ios::binary);
    out << written.before;
  }
  ASSERT_TRUE(eventually([&] { return object("/written.txt") == written.before && uploadsQuiet(); }, 30s))
      << "the written file was not uploaded";
  for (const Row& row : rows) putObject(std::string("/") + row.name, row.after);
  putObject("/written.txt", written.after);
  // The listing read at the mount is past its lifetime now.
  Clock::shared().advance(std::chrono::minutes(5));
  std::vector<Row> all(std::begin(rows), std::end(rows));
  all.push_back(written);
  for (const Row& row : all) {
    std::optional<std::string> seen;
    EXPECT_TRUE(eventually(
        [&] {
          seen = readWithReadCalls(mountPath + "/" + row.name);
          return seen == row.after;
        },
        10s))
        << row.name << ": still read " << (seen ? std::to_string(seen->size()) + " bytes" : "nothing")
        << " (the old copy has " << row.before.size() << ")";
  }
  // A copy the listing still agrees with is read from the cache.
  EXPECT_EQ(readWithReadCalls(mountPath + "/unchanged.bin"), unchanged);
  EXPECT_EQ(recordedObjectRequests("GET", bucket, "unchanged.bin").size(), 1u);
}

// The service cuts every answer for the object after 16 KiB, less than a
// hundredth of it, so that no attempt gets far enough to be taken up again:
// the read fails, nothing of it stays as the object's copy, and once the
// service answers in full the object reads whole.
TEST_P(CachedCopyServiceMountTest, DownloadCutShortIsNeverServedAsComplete) {
  const std::string bytes = randomBytes(3 << 20, 21);
  putObject("/cut.bin", bytes);
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());
  ASSERT_TRUE(TestService::shared().setKnob("dropAfterBytes",
                                            {{"bytes", 16 << 10}, {"count", -1}, {"keyPattern", "^cut"}}));
  const std::optional<std::string> cut = readWithReadCalls(mountPath + "/cut.bin");
  EXPECT_FALSE(cut) << "read " << cut->size() << " bytes without an error through a cut connection";
  ASSERT_TRUE(TestService::shared().setKnob("dropAfterBytes", nullptr));
  const std::optional<std::string> whole = readWithReadCalls(mountPath + "/cut.bin");
  ASSERT_TRUE(whole) << "the object does not read after the service recovered";
  EXPECT_EQ(whole->size(), bytes.size());
  EXPECT_TRUE(*whole == bytes) << "the copy read after the cut download differs from the object";
}

INSTANTIATE_TEST_SUITE_P(Routes, CachedCopyServiceMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

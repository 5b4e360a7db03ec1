// A start on a full disk: the settings cannot be saved, yet the start-up
// sweep keeps every upload the last run left pending, and the restored
// uploads reach the service while the disk stays full.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "engine/uploads/UploadSweep.h"
#include "engine/uploads/PendingUploadStore.h"
#include "fileops/SmallDiskMountTest.h"

namespace korimo::test {
namespace {

using FullDiskRestartTest = SmallDiskMountTest;

TEST_P(FullDiskRestartTest, PendingUploadsSurviveAStartOnAFullDisk) {
  const std::map<std::string, std::string> files{{"/a.txt", "written before the restart"},
                                                 {"/b.bin", randomBytes(200 << 10, 7)}};
  std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  {
    FrozenClock frozen;  // nothing is sent before the run ends
    for (const auto& [name, bytes] : files) {
      Descriptor f{::open((root + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
      ASSERT_GE(f.fd, 0) << std::strerror(errno);
      ASSERT_EQ(writePieces(f.fd, bytes).second, 0);
      ASSERT_EQ(f.close(), 0);
    }
    connection_->close();  // the run ends; the files and their records stay
  }

  // The next run starts with no room at all.
  ASSERT_TRUE(disk_->fillLeaving(0));
  SmallDisk::reloadSettings();
  standardUserDefaults().setBool(true, "FullDiskRestartTest.probe");
  EXPECT_FALSE(standardUserDefaults().synchronize()) << "the disk is not full";
  const UploadSweepReport report = sweepStrayUploads(appDelegate().uploadsFolderPath(), korimoClassName);
  EXPECT_FALSE(report.skipped);
  EXPECT_EQ(report.deleted, 0);
  EXPECT_EQ(report.kept, 2);

  root = mountAndWait();
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(restorePendingUploads(connection_), 2u);
  EXPECT_TRUE(eventuallyAfterPumps([&] {
    for (const auto& [name, bytes] : files) {
      if (object(name) != bytes) return false;
    }
    return uploadsQuiet();
  }));
}

INSTANTIATE_TEST_SUITE_P(Routes, FullDiskRestartTest, ::testing::Values(Route::fuse), routeName);

}  // namespace
}  // namespace korimo::test

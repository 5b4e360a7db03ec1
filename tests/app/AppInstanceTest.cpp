// One client at a time, and the clean-up of stale volumes that never
// deletes through a mount.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>

#include "app/InstanceLock.h"
#include "app/StaleMountCleanup.h"
#include "platform/mounts/MountTable.h"
#include "support/TempDir.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;

// The second is refused while the first lives; the third succeeds because destroying the first
// gives the lock up.
TEST(AppInstance, OnlyOneHolderOfTheLockAtATime) {
  auto first = std::make_unique<InstanceLock>();
  ASSERT_TRUE(first->held());
  {
    InstanceLock second;
    EXPECT_FALSE(second.held());
  }
  first.reset();
  InstanceLock third;
  EXPECT_TRUE(third.held());
}

TEST(AppStaleMounts, FoldersWithContentStayAndEmptyOnesGo) {
  TempDir dir("vols");
  const fs::path volumes = dir.path() / ".KorimoClient";
  fs::create_directories(volumes / "empty");
  fs::create_directories(volumes / "full");
  std::ofstream(volumes / "full" / "keep.txt") << "user data";
  StaleMountReport report = cleanUpStaleMounts(volumes.string());
  EXPECT_FALSE(fs::exists(volumes / "empty"));
  EXPECT_TRUE(fs::exists(volumes / "full" / "keep.txt"));
  // Of the two folders only full is left in place, so the count is 1.
  EXPECT_EQ(report.kept, 1);
}

// A bind mount makes store's files appear under bucket, so a recursive delete there would remove
// object.bin from store itself.
TEST(AppStaleMounts, ALiveMountIsDetachedAndNothingBehindItIsDeleted) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  TempDir dir("vols");
  const fs::path volumes = dir.path() / ".KorimoClient";
  const fs::path store = dir.path() / "store";
  fs::create_directories(volumes / "bucket");
  fs::create_directories(store / "sub");
  std::ofstream(store / "sub" / "object.bin") << "remote object";
  // Root may still be refused, for instance in a container without the mount capability, so this
  // skips too.
  if (::mount(store.c_str(), (volumes / "bucket").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mount refused: " << std::strerror(errno);
  }
  ASSERT_TRUE(platform::isMountPoint((volumes / "bucket").string()));
  StaleMountReport report = cleanUpStaleMounts(volumes.string());
  // Detaches a mount the clean-up left, before the checks, so it does not outlast the test.
  if (platform::isMountPoint((volumes / "bucket").string())) ::umount2((volumes / "bucket").c_str(), MNT_DETACH);
  EXPECT_GE(report.unmounted, 1);
  EXPECT_TRUE(fs::exists(store / "sub" / "object.bin")) << "deleted through the mount";
  // Once detached, bucket is an empty folder again and goes like the one in the test above.
  EXPECT_FALSE(fs::exists(volumes / "bucket"));
}

}  // namespace
}  // namespace korimo::test

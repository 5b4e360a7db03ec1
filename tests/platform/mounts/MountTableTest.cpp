/*
 * Checks the parsing of mount tables, the running of helper programs with a deadline, and the
 * removal and forced unmount of mount folders. Parsing works on a fixed text, while the other
 * tests use the live system. Those that need a real FUSE volume skip themselves when FUSE cannot
 * be used. They put a node into the volume's in-memory delegate, mount it, act on its path, and
 * can then ask the delegate whether the stored data survived. Failures are compared as exact error
 * values, since each cause has its own.
 */
#include "platform/mounts/MountTable.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/fuse/MemoryVolume.h"
#include "kernel/fuse/MountedVolume.h"
#include "support/TempDir.h"

namespace korimo::platform {
namespace {

using namespace std::string_literals;

TEST(MountTableTest, ParsesMountInfoLinesAndUndoesEscapes) {
  const std::string text =
      "22 27 0:21 / /sys rw,relatime shared:7 - sysfs sysfs rw\n"
      "36 35 98:0 /mnt1 /mnt/my\\040disk rw,noatime master:1 shared:2 - ext3 /dev/root "
      "rw,errors=continue\n"
      "40 27 0:50 / /home/u/.KorimoClient/a\\011b\\012c\\134d\\040caf\xC3\xA9 rw,nosuid,nodev - "
      "fuse.korimo "
      "korimo:My\\040Box rw,user_id=1000,group_id=1000,allow_other,default_permissions\n"
      "garbage line without fields\n"
      "41 27 0:51 / /no/separator rw shared:1 ext4 /dev/x rw\n"
      "42 27 0:52 / /trailing\\04 rw - tmpfs tmpfs rw";
  auto entries = parseMountInfo(text);
  // Six lines go in and four come out: the garbage line and the one without the " - " separator
  // are dropped without ending the parse. The last line counts although no newline follows it.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].mountPoint, "/sys");
  EXPECT_EQ(entries[0].fsType, "sysfs");

  // The parser sees a backslash and the digits 040, octal for 32, a space.
  EXPECT_EQ(entries[1].mountPoint, "/mnt/my disk");
  EXPECT_EQ(entries[1].root, "/mnt1");
  EXPECT_EQ(entries[1].major, 98u);
  EXPECT_EQ(entries[1].mountOptions, "rw,noatime");
  // The number of optional fields before the separator varies: one on the first line, two here,
  // none on the third. The type, source and super options can therefore only be found by counting
  // from the separator.
  EXPECT_EQ(entries[1].fsType, "ext3");
  EXPECT_EQ(entries[1].source, "/dev/root");
  EXPECT_EQ(entries[1].superOptions, "rw,errors=continue");

  // Octal 011 is a tab, 012 a newline and 134 the backslash itself. The unescaped bytes C3 A9 pass
  // through unchanged.
  EXPECT_EQ(entries[2].mountPoint, "/home/u/.KorimoClient/a\tb\nc\\d caf\xC3\xA9");
  EXPECT_EQ(entries[2].minor, 50u);
  EXPECT_EQ(entries[2].fsType, "fuse.korimo");
  EXPECT_EQ(entries[2].source, "korimo:My Box");

  // Two digits follow the backslash where an escape needs three.
  EXPECT_EQ(entries[3].mountPoint, "/trailing\\04") << "an incomplete escape stays as it is";
}

TEST(MountTableTest, TheRealTableHasTheRoot) {
  auto points = currentMountPoints();
  EXPECT_NE(std::find(points.begin(), points.end(), "/"), points.end());
  EXPECT_TRUE(isMountPoint("/"));
  EXPECT_TRUE(isMountPoint("/proc"));
  test::TempDir dir;
  EXPECT_FALSE(isMountPoint(dir.path().string()));
}

TEST(MountTableTest, ProgramsRunWithAnArgumentVectorAndABoundedWait) {
  EXPECT_TRUE(runProgram({"true"}, 5000).ok());
  // Blanks and shell characters reach the program as they are.
  EXPECT_TRUE(runProgram({"test", "a b;$(x)", "=", "a b;$(x)"}, 5000).ok());

  Status failed = runProgram({"false"}, 5000);
  ASSERT_FALSE(failed.ok());
  // A program that ran and failed is reported in its own domain with the exit status as code. One
  // that could not be started gives a POSIX error, as the next case shows.
  EXPECT_EQ(failed.error().domain, "ProgramExit");
  EXPECT_EQ(failed.error().code, 1);

  Status missing = runProgram({"/nonexistent/korimo-no-such-program"}, 5000);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), posixError(ENOENT));

  auto start = std::chrono::steady_clock::now();
  // The deadline of 200 ms lies far below the 30 seconds of sleep, and the limit of 5 seconds
  // leaves room for a slow machine while still proving the kill.
  Status slow = runProgram({"sleep", "30"}, 200);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error(), posixError(ETIMEDOUT));
  EXPECT_LT(took, std::chrono::seconds(5)) << "killed at the deadline, not waited for";
}

TEST(MountTableTest, RemovingAMountFolderNeverTouchesItsContents) {
  test::TempDir dir;
  const std::string plain = (dir / "plain").string();
  std::filesystem::create_directory(plain);
  std::ofstream(plain + "/keep.txt") << "mine";
  Status notEmpty = removeMountFolder(plain);
  ASSERT_FALSE(notEmpty.ok());
  // The refusal must come from the folder not being empty. A recursive delete would succeed here
  // and take keep.txt with it.
  EXPECT_EQ(notEmpty.error(), posixError(ENOTEMPTY));
  EXPECT_TRUE(std::filesystem::exists(plain + "/keep.txt"));

  Status missing = removeMountFolder((dir / "missing").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), posixError(ENOENT));

  const std::string empty = (dir / "empty").string();
  std::filesystem::create_directory(empty);
  EXPECT_TRUE(removeMountFolder(empty).ok());
  EXPECT_FALSE(std::filesystem::exists(empty));
}

TEST(MountTableTest, AMountedFolderIsRefused) {
  if (auto why = test::fuseUnavailableReason()) GTEST_SKIP() << *why;
  test::TempDir dir;
  test::MountedVolume volume(dir / "Volume");
  volume.delegate->put("/object", {FileType::regular, "user data", std::nullopt, std::nullopt});
  ASSERT_TRUE(volume.mount());

  // Deleting through a live mount would reach the volume's own data, so a mounted folder has to be
  // refused before anything in it is touched.
  Status busy = removeMountFolder(volume.path.string());
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), posixError(EBUSY));
  // Asked of the delegate, not through the mount: this shows that no delete request got as far as
  // the stored data.
  EXPECT_TRUE(volume.delegate->node("/object"));
  EXPECT_TRUE(isMountPoint(volume.path.string()));

  volume.fs->unmount();
  // With the volume gone, only the empty folder beneath it is left, and that may be removed. The
  // object still exists in the delegate afterwards.
  EXPECT_TRUE(removeMountFolder(volume.path.string()).ok());
  EXPECT_FALSE(std::filesystem::exists(volume.path));
  EXPECT_TRUE(volume.delegate->node("/object"));
}

TEST(MountTableTest, ForcedUnmountDetachesABusyVolume) {
  if (auto why = test::fuseUnavailableReason()) GTEST_SKIP() << *why;
  test::TempDir dir;
  test::MountedVolume volume(dir / "Volume");
  volume.delegate->put("/f", {FileType::regular, "data", std::nullopt, std::nullopt});
  ASSERT_TRUE(volume.mount());
  // The open descriptor is what makes the volume busy, so it has to stay open across the forced
  // unmount.
  int fd = ::open(volume.at("/f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  ASSERT_TRUE(forceUnmount(volume.path.string()).ok());
  // The path is free at once, although the open file is still being served.
  EXPECT_FALSE(isMountPoint(volume.path.string()));
  // The open file keeps the detached volume alive until it is closed;
  // then the loop ends and the layer reports the unmount.
  char buffer[8] = {};
  // The file holds the four bytes of "data", so a read into the larger buffer returns 4. An error
  // would show that the detach had cut off the open file.
  EXPECT_EQ(::read(fd, buffer, sizeof buffer), 4);
  ::close(fd);
  EXPECT_TRUE(volume.log.waitFor(fuseDidUnmountNotification, volume.path.string()));
}

// The volume ended between the caller's look and the forced unmount (as at
// every quit, when the request loop has already let go): no failure is
// answered or logged, since nothing is left mounted.
TEST(MountTableTest, AForcedUnmountOfAVolumeAlreadyGoneIsNoFailure) {
  test::TempDir dir;
  const std::string never = (dir / "never-mounted").string();
  std::filesystem::create_directory(never);
  ::testing::internal::CaptureStderr();
  // This half needs no FUSE, which is why the skip comes only after it.
  EXPECT_TRUE(forceUnmount(never).ok());
  // Looks for the word "failed" alone, so other output on stderr does not break the test.
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("failed"), std::string::npos);

  if (auto why = test::fuseUnavailableReason()) GTEST_SKIP() << *why;
  test::MountedVolume volume(dir / "Volume");
  ASSERT_TRUE(volume.mount());
  volume.fs->unmount();
  // Makes sure the volume is gone beforehand. Otherwise the call below would be an ordinary forced
  // unmount and prove nothing.
  ASSERT_FALSE(isMountPoint(volume.path.string()));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(forceUnmount(volume.path.string()).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("failed"), std::string::npos);
}

}  // namespace
}  // namespace korimo::platform

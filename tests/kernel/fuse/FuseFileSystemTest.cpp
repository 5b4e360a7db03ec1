// Requests through a real mount reach the delegate and come back as a
// program sees them: plain POSIX calls against a MemoryVolume.
#include "kernel/fuse/FuseFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kernel/fuse/MemoryVolume.h"
#include "kernel/fuse/MountedVolume.h"
#include "support/TempDir.h"

namespace korimo::platform {
namespace {

using test::MemoryVolume;
using test::MountedVolume;

// Returns the names readdir gives, "." and ".." included, so the expected sets must list those two
// as well. A folder that cannot be opened yields one made-up name holding the errno, which makes
// the comparison fail and print the cause. The set drops order and duplicates.
std::set<std::string> listing(const std::string& folder) {
  std::set<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return {"<opendir errno " + std::to_string(errno) + ">"};
  while (dirent* entry = ::readdir(dir)) names.insert(entry->d_name);
  ::closedir(dir);
  return names;
}

// Reads from offset to the end of the file. pread takes its position as an argument, so the loop
// has to advance offset itself; a return of 0 marks the end. A failed open comes back as text with
// the errno, so it shows up in the EXPECT_EQ output.
std::string readAll(const std::string& path, off_t offset = 0) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<open errno " + std::to_string(errno) + ">";
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::pread(fd, buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  ::close(fd);
  return text;
}

// errno of a call that must fail, or 0 when it succeeded.
int errnoOfCall(int result) { return result < 0 ? errno : 0; }

using test::fileNode;

class FuseVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is then not run, so volume_ may stay null
    // here. A failed ASSERT_TRUE on the mount stops the test in the same way.
    if (auto why = test::fuseUnavailableReason()) GTEST_SKIP() << *why;
    volume_ = std::make_unique<MountedVolume>(dir_ / "Test Volume");
    ASSERT_TRUE(volume_->mount());
  }

  MountedVolume& volume() { return *volume_; }
  // The tree behind the mount, reached without going through the kernel. Tests use it to plant
  // nodes and to check what a POSIX call really changed.
  MemoryVolume& tree() { return *volume_->delegate; }

  // Declared before volume_ on purpose of order: members are destroyed in reverse, so the mounted
  // volume goes first and the folder that holds its mount point goes last.
  test::TempDir dir_{"korimo-fuse"};
  std::unique_ptr<MountedVolume> volume_;
};

TEST_F(FuseVolumeTest, FilesAndFoldersThroughPosixCalls) {
  struct stat st {};
  ASSERT_EQ(::stat(volume().path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_gid, ::getgid());

  ASSERT_EQ(::mkdir(volume().at("/docs").c_str(), 0750), 0);
  ASSERT_TRUE(tree().node("/docs"));
  EXPECT_EQ(tree().node("/docs")->type, FileType::directory);

  // 0640 has no bit that the common umask 022 would clear, so the same mode can be expected in the
  // delegate and from stat.
  int fd = ::open(volume().at("/docs/a.txt").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0640);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "hello world", 11), 11);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(tree().node("/docs/a.txt")->data, "hello world");
  EXPECT_EQ(tree().node("/docs/a.txt")->mode, 0640u);

  ASSERT_EQ(::stat(volume().at("/docs/a.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 11);
  EXPECT_EQ(readAll(volume().at("/docs/a.txt")), "hello world");
  // Offset 6 skips "hello " and leaves "world", which shows that the offset of a read reaches the
  // delegate.
  EXPECT_EQ(readAll(volume().at("/docs/a.txt"), 6), "world");

  EXPECT_EQ(listing(volume().at("/docs")), (std::set<std::string>{".", "..", "a.txt"}));
  EXPECT_EQ(listing(volume().path.string()), (std::set<std::string>{".", "..", "docs"}));

  ASSERT_EQ(::rename(volume().at("/docs/a.txt").c_str(), volume().at("/docs/b.txt").c_str()), 0);
  EXPECT_EQ(errnoOfCall(::stat(volume().at("/docs/a.txt").c_str(), &st)), ENOENT);
  EXPECT_EQ(readAll(volume().at("/docs/b.txt")), "hello world");
  EXPECT_FALSE(tree().node("/docs/a.txt"));

  // The file goes before its folder, since rmdir refuses a folder that still has entries. After
  // both, the root alone is left.
  ASSERT_EQ(::unlink(volume().at("/docs/b.txt").c_str()), 0);
  ASSERT_EQ(::rmdir(volume().at("/docs").c_str()), 0);
  EXPECT_EQ(tree().paths(), std::vector<std::string>{"/"});
}

TEST_F(FuseVolumeTest, AttributesLinksAndVolumeSizes) {
  tree().put("/f", fileNode("abcdef"));
  struct stat st {};
  ASSERT_EQ(::stat(volume().at("/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "default mode of a file";
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000) << "the delegate's default date";

  ASSERT_EQ(::chmod(volume().at("/f").c_str(), 0600), 0);
  ASSERT_EQ(::stat(volume().at("/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_EQ(::truncate(volume().at("/f").c_str(), 2), 0);
  EXPECT_EQ(tree().node("/f")->data, "ab");

  // The first entry is the access time, left alone by UTIME_OMIT; the second sets the modification
  // time to 1234567890.5 seconds, so the half second shows whether nanoseconds survive the trip.
  timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, volume().at("/f").c_str(), times, 0), 0);
  ASSERT_EQ(::stat(volume().at("/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);

  // Truncation on open arrives as a size change; the open itself never
  // carries O_TRUNC.
  int fd = ::open(volume().at("/f").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(tree().node("/f")->data, "");
  ASSERT_FALSE(tree().openFlags().empty());
  EXPECT_EQ(tree().openFlags().back() & O_TRUNC, 0);
  EXPECT_EQ(tree().openFlags().back() & O_ACCMODE, O_WRONLY);

  // The target does not exist and need not: symlink stores the text as given, and lstat looks at
  // the link itself.
  ASSERT_EQ(::symlink("../target dir/x", volume().at("/link").c_str()), 0);
  ASSERT_EQ(::lstat(volume().at("/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  char target[64] = {};
  // readlink writes no terminator. The zeroed buffer and the size less one keep the text
  // terminated for EXPECT_STREQ; 15 is the length of the target, its space included.
  ASSERT_EQ(::readlink(volume().at("/link").c_str(), target, sizeof target - 1), 15);
  EXPECT_STREQ(target, "../target dir/x");

  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(volume().path.c_str(), &vfs), 0);
  EXPECT_EQ(vfs.f_bsize, 4096u);
  // Sizes are rounded down to whole blocks: 1073741824 + 12345 bytes over 4096 gives 262147
  // blocks, and the last 57 bytes are dropped.
  EXPECT_EQ(vfs.f_blocks, ((1ull << 30) + 12345) / 4096);
  EXPECT_EQ(vfs.f_bfree, (512ull << 20) / 4096);
  EXPECT_EQ(vfs.f_bavail, (512ull << 20) / 4096);
  EXPECT_EQ(vfs.f_files, 1000u);
  EXPECT_EQ(vfs.f_ffree, 900u);
  EXPECT_EQ(vfs.f_namemax, 255u);
}

TEST_F(FuseVolumeTest, ErrorsReachTheCallerAsErrno) {
  tree().put("/full", MemoryVolume::Node{FileType::directory, {}, std::nullopt, std::nullopt});
  tree().put("/full/x", fileNode("x"));
  tree().put("/locked", fileNode("secret"));
  tree().put("/slow", fileNode("data"));
  tree().put("/disk", fileNode(""));
  tree().put("/a", fileNode("a"));
  // These four paths have no node, so a plain lookup would give ENOENT. Any other errno must
  // therefore come from the planted error.
  tree().fail("attributesOfItem", "/store", makeError("S3", 503, "Service Unavailable"));
  tree().fail("attributesOfItem", "/cancelled", canceledByUserError());
  tree().fail("attributesOfItem", "/odd", posixError(5000));
  tree().fail("attributesOfItem", "/unreachable", posixError(ECONNREFUSED));
  // The three failures from here on are planted on later operations, and their nodes exist, so the
  // lookup succeeds and the error comes from the open, read or write itself.
  tree().fail("openFile", "/locked", posixError(EACCES));
  tree().fail("readFile", "/slow", posixError(ETIMEDOUT));
  tree().fail("writeFile", "/disk", posixError(ENOSPC));

  // Returns by value; the temporary lives until the end of the full expression, so c_str() stays
  // valid during the system call.
  auto at = [&](const char* p) { return volume().at(p); };
  struct Case {
    const char* what;
    std::function<int()> call;
    int expected;
  };
  struct stat st {};
  const std::vector<Case> cases = {
      {"non-empty folder", [&] { return errnoOfCall(::rmdir(at("/full").c_str())); }, ENOTEMPTY},
      {"missing item", [&] { return errnoOfCall(::stat(at("/nothing").c_str(), &st)); }, ENOENT},
      {"store error (not POSIX)", [&] { return errnoOfCall(::stat(at("/store").c_str(), &st)); }, EIO},
      {"cancelled transfer", [&] { return errnoOfCall(::stat(at("/cancelled").c_str(), &st)); }, EIO},
      {"code beyond errno range", [&] { return errnoOfCall(::stat(at("/odd").c_str(), &st)); }, EIO},
      {"service unreachable", [&] { return errnoOfCall(::stat(at("/unreachable").c_str(), &st)); }, EIO},
      {"permission", [&] { return errnoOfCall(::open(at("/locked").c_str(), O_RDONLY)); }, EACCES},
      {"read timeout",
       [&] {
         int fd = ::open(at("/slow").c_str(), O_RDONLY);
         // -1 matches no expected errno, so a failed open is reported as a failed case and not
         // mistaken for the read error.
         if (fd < 0) return -1;
         char c;
         // The errno is taken before close, which could overwrite it.
         int e = errnoOfCall(static_cast<int>(::read(fd, &c, 1)));
         ::close(fd);
         return e;
       },
       ETIMEDOUT},
      {"disk full",
       [&] {
         int fd = ::open(at("/disk").c_str(), O_WRONLY);
         if (fd < 0) return -1;
         // The error is expected from write itself, and the result of close is not looked at. Data
         // held back until the file is closed would make this case fail.
         int e = errnoOfCall(static_cast<int>(::write(fd, "abc", 3)));
         ::close(fd);
         return e;
       },
       ENOSPC},
      {"rename exchanging",
       [&] {
         return errnoOfCall(
             ::renameat2(AT_FDCWD, at("/a").c_str(), AT_FDCWD, at("/disk").c_str(), RENAME_EXCHANGE));
       },
       EINVAL},
      {"rename without replacing",
       [&] {
         // Both paths exist, so the rename would have to replace /disk, and the flag turns that
         // into EEXIST.
         return errnoOfCall(
             ::renameat2(AT_FDCWD, at("/a").c_str(), AT_FDCWD, at("/disk").c_str(), RENAME_NOREPLACE));
       },
       EEXIST},
      {"name over 255 bytes",
       [&] { return errnoOfCall(::stat(at(("/" + std::string(256, 'n')).c_str()).c_str(), &st)); },
       ENAMETOOLONG},
  };
  // The cases share one tree and run in order. Since each is expected to fail, none should disturb
  // the next.
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), c.expected) << c.what;
  }
  EXPECT_TRUE(tree().node("/full/x")) << "a refused removal leaves the folder as it was";
  EXPECT_TRUE(tree().node("/a")) << "a refused rename moves nothing";
}

TEST_F(FuseVolumeTest, ListingsKeepOnlyNamesTheKernelCanTake) {
  // A store may list names that cannot be directory entries here.
  class OddNames : public MemoryVolume {
   public:
    // Overrides the root listing alone. No nodes are planted for these names, so "ok" and "fine
    // name" have to appear on the strength of the listing.
    Result<std::vector<std::string>> contentsOfDirectory(const OptionalPath& path) override {
      if (path && *path == "/")
        return std::vector<std::string>{"ok", "", ".", "..", "a/b", "fine name"};
      return MemoryVolume::contentsOfDirectory(path);
    }
  };
  // Kept in a local because the file system does not keep its delegate alive; it has to last until
  // the listing is done.
  auto odd = std::make_shared<OddNames>();
  volume().fs->setDelegate(odd);
  EXPECT_EQ(listing(volume().path.string()), (std::set<std::string>{".", "..", "ok", "fine name"}));
}

// libfuse can rename an open file to a hidden name and remove it at the last close. Here the
// removal has to reach the delegate directly, with no move.
TEST_F(FuseVolumeTest, UnlinkingAnOpenFileRemovesItAtOnce) {
  tree().put("/open.txt", fileNode("still open"));
  int fd = ::open(volume().at("/open.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::unlink(volume().at("/open.txt").c_str()), 0);
  ::close(fd);
  // Read after close, so that anything put off until the last close would be in the list too.
  auto calls = tree().calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "removeItem /open.txt"), calls.end());
  // rfind from position 0 matches only at the start, so this tests that no call begins with
  // "moveItem".
  for (const auto& call : calls) EXPECT_EQ(call.rfind("moveItem", 0), std::string::npos) << call;
  EXPECT_EQ(tree().paths(), std::vector<std::string>{"/"}) << "no hidden stand-in left behind";
}

TEST_F(FuseVolumeTest, ChangesBehindTheKernelShowAfterInvalidation) {
  tree().put("/f", fileNode("abc"));
  struct stat st {};
  // This first stat lets the kernel cache a size of 3. The put below bypasses the kernel, so
  // without invalidatePath the old size could still be answered.
  ASSERT_EQ(::stat(volume().at("/f").c_str(), &st), 0);
  ASSERT_EQ(st.st_size, 3);
  tree().put("/f", fileNode("abcdefghij"));
  volume().fs->invalidatePath("/f");
  ASSERT_EQ(::stat(volume().at("/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_EQ(readAll(volume().at("/f")), "abcdefghij");
}

TEST_F(FuseVolumeTest, RequestsAfterTheDelegateIsGoneAnswerEIO) {
  auto shortLived = std::make_shared<MemoryVolume>();
  shortLived->put("/f", fileNode("x"));
  volume().fs->setDelegate(shortLived);
  EXPECT_TRUE(volume().fs->hasDelegate());
  struct stat st {};
  // ENOENT shows that the delegate is still answering. The later calls use other names, so a
  // cached answer for /g cannot stand in for theirs.
  EXPECT_EQ(errnoOfCall(::stat(volume().at("/g").c_str(), &st)), ENOENT);
  // Drops the last owning reference. hasDelegate turning false shows that the file system holds
  // none of its own.
  shortLived.reset();
  EXPECT_FALSE(volume().fs->hasDelegate());
  EXPECT_EQ(errnoOfCall(::stat(volume().at("/h").c_str(), &st)), EIO);
  EXPECT_EQ(errnoOfCall(::mkdir(volume().at("/d").c_str(), 0755)), EIO);
}

}  // namespace
}  // namespace korimo::platform

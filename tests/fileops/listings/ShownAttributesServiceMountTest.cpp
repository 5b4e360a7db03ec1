// What a stat shows of the items of a mounted volume, through a real mount
// on the service connection, both routes: the fields the service does not
// keep (link counts, access and change times, a folder's time) are made up
// alike on both, a folder's time stays put while nothing changes in it, an
// explicit modification time shows, and the root shows the bucket's own
// objects only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "backend/ServiceMountTest.h"
#include "fileops/ServiceVolumeFiles.h"
#include "support/FileContents.h"

namespace korimo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ShownAttributesServiceMountTest : public ServiceMountTest {
 protected:
  static std::optional<struct stat> statOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
  }
  static bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  }
};

// The same fields on both routes, for every kind of item: one link, the
// modification time as access and change time, the mounting user as owner.
TEST_P(ShownAttributesServiceMountTest, MadeUpFieldsAreAlikeOnBothRoutes) {
  putObject("/a/f.txt", "twelve bytes");
  putFolder("/a/empty");
  putObject("/a/dir/x.txt", "x");
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  struct Row {
    const char* path;
    mode_t mode;
    off_t size;  // -1: not checked
  };
  const Row rows[] = {
      {"", S_IFDIR | 0755, -1},
      {"/a", S_IFDIR | 0755, -1},
      {"/a/empty", S_IFDIR | 0755, -1},
      {"/a/dir", S_IFDIR | 0755, -1},
      {"/a/f.txt", S_IFREG | 0644, 12},
  };
  for (const Row& row : rows) {
    const std::string path = root + row.path;
    auto st = statOf(path);
    ASSERT_TRUE(st) << path << ": " << std::strerror(errno);
    EXPECT_EQ(st->st_mode, row.mode) << path;
    EXPECT_EQ(st->st_nlink, 1u) << path;
    EXPECT_EQ(st->st_uid, ::geteuid()) << path;
    EXPECT_EQ(st->st_gid, ::getegid()) << path;
    if (row.size >= 0) {
      EXPECT_EQ(st->st_size, row.size) << path;
    }
    EXPECT_TRUE(sameTime(st->st_atim, st->st_mtim)) << path;
    EXPECT_TRUE(sameTime(st->st_ctim, st->st_mtim)) << path;
    EXPECT_GT(st->st_mtim.tv_sec, 1'000'000'000) << path;
  }
  // A read leaves the access time as it was.
  auto before = statOf(root + "/a/f.txt");
  ASSERT_TRUE(before);
  EXPECT_EQ(readWholeFile(root + "/a/f.txt"), "twelve bytes");
  auto after = statOf(root + "/a/f.txt");
  ASSERT_TRUE(after);
  EXPECT_TRUE(sameTime(after->st_atim, before->st_mtim));
}

// Two stats of a folder with nothing changed in it show the same time, also
// across new listings of its parent (which found other changes) and on the
// clock's later half-minutes; a change made here moves the folder's time.
TEST_P(ShownAttributesServiceMountTest, FolderTimesStayPutUntilSomethingChangesInThem) {
  putObject("/a/dir/x.txt", "x");
  putObject("/b/y.txt", "y");
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  const char* folders[] = {"", "/a", "/a/dir", "/b"};
  std::map<std::string, timespec> first;
  for (const char* folder : folders) {
    auto st = statOf(root + folder);
    ASSERT_TRUE(st) << folder;
    first[folder] = st->st_mtim;
  }
  // New objects beside the folders, so that their parents' listings read
  // anew show something new.
  putObject("/outside.txt", "o");
  putObject("/a/outside.txt", "o");
  Clock::shared().advance(std::chrono::minutes(5));
  ASSERT_TRUE(eventually([&] { return statOf(root + "/outside.txt") && statOf(root + "/a/outside.txt"); }, 20s))
      << "the listings were not read again";
  // The kernel asks again after its own short timeout: look until then.
  settle(1500ms);
  for (const char* folder : folders) {
    auto st = statOf(root + folder);
    ASSERT_TRUE(st) << folder;
    EXPECT_TRUE(sameTime(st->st_mtim, first[folder]))
        << "'" << folder << "' " << first[folder].tv_sec << " -> " << st->st_mtim.tv_sec;
  }

  // A file made in /b moves /b's time, and only /b's.
  Clock::shared().advance(std::chrono::minutes(1));
  { std::ofstream(root + "/b/new.txt") << "n"; }
  ASSERT_TRUE(eventually([&] { return object("/b/new.txt") == "n" && uploadsQuiet(); }, 30s));
  settle(1500ms);
  for (const char* folder : folders) {
    auto st = statOf(root + folder);
    ASSERT_TRUE(st) << folder;
    if (std::string(folder) == "/b") {
      EXPECT_GT(st->st_mtim.tv_sec, first[folder].tv_sec) << folder;
    } else {
      EXPECT_TRUE(sameTime(st->st_mtim, first[folder])) << folder;
    }
  }
}

// touch -d: an explicit modification time is kept with a file's copy here
// (one read or written here), alike on both routes, whether it is set by
// path or, as touch sets it, through a descriptor opened for writing. A file
// with no copy here keeps showing the service's time (nothing is sent to
// the service for a time).
TEST_P(ShownAttributesServiceMountTest, ExplicitModificationTimeShowsOnFilesWithACopyHere) {
  for (const char* name : {"/never-read.txt", "/read.txt", "/read-touched.txt"}) putObject(name, "remote");
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  for (const char* name : {"/read.txt", "/read-touched.txt"}) EXPECT_EQ(readWholeFile(root + name), "remote");
  { std::ofstream(root + "/written.txt") << "local"; }
  ASSERT_TRUE(eventually([&] { return object("/written.txt") == "local" && uploadsQuiet(); }, 30s));
  auto service = statOf(root + "/never-read.txt");
  ASSERT_TRUE(service);

  const timespec when{1'000'000'000, 250'000'000};
  struct Row {
    const char* name;
    bool asTouchDoes;  // open for writing, then futimens
    bool shown;
  };
  const Row rows[] = {
      {"/never-read.txt", false, false},
      {"/read.txt", false, true},
      {"/read-touched.txt", true, true},
      {"/written.txt", false, true},
  };
  for (const Row& row : rows) {
    const std::string path = root + row.name;
    const timespec times[2] = {{0, UTIME_OMIT}, when};
    if (row.asTouchDoes) {
      Descriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666)};
      ASSERT_GE(file.fd, 0) << row.name << ": " << std::strerror(errno);
      ASSERT_EQ(::futimens(file.fd, times), 0) << row.name << ": " << std::strerror(errno);
      ASSERT_EQ(file.close(), 0) << row.name;
    } else {
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << row.name << ": " << std::strerror(errno);
    }
    // At once, and once the kernel asks the volume again.
    for (const char* when_asked : {"at once", "asked again"}) {
      auto st = statOf(path);
      ASSERT_TRUE(st) << row.name;
      if (row.shown) {
        EXPECT_EQ(st->st_mtim.tv_sec, when.tv_sec) << row.name << " " << when_asked;
        EXPECT_EQ(st->st_mtim.tv_nsec, when.tv_nsec) << row.name << " " << when_asked;
      } else {
        EXPECT_TRUE(sameTime(st->st_mtim, service->st_mtim)) << row.name << " " << when_asked;
      }
      EXPECT_TRUE(sameTime(st->st_atim, st->st_mtim)) << row.name;
      settle(1500ms);
    }
  }
  // Nothing of it reached the service: the touched files stay as they were.
  EXPECT_EQ(object("/read-touched.txt"), "remote");
}

// The root lists the bucket's objects and nothing else: an object named
// .VolumeIcon.icns at the bucket's root is shown and read with its bytes.
TEST_P(ShownAttributesServiceMountTest, RootShowsTheBucketsOwnObjectsOnly) {
  putObject("/a.txt", "a");
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  auto names = [&] {
    std::multiset<std::string> found;
    for (const auto& entry : fs::directory_iterator(root)) found.insert(entry.path().filename().string());
    return found;
  };
  EXPECT_EQ(names(), std::multiset<std::string>({"a.txt"}));
  struct stat st {};
  EXPECT_NE(::stat((root + "/.VolumeIcon.icns").c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);

  putObject("/.VolumeIcon.icns", "the user's own bytes");
  Clock::shared().advance(std::chrono::minutes(5));
  ASSERT_TRUE(eventually([&] { return names().count(".VolumeIcon.icns") == 1; }, 20s)) << "not listed";
  EXPECT_EQ(names(), std::multiset<std::string>({".VolumeIcon.icns", "a.txt"}));
  ASSERT_TRUE(eventually([&] { return readWholeFile(root + "/.VolumeIcon.icns") == "the user's own bytes"; }, 20s));
  ASSERT_EQ(::stat((root + "/.VolumeIcon.icns").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 20);
  EXPECT_EQ(st.st_mode, S_IFREG | 0644);
}

INSTANTIATE_TEST_SUITE_P(Routes, ShownAttributesServiceMountTest, ::testing::Values(Route::fuse, Route::hvd),
                         routeName);

}  // namespace
}  // namespace korimo::test

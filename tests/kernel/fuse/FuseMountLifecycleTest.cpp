// Mounting, unmounting and what the layer reports about it: notifications,
// outside unmounts, mount options as the kernel shows them, unmounts while
// the volume is busy or from inside a request.
#include "kernel/fuse/FuseFileSystem.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/fuse/MemoryVolume.h"
#include "kernel/fuse/MountedVolume.h"
#include "platform/mounts/MountTable.h"
#include "platform/mounts/MountWatcher.h"
#include "support/TempDir.h"

namespace korimo::platform {
namespace {

using test::MemoryVolume;
using test::MountedVolume;

using test::fileNode;

// The loop runs on past a match, so when several entries share one path the last one listed is
// answered; a path that is not in the table gives an empty optional.
std::optional<MountEntry> mountEntryAt(const std::string& path) {
  std::optional<MountEntry> found;
  for (auto& entry : currentMounts()) {
    if (entry.mountPoint == path) found = entry;
  }
  return found;
}

bool hasOption(const std::string& options, const std::string& option) {
  // Commas on both ends make the search match whole options: "rw,allow_other" becomes
  // ",rw,allow_other,", where ",allow_other," is found but ",allow," is not.
  std::string padded = "," + options + ",";
  return padded.find("," + option + ",") != std::string::npos;
}

// Counts only a line that is exactly the option, so "#user_allow_other" or one with a trailing
// blank does not match. A file that cannot be opened yields no lines and answers false.
bool userAllowOtherConfigured() {
  std::ifstream conf("/etc/fuse.conf");
  std::string line;
  while (std::getline(conf, line)) {
    if (line == "user_allow_other") return true;
  }
  return false;
}

// Runs `probe` in a child process as user "nobody"; answers what it
// answered (an errno, 0 for success), or -1 when the child failed to run.
int asNobody(const std::function<int()>& probe) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups or gid. A failed switch exits with 250, which is neither 0 nor EACCES, so the
    // expectations on the result fail. _exit keeps the child from running the exit handlers and
    // flushing the stream buffers it inherited from the test process.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(250);
    ::_exit(probe());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  // An exit status carries only eight bits; the errno values compared here, such as EACCES (13),
  // fit.
  return WEXITSTATUS(status);
}

class FuseLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so the tests below may assume that
    // FUSE works.
    if (auto why = test::fuseUnavailableReason()) GTEST_SKIP() << *why;
  }
  // As a fixture member it is destroyed after the locals of a test body, so each MountedVolume is
  // gone before the folder that holds its mount point.
  test::TempDir dir_{"korimo-fuse"};
};

TEST_F(FuseLifecycleTest, NotificationsTellMountedThenUnmounted) {
  MountedVolume volume(dir_ / "Volume");
  ASSERT_TRUE(volume.mount());
  EXPECT_TRUE(isMountPoint(volume.path.string()));

  volume.fs->unmount();
  EXPECT_FALSE(isMountPoint(volume.path.string()));
  // The mount is gone when unmount returns, but the notification may come later, so it is awaited
  // before the events are counted.
  ASSERT_TRUE(volume.log.waitFor(fuseDidUnmountNotification, volume.path.string()));
  volume.fs->unmount();  // again: nothing left to do

  auto events = volume.log.events();
  // Taken after the second unmount, so a repeated unmount notification logged by that call would
  // make this three.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, fuseDidMountNotification);
  EXPECT_EQ(events[1].name, fuseDidUnmountNotification);
  EXPECT_FALSE(events[1].error);
}

TEST_F(FuseLifecycleTest, DroppingTheObjectUnmounts) {
  MountedVolume volume(dir_ / "Volume");
  ASSERT_TRUE(volume.mount());
  // Only the file system object goes; the log belongs to the MountedVolume and can still be asked
  // for the notification.
  volume.fs.reset();
  EXPECT_FALSE(isMountPoint(volume.path.string()));
  EXPECT_TRUE(volume.log.waitFor(fuseDidUnmountNotification, volume.path.string()));
}

TEST_F(FuseLifecycleTest, MountsThatCannotStartAreRefusedAtOnce) {
  struct Case {
    const char* what;
    std::filesystem::path path;
    int expected;
  };
  // The temporary stream is closed at the end of the statement, so the file exists before the
  // cases run. It serves twice: as a mount point that is no folder, and as the parent under which
  // no folder can be made.
  std::ofstream(dir_ / "plain file") << "x";
  const std::vector<Case> cases = {
      {"relative path", "relative/path", EINVAL},
      {"a plain file (the kernel would mount over it)", dir_ / "plain file", ENOTDIR},
      {"a folder that cannot be made", dir_ / "plain file" / "below", ENOTDIR},
  };
  for (const auto& c : cases) {
    MountedVolume volume(c.path);
    // Called on the file system directly, since the test needs the Status itself. These refusals
    // come back from the call, and no notification may be logged for them.
    Status status = volume.fs->mountAtPath(c.path.string(), {"volname=X"});
    ASSERT_FALSE(status.ok()) << c.what;
    EXPECT_EQ(status.error(), posixError(c.expected)) << c.what;
    EXPECT_TRUE(volume.log.events().empty()) << c.what;
  }

  MountedVolume twice(dir_ / "Twice");
  ASSERT_TRUE(twice.mount());
  // "Other" is a different path from the one in use, so EBUSY comes from the object already having
  // a mount, not from the target.
  Status status = twice.fs->mountAtPath((dir_ / "Other").string(), {});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), posixError(EBUSY));
}

// An unmount that comes while the mount is still being made ends it either
// before the kernel started the volume (mount failed, with a reason) or
// just after (mounted, then unmounted); never with a mount left behind.
TEST_F(FuseLifecycleTest, UnmountWhileMountingEndsCleanly) {
  // Which side wins depends on timing, so the race is run several times, each round at a fresh
  // path with its own log.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    MountedVolume volume(dir_ / ("Volume " + std::to_string(round)));
    // An ok status says only that mounting has begun; whether it succeeded is told later by a
    // notification.
    ASSERT_TRUE(volume.fs->mountAtPath(volume.path.string(), {}).ok());
    volume.fs->unmount();
    EXPECT_FALSE(isMountPoint(volume.path.string()));
    auto failed = volume.log.waitForAny({fuseMountFailedNotification, fuseDidUnmountNotification},
                                        volume.path.string());
    ASSERT_TRUE(failed) << "one final notification";
    auto events = volume.log.events();
    if (failed->name == fuseMountFailedNotification) {
      // A failed mount was never announced as mounted, so the failure must be the only event, and
      // it must carry a reason.
      EXPECT_FALSE(failed->error.value_or("").empty());
      EXPECT_EQ(events.size(), 1u);
    } else {
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0].name, fuseDidMountNotification);
    }
  }
}

TEST_F(FuseLifecycleTest, OutsideUnmountIsSeenByTheWatcherAndTheLayer) {
  MountedVolume volume(dir_ / "Volume");
  ASSERT_TRUE(volume.mount());

  // Declared before the watcher, so they outlive it: its callback captures them by reference.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> unmounted;
  MountWatcher watcher([](const std::string&) {},
                       [&](const std::string& point) {
                         std::lock_guard<std::mutex> lock(mu);
                         unmounted.push_back(point);
                         cv.notify_all();
                       });

  // Unmounts with the system's own tool, past the FuseFileSystem object, which has to notice by
  // itself that its mount has gone.
  ASSERT_TRUE(runProgram({"fusermount3", "-u", volume.path.string()}, 10000).ok());

  {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate looks for this path because other mounts may come and go on the machine
    // meanwhile. It also covers a callback that ran before the wait began, whose notify would
    // otherwise be missed.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(15), [&] {
      return std::find(unmounted.begin(), unmounted.end(), volume.path.string()) != unmounted.end();
    }));
  }
  EXPECT_TRUE(volume.log.waitFor(fuseDidUnmountNotification, volume.path.string()));
  volume.fs->unmount();  // already gone: returns at once
}

TEST_F(FuseLifecycleTest, SharingWithOtherUsersShowsInTheMountTable) {
  // Other users must be able to reach the mount point to be refused or let in.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  struct Case {
    std::vector<std::string> options;
    bool shared;
  };
  // The two cases differ in "allow_other" and "defer_permissions", which must show as allow_other
  // and default_permissions in the kernel's options, and "volicon", which is not checked.
  const std::vector<Case> cases = {
      {{"volname=Shared Box", "daemon_timeout=31.0", "volicon=/x.icns", "auto_cache", "noreadahead",
        "local", "allow_other", "defer_permissions"},
       true},
      {{"volname=Shared Box", "daemon_timeout=31.0", "auto_cache", "noreadahead", "local"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shared ? "allow_other" : "owner only");
    MountedVolume volume(dir_ / (c.shared ? "shared" : "private"));
    volume.delegate->put("/f", fileNode("data"));
    // Without root, fusermount3 grants allow_other only if /etc/fuse.conf permits it, so this
    // branch checks the refusal instead of the mount.
    if (c.shared && ::geteuid() != 0 && !userAllowOtherConfigured()) {
      // fusermount3 refuses: the mount fails and says why.
      ASSERT_TRUE(volume.fs->mountAtPath(volume.path.string(), c.options).ok());
      // mountAtPath has already answered ok here, so the refusal can only be seen in the
      // notification.
      auto failed = volume.log.waitFor(fuseMountFailedNotification, volume.path.string());
      ASSERT_TRUE(failed);
      EXPECT_NE(failed->error.value_or("").find("user_allow_other"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(volume.mount(c.options));

    auto entry = mountEntryAt(volume.path.string());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->fsType, "fuse.korimo");
    EXPECT_EQ(entry->source, "korimo:Shared Box");
    // Compared with c.shared rather than just expected true, so the private case also proves that
    // the option is absent.
    EXPECT_EQ(hasOption(entry->superOptions, "allow_other"), c.shared) << entry->superOptions;
    EXPECT_EQ(hasOption(entry->superOptions, "default_permissions"), c.shared)
        << entry->superOptions;
    // "noreadahead": a small readahead window, never none (the kernel would
    // split every read into single pages) and never more than 1 MiB
    // (settled once the kernel has the answer to its first request, which a
    // stat awaits).
    struct stat rootStat {};
    ASSERT_EQ(::stat(volume.path.c_str(), &rootStat), 0);
    std::ifstream readahead("/sys/class/bdi/" + std::to_string(entry->major) + ":" +
                            std::to_string(entry->minor) + "/read_ahead_kb");
    // Stays -1 when the file cannot be read, and the window is then not checked.
    int readaheadKb = -1;
    if (readahead >> readaheadKb) {
      EXPECT_GT(readaheadKb, 0);
      EXPECT_LE(readaheadKb, 1024);
    }

    if (::geteuid() != 0) continue;  // switching users needs root
    std::string root = volume.path.string();
    std::string inside = volume.at("/f");
    // The paths were built as strings before the fork, so the child only has to make the system
    // call and hand back its errno.
    int statResult = asNobody([&] {
      struct stat st {};
      return ::stat(root.c_str(), &st) == 0 ? 0 : errno;
    });
    int writeResult = asNobody([&] {
      int fd = ::open(inside.c_str(), O_WRONLY);
      if (fd < 0) return errno;
      ::close(fd);
      return 0;
    });
    int readResult = asNobody([&] {
      int fd = ::open(inside.c_str(), O_RDONLY);
      if (fd < 0) return errno;
      ::close(fd);
      return 0;
    });
    if (c.shared) {
      EXPECT_EQ(statResult, 0);
      EXPECT_EQ(readResult, 0) << "0644 lets others read";
      EXPECT_EQ(writeResult, EACCES) << "the kernel enforces the modes shown";
    } else {
      // Without allow_other the kernel turns away users other than the mount's owner, whatever the
      // modes say, so even a stat of the root fails.
      EXPECT_EQ(statResult, EACCES);
      EXPECT_EQ(readResult, EACCES);
    }
    // The probes open without O_TRUNC and write nothing, so the content must be unchanged in both
    // cases.
    EXPECT_EQ(volume.delegate->node("/f")->data, "data");
  }
}

TEST_F(FuseLifecycleTest, UnmountOfABusyVolumeEndsTheLoop) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can force an unmount that cuts a busy volume";
  MountedVolume volume(dir_ / "Volume");
  volume.delegate->put("/f", fileNode("data"));
  ASSERT_TRUE(volume.mount());
  // The open descriptor is what makes the volume busy; it is held across the unmount.
  int fd = ::open(volume.at("/f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  volume.fs->unmount();
  EXPECT_FALSE(isMountPoint(volume.path.string()));
  EXPECT_TRUE(volume.log.waitFor(fuseDidUnmountNotification, volume.path.string()));
  char c;
  EXPECT_EQ(::read(fd, &c, 1), -1) << "the connection is cut";
  ::close(fd);
  // The release the kernel could no longer send still reached the delegate.
  auto calls = volume.delegate->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "releaseFile /f"), calls.end());
}

TEST_F(FuseLifecycleTest, UnmountFromInsideARequestDoesNotWaitOnItself) {
  MountedVolume volume(dir_ / "Volume");
  ASSERT_TRUE(volume.mount());
  // Atomic because the hook sets it while serving a request and the test thread reads it.
  std::atomic<bool> returned{false};
  volume.delegate->setAttributesHook([&](const std::string& path) {
    // Requests for other paths pass through, so only the stat of "/quit" below triggers the
    // unmount.
    if (path != "/quit") return;
    // The loop cannot end before this request is answered, so an unmount that waited here for the
    // loop would never return.
    volume.fs->unmount();
    returned = true;
  });
  struct stat st {};
  (void)::stat(volume.at("/quit").c_str(), &st);  // answered or cut: either is fine
  // The loop ends only after its requests have returned.
  EXPECT_TRUE(volume.log.waitFor(fuseDidUnmountNotification, volume.path.string()));
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(isMountPoint(volume.path.string()));
}

TEST_F(FuseLifecycleTest, BlanksAndUnicodeInTheMountPathAndName) {
  // The kernel writes blanks, tabs and backslashes in its mount table as octal escapes (a space is
  // \040), so the path is found again only if they are turned back.
  MountedVolume volume(dir_ / "Vol with space\tand tab \\ back caf\xC3\xA9 \xE6\x97\xA5");
  // A comma separates mount options, so the one inside the name must not end it: the whole name
  // has to come back in the source.
  ASSERT_TRUE(volume.mount({"volname=a,b\\c d:\xC3\xA9"}));
  auto entry = mountEntryAt(volume.path.string());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->source, "korimo:a,b\\c d:\xC3\xA9");
  auto points = currentMountPoints();
  EXPECT_NE(std::find(points.begin(), points.end(), volume.path.string()), points.end());
  EXPECT_TRUE(isMountPoint(volume.path.string()));
  // A trailing slash names the same folder and must not change the answer.
  EXPECT_TRUE(isMountPoint(volume.path.string() + "/"));
  volume.fs->unmount();
  EXPECT_FALSE(isMountPoint(volume.path.string()));
  EXPECT_TRUE(volume.log.waitFor(fuseDidUnmountNotification, volume.path.string()));
}

}  // namespace
}  // namespace korimo::platform

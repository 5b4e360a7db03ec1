// Whether FUSE can be used here, and the reason in words when not: the
// device, the fusermount3 helper (needed by every user but root).
#include "kernel/fuse/FuseAvailability.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "engine/mounts/MountFailure.h"
#include "support/TempDir.h"

namespace korimo::platform {
namespace {

TEST(FuseAvailability, TellsWhichPartIsMissing) {
  test::TempDir dir("fuse-check");
  const std::string withHelper = (dir.path() / "with").string();
  const std::string withoutHelper = (dir.path() / "without").string();
  std::filesystem::create_directories(withHelper);
  std::filesystem::create_directories(withoutHelper);
  std::ofstream(withHelper + "/fusermount3") << "#!/bin/sh\n";
  ::chmod((withHelper + "/fusermount3").c_str(), 0755);
  // Any device that opens read-write stands in for /dev/fuse here.
  const std::string device = "/dev/null";
  const std::string missing = (dir.path() / "no-fuse").string();
  // The kernel's list of filesystems, with and without fuse.
  const std::string withFuse = (dir.path() / "with-fuse").string();
  const std::string withoutFuse = (dir.path() / "without-fuse").string();
  std::ofstream(withFuse) << "nodev\tsysfs\n\text4\n\tfuseblk\nnodev\tfuse\nnodev\tfusectl\n";
  std::ofstream(withoutFuse) << "nodev\tsysfs\n\text4\n\tfuseblk\nnodev\tfusectl\n";
  using Cause = FuseProblem::Cause;

  const struct {
    std::string device;
    std::string path;
    bool root;
    std::string filesystems;
    bool usable;
    const char* says;
    Cause cause;
  } cases[] = {
      {device, withHelper, false, withFuse, true, "", Cause::other},
      {device, withoutHelper, false, withFuse, false, "fusermount3 is not installed", Cause::packageMissing},
      {device, withoutHelper, true, withFuse, true, "", Cause::other},
      // The helper is there, the device is not: the module is not loaded
      // when the kernel does not list fuse...
      {missing, withHelper, true, withoutFuse, false, "cannot be opened (No such file or directory)",
       Cause::moduleNotLoaded},
      {missing, withHelper, false, withoutFuse, false, "cannot be opened (No such file or directory)",
       Cause::moduleNotLoaded},
      // ... and only the device node is missing when it does (a container
      // started without it).
      {missing, withHelper, false, withFuse, false, "lists fuse", Cause::deviceMissing},
      // Neither: the package is missing.
      {missing, withoutHelper, false, withFuse, false, "cannot be opened", Cause::packageMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device + " " + c.path + (c.root ? " root" : " user") + " " + c.filesystems);
    const FuseAvailability a = checkFuseAvailability(c.device, c.path, c.root, c.filesystems);
    EXPECT_EQ(a.usable, c.usable);
    EXPECT_NE(a.problem.find(c.says), std::string::npos) << a.problem;
    if (!c.usable) {
      EXPECT_EQ(a.cause, c.cause);
    }
  }
}

// A device that this process may not open read-write: a file of mode 0000
// for a user, a read-only attribute of /sys for root (whom file modes do
// not stop). None when neither refuses here.
std::optional<std::string> deniedDevice(const test::TempDir& dir) {
  std::string path = "/sys/devices/system/cpu/online";
  if (::geteuid() != 0) {
    path = (dir.path() / "denied").string();
    std::ofstream(path) << "";
    ::chmod(path.c_str(), 0);
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (errno != EACCES && errno != EPERM) return std::nullopt;
  return path;
}

// The alert names the real cause and what to do about it.
TEST(FuseAvailability, TheTextSaysWhatToDoForEachCause) {
  test::TempDir dir("fuse-check");
  const std::string withHelper = (dir.path() / "with").string();
  std::filesystem::create_directories(withHelper);
  std::ofstream(withHelper + "/fusermount3") << "#!/bin/sh\n";
  ::chmod((withHelper + "/fusermount3").c_str(), 0755);
  const char* savedPath = std::getenv("PATH");
  const std::string keptPath = savedPath ? savedPath : "";

  struct Case {
    std::string device;
    std::string path;
    const char* says;
    const char* notSays;
  };
  // A missing device with the helper there: the module to load, or the
  // device to pass in when the kernel here has FUSE.
  const bool fuseListed = kernelListsFuse("/proc/filesystems");
  std::vector<Case> cases = {
      {(dir.path() / "no-fuse").string(), withHelper, fuseListed ? "--device /dev/fuse" : "modprobe fuse",
       fuseListed ? "modprobe" : "apt install"},
      {(dir.path() / "no-fuse").string(), dir.path().string(), "apt install fuse3", "modprobe"},
  };
  const std::optional<std::string> denied = deniedDevice(dir);
  if (denied) cases.push_back({*denied, withHelper, "may not use /dev/fuse", "apt install"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device + " with PATH " + c.path);
    setFuseDevicePath(c.device);
    ::setenv("PATH", c.path.c_str(), 1);
    const std::optional<std::string> text = fuseMissingText();
    ::setenv("PATH", keptPath.c_str(), 1);
    setFuseDevicePath({});
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(c.says), std::string::npos) << *text;
    EXPECT_EQ(text->find(c.notSays), std::string::npos) << *text;
  }
  if (!denied) GTEST_SKIP() << "no device refuses this process here: the permission case was not checked";
}

TEST(FuseAvailability, AMountFailureNamesThePackageWhenFuseIsMissing) {
  test::TempDir dir("fuse-check");
  setFuseDevicePath((dir.path() / "no-fuse").string());
  const Error error = mountFailureError();
  setFuseDevicePath({});
  std::string text = error.localizedDescription();
  // The device's path is in the text, and its random folder name may hold
  // "-1" itself: look at the words around it only.
  const std::string device = (dir.path() / "no-fuse").string();
  for (std::size_t at = text.find(device); at != std::string::npos; at = text.find(device)) {
    text.replace(at, device.size(), "<device>");
  }
  // What to do: the package (with the module), or only the device node
  // when the kernel here has FUSE.
  EXPECT_NE(text.find(kernelListsFuse("/proc/filesystems") ? "--device /dev/fuse" : "fuse3"), std::string::npos)
      << text;
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << "the error as text: " << text;
  EXPECT_EQ(text.find("-1"), std::string::npos) << "no bare error number: " << text;
}

}  // namespace
}  // namespace korimo::platform

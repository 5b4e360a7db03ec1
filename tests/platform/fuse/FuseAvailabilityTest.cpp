// Whether FUSE can be used here, and the reason in words when not: the
// device, the fusermount3 helper (needed by every user but root).
#include "platform/fuse/FuseAvailability.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "engine/MountFailure.h"
#include "support/TempDir.h"

namespace korimo::platform {
namespace {

// Device, search path and root flag are all passed in, so the result does not depend on whether
// this machine has FUSE or who runs the test.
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

  // The rows change one condition at a time: a missing helper stops a user but not root, while a
  // missing device stops root too, even with the helper present.
  const struct {
    std::string device;
    std::string path;
    bool root;
    bool usable;
    const char* says;
  } cases[] = {
      {device, withHelper, false, true, ""},
      {device, withoutHelper, false, false, "fusermount3 is not installed"},
      {device, withoutHelper, true, true, ""},
      {missing, withHelper, true, false, "cannot be opened (No such file or directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device + " " + c.path + (c.root ? " root" : " user"));
    const FuseAvailability a = checkFuseAvailability(c.device, c.path, c.root);
    EXPECT_EQ(a.usable, c.usable);
    EXPECT_NE(a.problem.find(c.says), std::string::npos) << a.problem;
  }
}

TEST(FuseAvailability, AMountFailureNamesThePackageWhenFuseIsMissing) {
  test::TempDir dir("fuse-check");
  // mountFailureError() takes no argument, so the path reaches it through shared state. It is set
  // again right after the error is made, so that later tests do not inherit a path in this
  // temporary folder.
  setFuseDevicePath((dir.path() / "no-fuse").string());
  const Error error = mountFailureError();
  setFuseDevicePath({});
  // Read after the path has been set back, so the error must already carry the reason found when
  // it was made.
  const std::string text = error.localizedDescription();
  EXPECT_NE(text.find("fuse3"), std::string::npos) << text;
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << "the error as text: " << text;
  EXPECT_EQ(text.find("-1"), std::string::npos) << "no bare error number: " << text;
}

}  // namespace
}  // namespace korimo::platform

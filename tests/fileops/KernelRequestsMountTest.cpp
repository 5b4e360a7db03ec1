// Requests of the kernel that the mount routes answer themselves, through a
// real mount of a service bucket on both routes: names longer than a volume
// takes, rename with flags, changes of mode and owner, and the log line of
// every EIO.
//
// Where a file must stay waiting for its upload the engine clock is frozen;
// nothing that waits on that clock (a download, a move on the service) may
// run meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backend/ServiceMountTest.h"
#include "fileops/ServiceVolumeFiles.h"
#include "foundation/StderrCapture.h"
#include "support/FileContents.h"

namespace korimo::test {
namespace {

class KernelRequestsMountTest : public ServiceMountTest {
 protected:
  static int errnoOf(int rc) { return rc == 0 ? 0 : errno; }
  static void writeFile(const std::string& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
  }
};

TEST_P(KernelRequestsMountTest, NamesLongerThan255BytesAreRefusedBeforeTheService) {
  putObject("/kept.txt", "kept");
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  ASSERT_TRUE(TestService::shared().control("DELETE", "/requests"));

  const std::string longest(255, 'n');
  const std::string tooLong(256, 'n');
  const int fd = ::open((root + "/" + longest).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << "255 bytes are allowed: " << std::strerror(errno);
  ::close(fd);
  EXPECT_EQ(errnoOf(::unlink((root + "/" + longest).c_str())), 0);
  ASSERT_EQ(::mkdir((root + "/dir").c_str(), 0755), 0) << std::strerror(errno);

  const std::string longPath = root + "/" + tooLong;
  struct stat st {};
  EXPECT_EQ(errnoOf(::stat(longPath.c_str(), &st)), ENAMETOOLONG);
  EXPECT_EQ(errnoOf(::stat((root + "/dir/" + tooLong).c_str(), &st)), ENAMETOOLONG);
  EXPECT_EQ(::open(longPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(errnoOf(::mkdir(longPath.c_str(), 0755)), ENAMETOOLONG);
  EXPECT_EQ(errnoOf(::mkdir((root + "/dir/" + tooLong).c_str(), 0755)), ENAMETOOLONG);
  EXPECT_EQ(errnoOf(::rename((root + "/kept.txt").c_str(), longPath.c_str())), ENAMETOOLONG);
  EXPECT_EQ(errnoOf(::unlink(longPath.c_str())), ENAMETOOLONG);
  EXPECT_EQ(fileContents(root + "/kept.txt"), "kept");

  for (const auto& request : TestService::shared().recordedRequests()) {
    EXPECT_EQ(request.value("path", std::string()).find(tooLong), std::string::npos) << request.dump();
  }
}

TEST_P(KernelRequestsMountTest, RenameWithoutReplacing) {
  putObject("/a.txt", "alpha");
  putObject("/b.txt", "bravo");
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(fileContents(root + "/a.txt"), "alpha");
  ASSERT_EQ(fileContents(root + "/b.txt"), "bravo");
  auto renameFlags = [&](const std::string& from, const std::string& to, unsigned flags) {
    return errnoOf(::renameat2(AT_FDCWD, (root + from).c_str(), AT_FDCWD, (root + to).c_str(), flags));
  };

  {
    FrozenClock frozen;  // waiting.txt waits for its upload
    EXPECT_EQ(renameFlags("/a.txt", "/b.txt", RENAME_NOREPLACE), EEXIST);
    writeFile(root + "/waiting.txt", "not uploaded yet");
    EXPECT_EQ(renameFlags("/a.txt", "/waiting.txt", RENAME_NOREPLACE), EEXIST);
    EXPECT_EQ(renameFlags("/waiting.txt", "/b.txt", RENAME_NOREPLACE), EEXIST);
    EXPECT_EQ(renameFlags("/a.txt", "/b.txt", RENAME_EXCHANGE), EINVAL);
    EXPECT_EQ(fileContents(root + "/a.txt"), "alpha");
    EXPECT_EQ(fileContents(root + "/b.txt"), "bravo");
    EXPECT_EQ(fileContents(root + "/waiting.txt"), "not uploaded yet");
    EXPECT_EQ(renameFlags("/waiting.txt", "/d.txt", RENAME_NOREPLACE), 0);
    EXPECT_EQ(fileContents(root + "/d.txt"), "not uploaded yet");
  }
  EXPECT_EQ(renameFlags("/a.txt", "/c.txt", RENAME_NOREPLACE), 0);
  EXPECT_EQ(fileContents(root + "/c.txt"), "alpha");
  EXPECT_EQ(object("/c.txt"), "alpha");
  EXPECT_FALSE(hasObject("/a.txt"));
}

// Modes and owners are not stored: on a volume only its owner enters, every
// mode is accepted and changes nothing (rsync and `cp -p` set modes of their
// own); keeping the owner is accepted, another owner is refused; both routes
// answer alike. A volume shared with other users refuses a mode that would
// take their rights away (SharedVolumeModesTest).
TEST_P(KernelRequestsMountTest, ModeAndOwnerChangesAreAcceptedOnlyWhenTheyChangeNothing) {
  putObject("/file.txt", "bytes");
  putFolder("/folder");
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());

  for (const std::string name : {"/file.txt", "/folder"}) {
    SCOPED_TRACE(name);
    struct stat before {};
    ASSERT_EQ(::stat((root + name).c_str(), &before), 0) << std::strerror(errno);
    const mode_t shown = before.st_mode & 07777;
    EXPECT_EQ(shown, name == "/folder" ? 0755u : 0644u);
    EXPECT_EQ(errnoOf(::chmod((root + name).c_str(), shown)), 0);
    for (mode_t other : {0600u, 0700u, 0666u, 0777u, 0444u, shown | S_ISUID}) {
      EXPECT_EQ(errnoOf(::chmod((root + name).c_str(), other)), 0) << std::oct << other;
    }
    Descriptor open{::open((root + name).c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(open.fd, 0) << std::strerror(errno);
    EXPECT_EQ(errnoOf(::fchmod(open.fd, shown)), 0);
    EXPECT_EQ(errnoOf(::fchmod(open.fd, 0600)), 0);
    EXPECT_EQ(errnoOf(::chown((root + name).c_str(), before.st_uid, before.st_gid)), 0);
    EXPECT_EQ(errnoOf(::chown((root + name).c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(-1))), 0);
    EXPECT_EQ(errnoOf(::chown((root + name).c_str(), before.st_uid + 1, static_cast<gid_t>(-1))), EPERM);
    struct stat after {};
    ASSERT_EQ(::stat((root + name).c_str(), &after), 0) << std::strerror(errno);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
  EXPECT_EQ(errnoOf(::chmod((root + "/missing").c_str(), 0600)), ENOENT);
  EXPECT_EQ(errnoOf(::chmod((root + "/missing").c_str(), 0644)), ENOENT);
  EXPECT_EQ(fileContents(root + "/file.txt"), "bytes");
}

// An EIO the program answers is logged once, with the call, the path and
// the service's reason.
TEST_P(KernelRequestsMountTest, EveryInputOutputErrorIsLoggedWithItsReason) {
  putObject("/refused.txt", "stays");
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(fileContents(root + "/refused.txt"), "stays");
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", nlohmann::json::array({{{"keyPattern", "refused"},
                                            {"status", 403},
                                            {"count", -1},
                                            {"message", "Refused by the test"}}})));

  StderrCapture capture;
  EXPECT_EQ(errnoOf(::rename((root + "/refused.txt").c_str(), (root + "/moved.txt").c_str())), EIO);
  EXPECT_EQ(errnoOf(::unlink((root + "/refused.txt").c_str())), EIO);
  const std::string log = capture.finish();
  ASSERT_TRUE(TestService::shared().setKnob("s3Failures", nullptr));

  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("answering EIO") != std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u) << log;
  EXPECT_NE(lines[0].find("rename /refused.txt -> /moved.txt: answering EIO: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("unlink /refused.txt: answering EIO: "), std::string::npos) << lines[1];
  for (const auto& line : lines) EXPECT_NE(line.find("Refused by the test"), std::string::npos) << line;
  EXPECT_EQ(object("/refused.txt"), "stays");
}

INSTANTIATE_TEST_SUITE_P(Routes, KernelRequestsMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

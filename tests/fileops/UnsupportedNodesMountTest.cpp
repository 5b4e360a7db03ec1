// What the service's volumes cannot hold, as the calls answer it through a
// real mount on the service connection (both routes): hard links, fifos,
// sockets and device nodes, and space reserved ahead with fallocate. Each
// answers its errno and nothing reaches the service.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "backend/ServiceMountTest.h"
#include "fileops/ServiceVolumeFiles.h"
#include "support/FileContents.h"

namespace korimo::test {
namespace {

class UnsupportedNodesMountTest : public ServiceMountTest {};

TEST_P(UnsupportedNodesMountTest, LinksFifosNodesAndFallocateAnswerTheirErrno) {
  putObject("/kept.txt", "kept");
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(fileContents(root + "/kept.txt"), "kept");

  errno = 0;
  EXPECT_EQ(::link((root + "/kept.txt").c_str(), (root + "/hard.txt").c_str()), -1);
  EXPECT_EQ(errno, EPERM) << "a hard link: " << std::strerror(errno);
  errno = 0;
  EXPECT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), -1);
  EXPECT_EQ(errno, EPERM) << "a fifo: " << std::strerror(errno);
  errno = 0;
  EXPECT_EQ(::mknod((root + "/sock").c_str(), S_IFSOCK | 0644, 0), -1);
  EXPECT_EQ(errno, EPERM) << "a socket: " << std::strerror(errno);
  errno = 0;
  EXPECT_EQ(::mknod((root + "/dev").c_str(), S_IFCHR | 0644, makedev(1, 3)), -1);
  EXPECT_EQ(errno, EPERM) << "a device node: " << std::strerror(errno);
  {
    Descriptor file{::open((root + "/kept.txt").c_str(), O_WRONLY | O_CLOEXEC)};
    ASSERT_GE(file.fd, 0) << std::strerror(errno);
    EXPECT_EQ(::fallocate(file.fd, 0, 0, 4096), -1);
    EXPECT_EQ(errno, EOPNOTSUPP) << "fallocate: " << std::strerror(errno);
  }
  EXPECT_EQ(TestService::shared().listKeys(bucket, ""), std::vector<std::string>{"kept.txt"});
}

INSTANTIATE_TEST_SUITE_P(Routes, UnsupportedNodesMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

// Files that exist only locally so far (written, their upload not yet due)
// through a real mount of a service bucket on both routes: removing and
// renaming them succeeds at once, their pending uploads follow, and the
// names are free again afterwards. (Saving through a temporary file is in
// RandomOperationsModelTest.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "backend/ServiceMountTest.h"
#include "support/FileContents.h"

namespace korimo::test {
namespace {

class PendingFilesMountTest : public ServiceMountTest {
 protected:
  static void writeFile(const std::string& file, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << file << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
    EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
  }
  static int statErrno(const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? 0 : errno;
  }

  // Lets every pending upload run and waits until none is left.
  void letUploadsFinish() {
    ASSERT_TRUE(eventually(
        [&] {
          Clock::shared().advance(std::chrono::seconds(5));
          return uploadsQuiet();
        },
        std::chrono::seconds(30)));
  }
};

TEST_P(PendingFilesMountTest, RemoveAndRenameBeforeTheUploadSucceedAtOnce) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  FrozenClock frozen;  // every step below runs inside the quiet time

  // A rename to a free name.
  writeFile(root + "/a.txt", "alpha");
  ASSERT_EQ(::rename((root + "/a.txt").c_str(), (root + "/b.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(fileContents(root + "/b.txt"), "alpha");
  EXPECT_EQ(statErrno(root + "/a.txt"), ENOENT);

  // A removal; the name is free for the next create.
  writeFile(root + "/gone.txt", "gone");
  ASSERT_EQ(::unlink((root + "/gone.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(statErrno(root + "/gone.txt"), ENOENT);
  const int fd = ::open((root + "/gone.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "again", 5), 5);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(fileContents(root + "/gone.txt"), "again");

  // Nothing of this reached the service yet; then the uploads follow the
  // new names only.
  EXPECT_TRUE(TestService::shared().listKeys(bucket).empty());
  letUploadsFinish();
  EXPECT_EQ(object("/b.txt"), "alpha");
  EXPECT_EQ(object("/gone.txt"), "again");
  EXPECT_EQ(TestService::shared().listKeys(bucket), (std::vector<std::string>{"b.txt", "gone.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Routes, PendingFilesMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

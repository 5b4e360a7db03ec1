// A full disk under the client's own folders (download cache, uploads and
// their records, settings), through a real mount of a service bucket on both
// routes: the calls that need room answer ENOSPC (a read EIO), what was
// written and closed before is not lost, and the object on the service is
// never replaced by a version cut short.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <tuple>

#include "fileops/SmallDiskMountTest.h"

namespace korimo::test {
namespace {

using namespace std::chrono_literals;

class FullDiskMountTest : public SmallDiskMountTest {
 protected:
  // Lets the upload pump pass several times, so that an upload that was
  // going to start has started and ended.
  void letPumpsPass() {
    for (int i = 0; i < 8; ++i) {
      Clock::shared().advance(5s);
      settle(30ms);
    }
    EXPECT_TRUE(eventually([&] { return connection_->uploadQueue->operationCount() == 0; }));
  }
};

TEST_P(FullDiskMountTest, WritesPastTheRoomAnswerEnospcAndLoseNothingClosedBefore) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  FrozenClock frozen;
  const std::string before = randomBytes(100 << 10, 1);
  {
    Descriptor f{::open((root + "/before.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    ASSERT_GE(f.fd, 0) << std::strerror(errno);
    ASSERT_EQ(writePieces(f.fd, before).second, 0);
    ASSERT_EQ(f.close(), 0) << std::strerror(errno);
  }

  ASSERT_TRUE(disk_->fillLeaving(256 << 10));
  const std::string big = randomBytes(1 << 20, 2);
  std::size_t landed = 0;
  {
    Descriptor f{::open((root + "/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    ASSERT_GE(f.fd, 0) << std::strerror(errno);
    int failure = 0;
    std::tie(landed, failure) = writePieces(f.fd, big);
    EXPECT_EQ(failure, ENOSPC) << std::strerror(failure);
    EXPECT_LT(landed, big.size());
    EXPECT_EQ(f.close(), 0) << std::strerror(errno);
  }
  // No room for the record of a new file: the create is refused and leaves
  // no file behind (one without a record would be deleted at the next start).
  {
    Descriptor f{::open((root + "/new.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
    EXPECT_LT(f.fd, 0);
    EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
    struct stat st {};
    EXPECT_NE(::stat((root + "/new.txt").c_str(), &st), 0);
  }

  // Room again: the file closed before reaches the service; the one cut
  // short waits for the program to write it whole, and then goes.
  disk_->makeRoom();
  EXPECT_TRUE(eventuallyAfterPumps([&] { return object("/before.bin") == before; }));
  letPumpsPass();
  EXPECT_FALSE(hasObject("/big.bin")) << "a file cut short by the full disk was sent";
  {
    Descriptor f{::open((root + "/big.bin").c_str(), O_WRONLY | O_CLOEXEC)};
    ASSERT_GE(f.fd, 0) << std::strerror(errno);
    EXPECT_EQ(writePieces(f.fd, big.substr(landed), static_cast<off_t>(landed)).second, 0);
    EXPECT_EQ(f.close(), 0) << std::strerror(errno);
  }
  EXPECT_TRUE(eventuallyAfterPumps([&] { return object("/big.bin") == big && uploadsQuiet(); }));
}

// Saving new content over an object: whether its copy cannot be fetched
// (not cached, no room for it) or cannot grow to the new length (cached),
// the service keeps the old object until the new content is written whole.
TEST_P(FullDiskMountTest, AnOverwriteThatDoesNotFitNeverReplacesTheObject) {
  const std::string oldCached = randomBytes(600 << 10, 3);
  const std::string oldUncached = randomBytes(600 << 10, 4);
  putObject("/cached.bin", oldCached);
  putObject("/uncached.bin", oldUncached);
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(readWhole(root + "/cached.bin").first, oldCached);
  FrozenClock frozen;
  ASSERT_TRUE(disk_->fillLeaving(400 << 10));
  const std::string fresh = randomBytes(1200 << 10, 5);

  {
    Descriptor f{::open((root + "/uncached.bin").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)};
    EXPECT_LT(f.fd, 0) << "the copy to write into does not fit";
    EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
  }
  {
    Descriptor f{::open((root + "/cached.bin").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)};
    ASSERT_GE(f.fd, 0) << std::strerror(errno);
    EXPECT_EQ(writePieces(f.fd, fresh).second, ENOSPC);
    EXPECT_EQ(f.close(), 0) << std::strerror(errno);
  }
  letPumpsPass();
  EXPECT_EQ(object("/cached.bin"), oldCached) << "replaced by a version cut short";
  EXPECT_EQ(object("/uncached.bin"), oldUncached);

  // With room again the same saves go through whole.
  disk_->makeRoom();
  for (const char* name : {"/cached.bin", "/uncached.bin"}) {
    Descriptor f{::open((root + name).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)};
    ASSERT_GE(f.fd, 0) << name << ": " << std::strerror(errno);
    EXPECT_EQ(writePieces(f.fd, fresh).second, 0) << name;
    EXPECT_EQ(f.close(), 0) << std::strerror(errno);
  }
  EXPECT_TRUE(eventuallyAfterPumps(
      [&] { return object("/cached.bin") == fresh && object("/uncached.bin") == fresh && uploadsQuiet(); }));
  EXPECT_EQ(readWhole(root + "/cached.bin").first, fresh);
}

// An object larger than the room left: the read fails rather than answer a
// part of it as the whole, and the part that came never counts as the copy.
TEST_P(FullDiskMountTest, AReadThatDoesNotFitFailsAndLaterGetsTheWholeObject) {
  const std::string huge = randomBytes(3 << 20, 6);
  putObject("/huge.bin", huge);
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  ASSERT_TRUE(disk_->fillLeaving(400 << 10));

  const auto [cut, failure] = readWhole(root + "/huge.bin");
  EXPECT_FALSE(cut) << "answered " << (cut ? cut->size() : 0) << " bytes";
  EXPECT_EQ(failure, EIO) << std::strerror(failure);

  disk_->makeRoom();
  EXPECT_EQ(readWhole(root + "/huge.bin").first, huge);
}

INSTANTIATE_TEST_SUITE_P(Routes, FullDiskMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

// Writing through a mounted volume on both routes (the FUSE layer and the
// HVD library): files copied in reach the remote side byte for byte once
// they are quiet, and appends, overwrites and truncations of an existing
// remote object keep exactly the bytes a local file would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "engine/ConnectionRegistry.h"
#include "engine/EngineGlobals.h"
#include "engine/EngineTestSupport.h"
#include "engine/MountTestSupport.h"
#include "engine/RouteMountTest.h"
#include "engine/baseConnection.h"
#include "filemanager/VQFSyncServer.h"
#include "fileops/ServiceVolumeFiles.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/UserDefaults.h"
#include "platform/mounts/MountTable.h"
#include "support/FrozenClock.h"
#include "support/TempDir.h"
#include "support/TestRemoteConnection.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;

class WriteMountTest : public RouteMountTest {
 protected:
  // Moves the clock past every quiet time until the remote side holds
  // `expected` (the engine's pump runs every second of process time).
  bool remoteBecomes(const std::map<std::string, std::string>& expected) {
    return eventually(
        [&] {
          Clock::shared().advance(std::chrono::seconds(5));
          for (const auto& [path, bytes] : expected) {
            auto now = connection_->fileContents(path);
            if (!now || *now != bytes) return false;
          }
          return connection_->uploadQueue->operationCount() == 0 && connection_->waitingUploads.count() == 0;
        },
        std::chrono::seconds(30));
  }

};

TEST_P(WriteMountTest, CopiesInReachTheRemoteByteForByte) {
  const std::map<std::string, std::string> files{
      {"/empty", ""},
      {"/small.txt", "small file\n"},
      {"/big.bin", randomBytes(5 * 1024 * 1024 + 77, 11)},
  };
  const std::string mount = mountAndWait(false);
  ASSERT_FALSE(mount.empty());
  TempDir in;
  for (const auto& [name, bytes] : files) {
    const fs::path source = fs::path(in.path()) / fs::path(name).filename();
    std::ofstream(source, std::ios::binary) << bytes;
    ASSERT_EQ(runCommand({"cp", source.string(), mount + name}, std::chrono::seconds(30)), 0) << name;
    EXPECT_EQ(fs::file_size(mount + name), bytes.size()) << name;
  }
  EXPECT_TRUE(remoteBecomes(files));
  EXPECT_EQ(connection_->callCount(RemoteCall::upload, "/big.bin"), 1u);
}

TEST_P(WriteMountTest, AppendOverwriteAndTruncateAnExistingObject) {
  connection_->addFile("/append.txt", "hello");
  connection_->addFile("/overwrite.bin", "0123456789");
  connection_->addFile("/emptied.txt", "old content");
  connection_->addFile("/cut.txt", "abcdefgh");
  connection_->addFile("/grown.txt", "ab");
  const std::string mount = mountAndWait(false);
  ASSERT_FALSE(mount.empty());

  ASSERT_EQ(runCommand({"sh", "-c", "printf ' world' >> '" + mount + "/append.txt'"}), 0);
  {
    int fd = ::open((mount + "/overwrite.bin").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, "XY", 2, 3), 2) << std::strerror(errno);
    ::close(fd);
  }
  ASSERT_EQ(runCommand({"sh", "-c", ": > '" + mount + "/emptied.txt'"}), 0);
  ASSERT_EQ(runCommand({"truncate", "-s", "3", mount + "/cut.txt"}), 0);
  ASSERT_EQ(runCommand({"truncate", "-s", "4", mount + "/grown.txt"}), 0);
  EXPECT_EQ(fs::file_size(mount + "/emptied.txt"), 0u);
  EXPECT_EQ(fs::file_size(mount + "/cut.txt"), 3u);

  EXPECT_TRUE(remoteBecomes({
      {"/append.txt", "hello world"},
      {"/overwrite.bin", "012XY56789"},
      {"/emptied.txt", ""},
      {"/cut.txt", "abc"},
      {"/grown.txt", std::string("ab\0\0", 4)},
  }));
}

INSTANTIATE_TEST_SUITE_P(Routes, WriteMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

// Reading files out of a mounted volume on both routes (the FUSE layer and
// the HVD library): copies come out byte for byte, random offsets read what
// the object holds, and a read while the download is still running waits for
// its data instead of seeing a short file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "engine/ConnectionRegistry.h"
#include "engine/EngineGlobals.h"
#include "engine/baseConnection.h"
#include "filemanager/VQFSyncServer.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/UserDefaults.h"
#include "platform/mounts/MountTable.h"
#include "support/FileContents.h"
#include "support/FrozenClock.h"
#include "support/TempDir.h"
#include "support/TestRemoteConnection.h"
#include "engine/EngineTestSupport.h"
#include "engine/MountTestSupport.h"
#include "engine/RouteMountTest.h"
#include "fileops/ServiceVolumeFiles.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;

// Plants known bytes in a fake remote connection, mounts it with mountAndWait, then reads the
// mounted path through cp, open and pread and compares the results with what was planted. Latency
// and failures are set only after the mount is up, so they apply to the reads under test. The
// download counts kept by connection_ show whether overlapping or repeated reads shared one fetch.
class ReadMountTest : public RouteMountTest {};

TEST_P(ReadMountTest, CopiesComeOutByteForByte) {
  // Sizes cover an empty file, a few bytes, one byte past 4096, and 5243003 bytes, which is no
  // multiple of a block.
  const std::map<std::string, std::string> files{
      {"/empty", ""},
      {"/small.txt", "small file\n"},
      {"/docs/page.bin", randomBytes(4097, 1)},
      {"/big.bin", randomBytes(5 * 1024 * 1024 + 123, 2)},
  };
  for (const auto& [name, bytes] : files) connection_->addFile(name, bytes);
  const std::string mount = mountAndWait(false);
  ASSERT_FALSE(mount.empty());

  TempDir out;
  for (const auto& [name, bytes] : files) {
    // Only the last name component is kept, since appending an absolute path would replace the
    // output directory. The files therefore need distinct last names.
    const fs::path copy = fs::path(out.path()) / fs::path(name).filename();
    // A failed cp must stop the test here, because file_size throws when the copy is missing.
    ASSERT_EQ(runCommand({"cp", mount + name, copy.string()}, std::chrono::seconds(30)), 0) << name;
    EXPECT_EQ(fs::file_size(copy), bytes.size()) << name;
    EXPECT_TRUE(test::fileContents(copy) == bytes) << name;
  }

  // Random ranges of the big file, some crossing its end.
  const std::string& big = files.at("/big.bin");
  int fd = ::open((mount + "/big.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // The fixed seed gives the same 20 ranges on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) {
    const std::size_t offset = rng() % (big.size() + 1000);
    const std::size_t size = 1 + rng() % 300000;
    std::string buffer(size, '\0');
    ssize_t n = ::pread(fd, buffer.data(), size, static_cast<off_t>(offset));
    // Testing the offset first keeps the unsigned subtraction from wrapping. Offset 5243000 with
    // size 100 expects 3 bytes; offset 5243500 expects 0, as at end of file.
    const std::size_t expected = offset >= big.size() ? 0 : std::min(size, big.size() - offset);
    ASSERT_EQ(n, static_cast<ssize_t>(expected)) << offset << "+" << size << " " << std::strerror(errno);
    // compare throws if its start lies beyond the string, so the offset is capped at the size,
    // where zero bytes match.
    EXPECT_TRUE(buffer.compare(0, expected, big, std::min(offset, big.size()), expected) == 0) << offset;
  }
  ::close(fd);
  // The big file came down once; its badge came and went.
  EXPECT_EQ(connection_->callCount(RemoteCall::download, "/big.bin"), 1u);
  auto calls = server_->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "addDownloadPath " + mount + "/big.bin"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "delDownloadPath " + mount + "/big.bin"), calls.end());
}

TEST_P(ReadMountTest, ReadWhileTheDownloadIsStillRunningWaitsForTheData) {
  const std::string bytes = randomBytes(3 * 1024 * 1024, 3);
  connection_->addFile("/slow.bin", bytes);
  const std::string mount = mountAndWait(false);
  ASSERT_FALSE(mount.empty());
  // 2 s of process time (0.4 s real) before the first byte arrives.
  connection_->setLatency(RemoteCall::download, 2.0);

  // launch::async puts both readers on their own threads; a deferred call would not start until
  // get().
  auto first = std::async(std::launch::async, [&] { return readWithReadCalls(mount + "/slow.bin"); });
  auto second = std::async(std::launch::async, [&] {
    std::string tail(4096, '\0');
    int fd = ::open((mount + "/slow.bin").c_str(), O_RDONLY | O_CLOEXEC);
    // Failures come back as text that cannot equal the 4096-byte tail, so the comparison after
    // get() reports them.
    if (fd < 0) return std::string("open failed");
    ssize_t n = ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(bytes.size() - 4096));
    ::close(fd);
    return n == 4096 ? tail : std::string("short read");
  });
  auto whole = first.get();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), bytes.size());
  EXPECT_TRUE(*whole == bytes);
  EXPECT_TRUE(second.get() == bytes.substr(bytes.size() - 4096));
  EXPECT_EQ(connection_->callCount(RemoteCall::download, "/slow.bin"), 1u);
}

TEST_P(ReadMountTest, FailedDownloadIsAnErrorNotAnEmptyFile) {
  connection_->addFile("/broken.bin", randomBytes(10000, 4));
  const std::string mount = mountAndWait(false);
  ASSERT_FALSE(mount.empty());
  connection_->setFailure(RemoteCall::download, posixError(ECONNRESET));
  // A successful read of an empty file would still hold a value, so this accepts only a reported
  // error.
  EXPECT_FALSE(readWithReadCalls(mount + "/broken.bin"));
  connection_->clearFailures();
  // The same path must work once the failure is lifted, so the earlier error may not stick.
  auto again = readWithReadCalls(mount + "/broken.bin");
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == randomBytes(10000, 4));
}

INSTANTIATE_TEST_SUITE_P(Routes, ReadMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

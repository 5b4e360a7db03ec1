// An open file reads one version of its object, through a real mount on the
// service connection, both routes: when another client replaces the object
// while programs read it (its download cut and resumed after the
// replacement), each open file answers the old version's bytes and then
// EIO, never bytes of the new one; a new open reads the new version whole,
// also where the kernel kept pages of the old one. The same when the open
// file's copy left the cache for the new version a listing showed.
#include <iostream>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "backend/ServiceMountTest.h"
#include "fileops/ServiceVolumeFiles.h"
#include "engine/cache/cacheObj.h"
#include "foundation/StderrCapture.h"

namespace korimo::test {
namespace {

constexpr const char* changedLogLine = "the object changed while it was read";

// What a program that reads a file from its start to its end with read(2)
// got: the bytes, and the errno that ended it (0: end of file).
struct SequentialRead {
  std::string bytes;
  int error = 0;
};

// Reads on from the descriptor's position to the end or the first failure.
SequentialRead readOn(int fd, std::size_t chunk = 64 << 10) {
  SequentialRead got;
  std::string buffer(chunk, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      got.error = errno;
      return got;
    }
    if (n == 0) return got;
    got.bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// Whether `bytes` are the first bytes of `version` from `offset` on.
bool isPrefixOf(const std::string& bytes, const std::string& version, std::size_t offset = 0) {
  return offset + bytes.size() <= version.size() && version.compare(offset, bytes.size(), bytes) == 0;
}

// The status a recorded request was answered with (0: cut; -1: none yet).
int httpStatusOf(const nlohmann::json& request) {
  return request.contains("status") && request["status"].is_number() ? request["status"].get<int>() : -1;
}

// Whether one recorded GET of `key` was refused as another version (412).
bool aGetWasRefusedAsChanged(const std::string& bucket, const std::string& key) {
  for (const auto& request : recordedObjectRequests("GET", bucket, key)) {
    if (request["headers"].contains("if-match") && httpStatusOf(request) == 412) return true;
  }
  return false;
}

class ReadVersionServiceMountTest : public ServiceMountTest {
 protected:
  // Another client stores `bytes` at `path`, and the volume sees it once
  // the listing it holds has expired.
  static bool storedAndSeen(const std::string& mountPath, const std::string& path, const std::string& bytes) {
    if (!TestService::shared().putObject(bucket, keyOf(path), bytes)) return false;
    Clock::shared().advance(std::chrono::minutes(5));
    return eventually([&] {
      struct stat st {};
      return ::stat((mountPath + path).c_str(), &st) == 0;
    });
  }
};

TEST_P(ReadVersionServiceMountTest, ReadersOfAnObjectReplacedWhileItDownloadsKeepToTheOldVersion) {
  // Large enough that its reads are served as the download brings them
  // (a smaller object is held whole until its copy was checked).
  const std::string older = randomBytes(17 << 20, 35);
  const std::string newer = randomBytes(17 << 20, 36);
  ASSERT_TRUE(TestService::shared().putObject(bucket, "cut.bin", older));
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());
  // One request for the whole object (no segments), cut after 1 MiB; every
  // GET waits 1.5 s before it is answered, so that the object is replaced
  // after the cut and before the resumed request reads it (no reply is on
  // its way while the test service replaces the object).
  ASSERT_TRUE(sendFilesInSmallParts([](platform::S3Client& client) {
    client.setDownloadSegments(256 << 10, 64 << 20, 3);
  }));
  ASSERT_TRUE(TestService::shared().setKnob("s3GetLatencyMs", 1500));
  ASSERT_TRUE(TestService::shared().setKnob("dropAfterBytes", {{"bytes", 1 << 20}, {"count", 1}, {"keyPattern", "^cut"}}));

  StderrCapture log;
  // Two programs read the file.
  Descriptor first{::open((mountPath + "/cut.bin").c_str(), O_RDONLY | O_CLOEXEC)};
  Descriptor second{::open((mountPath + "/cut.bin").c_str(), O_RDONLY | O_CLOEXEC)};
  ASSERT_GE(first.fd, 0) << std::strerror(errno);
  ASSERT_GE(second.fd, 0) << std::strerror(errno);
  // The first reads the head; the second only skips it: the kernel may
  // answer it from the pages the first one's reads brought in, so that the
  // client never saw it read (the second open file's copy of the new
  // version may be a new cache entry, too).
  std::string head(64 << 10, '\0');
  ASSERT_EQ(::read(first.fd, head.data(), head.size()), static_cast<ssize_t>(head.size())) << std::strerror(errno);
  ASSERT_TRUE(head == older.substr(0, head.size()));
  ASSERT_EQ(::lseek(second.fd, static_cast<off_t>(head.size()), SEEK_SET), static_cast<off_t>(head.size()));
  ASSERT_TRUE(eventually([&] {
    for (const auto& request : recordedObjectRequests("GET", bucket, "cut.bin")) {
      if (!isRangedRequest(request) && httpStatusOf(request) == 0) return true;
    }
    return false;
  })) << "the first request was not cut";
  ASSERT_TRUE(TestService::shared().putObject(bucket, "cut.bin", newer));

  for (int fd : {first.fd, second.fd}) {
    const SequentialRead rest = readOn(fd, 1 << 20);
    EXPECT_TRUE(isPrefixOf(rest.bytes, older, head.size())) << "bytes of the new version after the old one's";
    EXPECT_EQ(rest.error, EIO) << "read " << head.size() + rest.bytes.size() << " bytes";
  }
  // The resumed request asked for the rest of the old version and was
  // refused.
  EXPECT_TRUE(aGetWasRefusedAsChanged(bucket, "cut.bin"));
  ASSERT_EQ(first.close(), 0);
  ASSERT_EQ(second.close(), 0);
  const std::string captured = log.finish();
  EXPECT_NE(captured.find(changedLogLine), std::string::npos);
  if (HasFailure()) std::cout << "the client's log:\n" << captured;

  // A new open reads the new version whole, twice (the second time from
  // the kernel's pages, where it keeps them).
  ASSERT_TRUE(TestService::shared().setKnob("s3GetLatencyMs", 0));
  for (int i = 0; i < 2; ++i) {
    auto copy = readWithReadCalls(mountPath + "/cut.bin");
    ASSERT_TRUE(copy) << "reading anew failed, time " << i;
    EXPECT_TRUE(*copy == newer) << "not the new version, time " << i;
  }
}

// An open file that read a copy of the object, then the copy leaves the
// cache (a listing shows that another client replaced the object): its
// next read, of bytes the kernel does not keep, comes from a new copy of
// the new version, and must answer EIO instead. The same for a copy this
// client uploaded (whose version the copy only knows from the upload's
// answer) and one it downloaded; and a copy that left the cache unchanged
// first (idle past the sweep) is followed by a new copy of the same
// version, which the open file reads on.
TEST_P(ReadVersionServiceMountTest, AnOpenFileWhoseCopyLeftForANewVersionAnswersNoBytesOfIt) {
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());
  struct Row {
    const char* name;
    bool writtenHere;
    bool sweptFirst;
  };
  const Row rows[] = {
      {"written.bin", true, false}, {"downloaded.bin", false, false}, {"swept.bin", true, true}};
  unsigned seed = 40;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = std::string("/") + row.name;
    const std::string older = randomBytes(2 << 20, ++seed);
    const std::string newer = randomBytes(2 << 20, ++seed);
    if (row.writtenHere) {
      {
        std::ofstream out(mountPath + path, std::ios::binary);
        out << older;
      }
      ASSERT_TRUE(eventually([&] { return object(path) == older && uploadsQuiet(); }, std::chrono::seconds(30)));
    } else {
      ASSERT_TRUE(storedAndSeen(mountPath, path, older));
    }
    Descriptor file{::open((mountPath + path).c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(file.fd, 0) << std::strerror(errno);
    std::string head(4096, '\0');
    ASSERT_EQ(::pread(file.fd, head.data(), head.size(), 0), 4096) << std::strerror(errno);
    ASSERT_TRUE(head == older.substr(0, head.size()));
    const std::shared_ptr<cacheObj> copy = connection_->cachedFile(path);
    ASSERT_TRUE(copy);
    ASSERT_TRUE(eventually([&] { return copy->state() == cacheObjState::none; }, std::chrono::seconds(30)));
    std::string far(65536, '\0');
    const off_t farOffset = 3 << 19;
    std::shared_ptr<cacheObj> current = copy;
    if (row.sweptFirst) {
      Clock::shared().advance(std::chrono::hours(9));
      ASSERT_TRUE(eventually([&] { return connection_->cachedFile(path) != copy; })) << "the copy was not swept";
      // Short of the bytes read last below, which the kernel must not
      // have kept from this read.
      const off_t sweptOffset = 1 << 18;
      ASSERT_EQ(::pread(file.fd, head.data(), head.size(), sweptOffset), static_cast<ssize_t>(head.size()))
          << std::strerror(errno);
      EXPECT_TRUE(head == older.substr(static_cast<std::size_t>(sweptOffset), head.size()));
      current = connection_->cachedFile(path);
      ASSERT_TRUE(current);
      ASSERT_TRUE(eventually([&] { return current->state() == cacheObjState::none; }, std::chrono::seconds(30)));
    }

    // Another client replaces the object (same size); the folder's listing
    // expires, the file is looked up again, and the copy leaves the cache.
    putObject(path, newer);
    Clock::shared().advance(std::chrono::minutes(5));
    ASSERT_TRUE(eventually([&] {
      struct stat st {};
      (void)::stat((mountPath + path).c_str(), &st);
      return connection_->cachedFile(path) != current;
    })) << "the copy of the old version stayed";

    const ssize_t n = ::pread(file.fd, far.data(), far.size(), farOffset);
    if (n >= 0) {
      ASSERT_EQ(n, static_cast<ssize_t>(far.size()));
      EXPECT_TRUE(far == older.substr(static_cast<std::size_t>(farOffset), far.size()))
          << "the open file answered bytes of the new version";
    } else {
      EXPECT_EQ(errno, EIO) << std::strerror(errno);
    }
    ASSERT_EQ(file.close(), 0);
    // A new open reads the new version whole (the kernel is told to drop
    // its pages of the old one right after the copy left).
    std::optional<std::string> fresh;
    EXPECT_TRUE(eventually([&] {
      fresh = readWithReadCalls(mountPath + path);
      return fresh == newer;
    })) << "a new open reads " << (fresh ? "a mix of both versions" : "nothing");
  }
}

// A program that read a file, wrote into it through the same descriptor and
// reads on after the upload: its own writes and their upload are no other
// version; it reads on (its bytes and the rest), also from a new copy once
// the old one was swept.
TEST_P(ReadVersionServiceMountTest, AFileReadAndWrittenThroughOneDescriptorReadsOnAfterItsUpload) {
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());
  const std::string older = randomBytes(2 << 20, 70);
  ASSERT_TRUE(storedAndSeen(mountPath, "/rw.bin", older));
  Descriptor file{::open((mountPath + "/rw.bin").c_str(), O_RDWR | O_CLOEXEC)};
  ASSERT_GE(file.fd, 0) << std::strerror(errno);
  std::string head(4096, '\0');
  ASSERT_EQ(::pread(file.fd, head.data(), head.size(), 0), 4096) << std::strerror(errno);
  ASSERT_TRUE(head == older.substr(0, 4096));
  const std::shared_ptr<cacheObj> copy = connection_->cachedFile("/rw.bin");
  ASSERT_TRUE(copy);
  ASSERT_TRUE(eventually([&] { return copy->state() == cacheObjState::none; }, std::chrono::seconds(30)));

  const std::string mine = "written through the same descriptor";
  ASSERT_EQ(::pwrite(file.fd, mine.data(), mine.size(), 1 << 20), static_cast<ssize_t>(mine.size()));
  std::string expected = older;
  expected.replace(1 << 20, mine.size(), mine);
  ASSERT_TRUE(eventually(
      [&] {
        Clock::shared().advance(std::chrono::seconds(5));
        return object("/rw.bin") == expected && uploadsQuiet();
      },
      std::chrono::seconds(30)));
  std::string back(mine.size(), '\0');
  ASSERT_EQ(::pread(file.fd, back.data(), back.size(), 1 << 20), static_cast<ssize_t>(back.size()))
      << std::strerror(errno);
  EXPECT_EQ(back, mine);
  std::string far(65536, '\0');
  ASSERT_EQ(::pread(file.fd, far.data(), far.size(), 3 << 19), 65536) << std::strerror(errno);
  EXPECT_TRUE(far == expected.substr(3 << 19, 65536));

  Clock::shared().advance(std::chrono::hours(9));
  ASSERT_TRUE(eventually([&] { return connection_->cachedFile("/rw.bin") != copy; })) << "the copy was not swept";
  ASSERT_EQ(::pread(file.fd, far.data(), far.size(), 7 << 18), 65536) << std::strerror(errno);
  EXPECT_TRUE(far == expected.substr(7 << 18, 65536));
}

// A program reads a file; another client replaces the object, and a listing
// shows it; then a program here writes into the file through a descriptor
// of its own, which fetches the new version first and writes into it. Until
// that write is uploaded, the copy holds local changes on the new version:
// the first program must not answer its bytes either.
TEST_P(ReadVersionServiceMountTest, AnOpenFileAnswersNoBytesOfANewVersionAWriteHereFetched) {
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());
  const std::string older = randomBytes(2 << 20, 95);
  const std::string newer = randomBytes(2 << 20, 96);
  ASSERT_TRUE(storedAndSeen(mountPath, "/two.bin", older));
  Descriptor reader{::open((mountPath + "/two.bin").c_str(), O_RDONLY | O_CLOEXEC)};
  ASSERT_GE(reader.fd, 0) << std::strerror(errno);
  std::string head(4096, '\0');
  ASSERT_EQ(::pread(reader.fd, head.data(), head.size(), 0), 4096) << std::strerror(errno);
  ASSERT_TRUE(head == older.substr(0, head.size()));
  const std::shared_ptr<cacheObj> copy = connection_->cachedFile("/two.bin");
  ASSERT_TRUE(copy);
  ASSERT_TRUE(eventually([&] { return copy->state() == cacheObjState::none; }, std::chrono::seconds(30)));

  putObject("/two.bin", newer);
  Clock::shared().advance(std::chrono::minutes(5));
  ASSERT_TRUE(eventually([&] {
    struct stat st {};
    (void)::stat((mountPath + "/two.bin").c_str(), &st);
    return connection_->cachedFile("/two.bin") != copy;
  })) << "the copy of the old version stayed";
  // The clock stands still, so that the write is not uploaded meanwhile.
  FrozenClock frozen;
  Descriptor writer{::open((mountPath + "/two.bin").c_str(), O_WRONLY | O_CLOEXEC)};
  ASSERT_GE(writer.fd, 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(writer.fd, "XY", 2, 10), 2) << std::strerror(errno);
  ASSERT_EQ(writer.close(), 0) << std::strerror(errno);
  std::string far(65536, '\0');
  const off_t farOffset = 3 << 19;
  const ssize_t n = ::pread(reader.fd, far.data(), far.size(), farOffset);
  if (n >= 0) {
    ASSERT_EQ(n, static_cast<ssize_t>(far.size()));
    EXPECT_TRUE(far == older.substr(static_cast<std::size_t>(farOffset), far.size()))
        << "the open file answered bytes of the new version";
  } else {
    EXPECT_EQ(errno, EIO) << std::strerror(errno);
  }
  // A program that opens the file now reads the new version with the write.
  std::string expected = newer;
  expected.replace(10, 2, "XY");
  EXPECT_TRUE(readWithReadCalls(mountPath + "/two.bin") == expected);
}

// Handles of the old version and readers of the new one, at once: a file
// of version A is listed and read slowly by one program while another holds
// it open idle; another client replaces it with B (shorter, longer, or the
// same length), the volume shows B, and new programs read it (read(2) and
// mmap) while the old handles read on. The kernel keeps one set of pages
// and one size per file: each old handle must still answer a prefix of A,
// ending with success only at A's full length (else EIO), and never B's
// bytes or an early end of file; each new reader reads B whole.
TEST_P(ReadVersionServiceMountTest, OldHandlesKeepTheirVersionWhileNewReadersReadTheNextOne) {
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());
  struct Row {
    std::size_t older;
    std::size_t newer;
  };
  const Row rows[] = {{1 << 20, 1 << 19}, {1 << 20, 3 << 19}, {1 << 20, 1 << 20},
                      {4096, 2048},       {4096, 8192},       {4096, 4096}};
  unsigned seed = 500;
  int index = 0;
  for (const Row& row : rows) {
    const std::string path = "/v" + std::to_string(index++) + ".bin";
    SCOPED_TRACE(path + ": " + std::to_string(row.older) + " bytes replaced by " + std::to_string(row.newer));
    const std::string older = randomBytes(row.older, ++seed);
    const std::string newer = randomBytes(row.newer, ++seed);
    ASSERT_TRUE(storedAndSeen(mountPath, path, older));
    struct stat st {};
    ASSERT_EQ(::stat((mountPath + path).c_str(), &st), 0);
    ASSERT_EQ(static_cast<std::size_t>(st.st_size), older.size());
    ASSERT_TRUE(TestService::shared().setKnob("s3GetThrottle", {{"bytesPerSecond", 150000}}));

    Descriptor reading{::open((mountPath + path).c_str(), O_RDONLY | O_CLOEXEC)};
    Descriptor idle{::open((mountPath + path).c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(reading.fd, 0) << std::strerror(errno);
    ASSERT_GE(idle.fd, 0) << std::strerror(errno);
    const std::size_t headSize = std::min<std::size_t>(older.size(), 128 << 10);
    std::string head(headSize, '\0');
    ASSERT_EQ(::read(reading.fd, head.data(), head.size()), static_cast<ssize_t>(head.size())) << std::strerror(errno);
    ASSERT_TRUE(head == older.substr(0, head.size()));

    putObject(path, newer);
    Clock::shared().advance(std::chrono::minutes(5));
    ASSERT_TRUE(eventually([&] {
      return ::stat((mountPath + path).c_str(), &st) == 0 && static_cast<std::size_t>(st.st_mtime) != 0 &&
             std::optional<std::string>(readWithReadCalls(mountPath + path)) == newer;
    }, std::chrono::seconds(60))) << "a new reader never read the new version whole";

    // More new readers, one of them through mmap, while the old handles
    // read on.
    std::optional<std::string> second = readWithReadCalls(mountPath + path);
    EXPECT_TRUE(second == newer) << "a second new reader";
    {
      Descriptor mapped{::open((mountPath + path).c_str(), O_RDONLY | O_CLOEXEC)};
      ASSERT_GE(mapped.fd, 0);
      struct stat mst {};
      ASSERT_EQ(::fstat(mapped.fd, &mst), 0);
      EXPECT_EQ(static_cast<std::size_t>(mst.st_size), newer.size());
      void* map = ::mmap(nullptr, newer.size(), PROT_READ, MAP_SHARED, mapped.fd, 0);
      ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
      EXPECT_TRUE(std::string(static_cast<const char*>(map), newer.size()) == newer) << "an mmap reader";
      ::munmap(map, newer.size());
    }
    struct Old {
      const char* role;
      int fd;
      std::size_t from;
    };
    for (const Old& old : {Old{"the reading handle", reading.fd, headSize}, Old{"the idle handle", idle.fd, 0}}) {
      SCOPED_TRACE(old.role);
      // Its size is the old version's, or it answers EIO as its reads do.
      struct stat fst {};
      if (::fstat(old.fd, &fst) == 0) {
        EXPECT_EQ(static_cast<std::size_t>(fst.st_size), older.size());
      } else {
        EXPECT_EQ(errno, EIO) << std::strerror(errno);
      }
      const SequentialRead rest = readOn(old.fd);
      const std::size_t total = old.from + rest.bytes.size();
      EXPECT_TRUE(isPrefixOf(rest.bytes, older, old.from)) << "bytes not of the old version (" << total << " read)";
      if (rest.error == 0) {
        EXPECT_EQ(total, older.size()) << "a clean end of file before the old version's end";
      } else {
        EXPECT_EQ(rest.error, EIO) << std::strerror(rest.error);
      }
    }
    ASSERT_TRUE(TestService::shared().setKnob("s3GetThrottle", nullptr));
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, ReadVersionServiceMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

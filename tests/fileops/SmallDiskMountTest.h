// A mounted service bucket (both routes, see ServiceMountTest.h) whose
// client keeps its cache, uploads and settings on a small disk of their own
// (support/SmallDisk.h) that a test fills. Needs root; skips without it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "backend/ServiceMountTest.h"
#include "fileops/ServiceVolumeFiles.h"
#include "support/SmallDisk.h"

namespace korimo::test {

class SmallDiskMountTest : public ServiceMountTest {
 protected:
  static constexpr std::size_t diskSize = 4 << 20;

  void SetUp() override {
    disk_ = std::make_unique<SmallDisk>(diskSize);
    if (disk_->problem()) GTEST_SKIP() << *disk_->problem();
    ServiceMountTest::SetUp();
  }
  void TearDown() override {
    // The volume goes before the disk under it.
    if (connection_) connection_->close();
    ServiceMountTest::TearDown();
  }

  // Writes `bytes` at `offset` in 64 KiB pieces, as a copying program does:
  // the bytes written and the errno of the write that failed (0: none).
  static std::pair<std::size_t, int> writePieces(int fd, const std::string& bytes, off_t offset = 0) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const std::size_t piece = std::min<std::size_t>(64 << 10, bytes.size() - done);
      const ssize_t n = ::pwrite(fd, bytes.data() + done, piece, offset + static_cast<off_t>(done));
      if (n < 0) return {done, errno};
      if (n == 0) return {done, EIO};
      done += static_cast<std::size_t>(n);
    }
    return {done, 0};
  }
  // The whole file as read(2) gives it, or the errno of the open or read
  // that failed.
  static std::pair<std::optional<std::string>, int> readWhole(const std::string& path) {
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return {std::nullopt, errno};
    std::string out;
    std::string buffer(1 << 16, '\0');
    for (;;) {
      const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
      if (n < 0) return {std::nullopt, errno};
      if (n == 0) return {out, 0};
      out.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  // Moves the engine clock on, a pump pass at a time, until `done` holds.
  static bool eventuallyAfterPumps(const std::function<bool()>& done) {
    return eventually(
        [&] {
          Clock::shared().advance(std::chrono::seconds(5));
          return done();
        },
        std::chrono::seconds(30));
  }

  std::unique_ptr<SmallDisk> disk_;
};

}  // namespace korimo::test

// A seeded run of random file operations through a mounted volume on both
// routes (the FUSE layer and the HVD library), checked step by step against
// a model: a map from path to bytes. Every read and every size seen through
// the mount must equal the model; at random points the run goes quiet, lets
// every pending upload finish and compares the remote objects with the
// model; at the end the local copies are dropped and every file is read back
// from the remote side through the mount.
//
// The run goes once against the test remote and once against a bucket of
// the local test service through the service connection, whose answers
// differ (an object not uploaded yet is simply not there). Renames and
// removals mostly fall inside the quiet time before an upload; the clock
// jumps now and then, so uploads also start and run between and during the
// requests.
//
// The seed is printed with every failure; KORIMO_MODEL_SEED and
// KORIMO_MODEL_OPS choose another seed or run length.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/RouteMountTest.h"
#include "backend/ServiceMountTest.h"
#include "engine/cache/cacheObj.h"

namespace korimo::test {
namespace {

// Names the run works on: a few files at the top and in two folders.
const std::vector<std::string> kPaths{"/f0", "/f1", "/f2", "/d1/f3", "/d1/f4", "/d2/f5"};

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

struct OpenFile {
  int fd = -1;
  std::string path;
  int flags = 0;
  bool readable() const { return (flags & O_ACCMODE) != O_WRONLY; }
  bool writable() const { return (flags & O_ACCMODE) != O_RDONLY; }
  bool appends() const { return (flags & O_APPEND) != 0; }
};

std::string flagText(int flags) {
  std::string s = (flags & O_ACCMODE) == O_RDONLY ? "O_RDONLY" : (flags & O_ACCMODE) == O_WRONLY ? "O_WRONLY" : "O_RDWR";
  if (flags & O_CREAT) s += "|O_CREAT";
  if (flags & O_EXCL) s += "|O_EXCL";
  if (flags & O_TRUNC) s += "|O_TRUNC";
  if (flags & O_APPEND) s += "|O_APPEND";
  return s;
}

// What the model needs of the remote side and of the volume.
class ModelVolume {
 public:
  virtual ~ModelVolume() = default;
  // Objects made on the remote side before the mount.
  virtual void addRemoteFolder(const std::string& path) = 0;
  virtual void addRemoteFile(const std::string& path, const std::string& bytes) = 0;
  // The object's bytes on the remote side, none when it is not there.
  virtual std::optional<std::string> remoteContents(const std::string& path) = 0;
  // Mounts the volume and answers its mount point (empty on failure).
  virtual std::string mountVolume() = 0;
  virtual baseConnection& volumeConnection() = 0;
};

class OperationsModel {
 public:
  explicit OperationsModel(ModelVolume& volume) : volume_(volume) {}
  ~OperationsModel() { closeAll(); }

  static bool failed() { return ::testing::Test::HasFailure(); }

  // ---- the run ---------------------------------------------------------------
  void run(std::uint64_t seed, std::uint64_t operations) {
    seed_ = seed;
    rng_.seed(seed);
    // Two objects exist before the mount: the first write into each must
    // bring the rest of its content in.
    volume_.addRemoteFolder("/d1");
    volume_.addRemoteFolder("/d2");
    model_["/f0"] = bytes(3000 + rng_() % 70000);
    model_["/d1/f3"] = bytes(rng_() % 5000);
    for (const auto& [path, content] : model_) volume_.addRemoteFile(path, content);
    root_ = volume_.mountVolume();
    ASSERT_FALSE(root_.empty());

    for (std::uint64_t i = 0; i < operations && !failed(); ++i) {
      step_ = i;
      randomOperation();
    }
    if (failed()) return;
    closeAll();
    quiesce();
    if (failed()) return;
    // Local copies go; every file comes back from the remote side.
    for (const auto& path : kPaths) volume_.volumeConnection().dropCachedFileWithUpload(path);
    for (const auto& path : kPaths) checkWholeFile(path);
  }

  // For fixed sequences: the volume is mounted at `root`; `path` holds
  // `bytes` from now on.
  void attach(std::string root) { root_ = std::move(root); }
  void expect(const std::string& path, std::string bytes) { model_[path] = std::move(bytes); }

  void randomOperation() {
    const int pick = static_cast<int>(rng_() % 100);
    if (pick < 12) return openSome();
    if (pick < 30) return writeSome();
    if (pick < 36) return appendSome();
    if (pick < 50) return readSome();
    if (pick < 55) return truncateOpenFile();
    if (pick < 58) return truncatePath();
    if (pick < 64) return closeSome();
    if (pick < 70) return renameSome();
    if (pick < 74) return unlinkSome();
    if (pick < 78) return createExclusive();
    if (pick < 80) return syncSome();
    if (pick < 82) return saveThroughTemporary();
    if (pick < 88) return statSome();
    if (pick < 93) return checkWholeFile(anyPath());
    if (pick < 95) return quiesce();
    // The rest: time passes, so that uploads start between (and during)
    // the requests that follow.
    const auto span = std::chrono::milliseconds(rng_() % 8000);
    record("time passes " + std::to_string(span.count()) + " ms");
    Clock::shared().advance(span);
  }

  // ---- operations --------------------------------------------------------------
  void openSome() {
    if (open_.size() >= 4) return closeSome();
    static const int choices[] = {O_RDONLY,          O_RDWR,          O_WRONLY,          O_RDWR | O_CREAT,
                                  O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_TRUNC, O_WRONLY | O_APPEND,
                                  O_RDWR | O_CREAT | O_APPEND, O_RDWR | O_CREAT};
    const int flags = choices[rng_() % std::size(choices)];
    const std::string path = anyPath();
    record("open " + path + " " + flagText(flags));
    const int fd = ::open(full(path).c_str(), flags | O_CLOEXEC, 0644);
    const bool exists = model_.count(path) != 0;
    if (!exists && (flags & O_CREAT) == 0) {
      EXPECT_EQ(fd, -1) << context();
      EXPECT_EQ(errno, ENOENT) << context();
      if (fd >= 0) ::close(fd);
      return;
    }
    ASSERT_GE(fd, 0) << std::strerror(errno) << context();
    if (!exists) model_[path] = "";
    if ((flags & O_TRUNC) != 0) model_[path].clear();
    open_.push_back({fd, path, flags});
  }

  void writeSome() {
    OpenFile* f = anyOpen([](const OpenFile& o) { return o.writable() && !o.appends(); });
    if (f == nullptr) return openSome();
    std::string& content = model_[f->path];
    const std::size_t offset = rng_() % (content.size() + 3000);
    const std::string data = bytes(chunkSize());
    record("pwrite " + f->path + " @" + std::to_string(offset) + " +" + std::to_string(data.size()));
    ASSERT_EQ(::pwrite(f->fd, data.data(), data.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(data.size()))
        << std::strerror(errno) << context();
    if (content.size() < offset + data.size()) content.resize(offset + data.size(), '\0');
    content.replace(offset, data.size(), data);
  }

  void appendSome() {
    OpenFile* f = anyOpen([](const OpenFile& o) { return o.appends(); });
    if (f == nullptr) return openSome();
    const std::string data = bytes(1 + rng_() % 3000);
    record("append " + f->path + " +" + std::to_string(data.size()));
    ASSERT_EQ(::write(f->fd, data.data(), data.size()), static_cast<ssize_t>(data.size()))
        << std::strerror(errno) << context();
    model_[f->path] += data;
  }

  void readSome() {
    OpenFile* f = anyOpen([](const OpenFile& o) { return o.readable(); });
    if (f == nullptr) return openSome();
    const std::string& content = model_[f->path];
    const std::size_t offset = rng_() % (content.size() + 2000);
    const std::size_t size = 1 + rng_() % 90000;
    record("pread " + f->path + " @" + std::to_string(offset) + " +" + std::to_string(size));
    std::string buffer(size, '\0');
    const ssize_t n = preadFully(f->fd, buffer.data(), size, offset);
    ASSERT_GE(n, 0) << std::strerror(errno) << context();
    const std::size_t expected = offset >= content.size() ? 0 : std::min(size, content.size() - offset);
    ASSERT_EQ(static_cast<std::size_t>(n), expected) << context();
    buffer.resize(static_cast<std::size_t>(n));
    ASSERT_TRUE(buffer == content.substr(std::min(offset, content.size()), expected))
        << "bytes differ from the model at " << firstDifference(buffer, content.substr(std::min(offset, content.size()), expected))
        << context();
  }

  void truncateOpenFile() {
    OpenFile* f = anyOpen([](const OpenFile& o) { return o.writable(); });
    if (f == nullptr) return openSome();
    const std::size_t size = newLength(model_[f->path].size());
    record("ftruncate " + f->path + " " + std::to_string(size));
    ASSERT_EQ(::ftruncate(f->fd, static_cast<off_t>(size)), 0) << std::strerror(errno) << context();
    model_[f->path].resize(size, '\0');
  }

  void truncatePath() {
    const std::string path = anyPath();
    const auto found = model_.find(path);
    const std::size_t size = newLength(found == model_.end() ? 0 : found->second.size());
    record("truncate " + path + " " + std::to_string(size));
    const int rc = ::truncate(full(path).c_str(), static_cast<off_t>(size));
    if (found == model_.end()) {
      EXPECT_EQ(rc, -1) << context();
      EXPECT_EQ(errno, ENOENT) << context();
      return;
    }
    ASSERT_EQ(rc, 0) << std::strerror(errno) << context();
    found->second.resize(size, '\0');
  }

  void closeSome() {
    if (open_.empty()) return;
    const std::size_t index = rng_() % open_.size();
    record("close " + open_[index].path);
    EXPECT_EQ(::close(open_[index].fd), 0) << std::strerror(errno) << context();
    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(index));
  }

  // A file over another file, to a free name, or into the other folder.
  // Handles on either name are closed first: the volume serves requests by
  // path, and a handle keeps no file of its own.
  void renameSome() {
    std::vector<std::string> existing;
    for (const auto& [path, content] : model_) existing.push_back(path);
    if (existing.empty()) return createExclusive();
    const std::string source = existing[rng_() % existing.size()];
    std::string target = anyPath();
    if (target == source) return;
    closeHandlesOf(source);
    closeHandlesOf(target);
    record("rename " + source + " -> " + target + (model_.count(target) ? " (over a file)" : ""));
    ASSERT_EQ(::rename(full(source).c_str(), full(target).c_str()), 0) << std::strerror(errno) << context();
    model_[target] = std::move(model_[source]);
    model_.erase(source);
  }

  void unlinkSome() {
    const std::string path = anyPath();
    closeHandlesOf(path);
    record("unlink " + path);
    const int rc = ::unlink(full(path).c_str());
    if (model_.count(path) == 0) {
      EXPECT_EQ(rc, -1) << context();
      EXPECT_EQ(errno, ENOENT) << context();
      return;
    }
    ASSERT_EQ(rc, 0) << std::strerror(errno) << context();
    model_.erase(path);
  }

  void createExclusive() {
    const std::string path = anyPath();
    record("create " + path);
    const int fd = ::open(full(path).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (model_.count(path) != 0) {
      EXPECT_EQ(fd, -1) << context();
      EXPECT_EQ(errno, EEXIST) << context();
      if (fd >= 0) ::close(fd);
      return;
    }
    ASSERT_GE(fd, 0) << std::strerror(errno) << context();
    model_[path] = "";
    if (open_.size() < 4) {
      open_.push_back({fd, path, O_RDWR});
    } else {
      ::close(fd);
    }
  }

  // What editors do on every save: the new content goes to a temporary
  // name (written, synced, closed), which is then renamed over the file.
  void saveThroughTemporary() {
    std::vector<std::string> existing;
    std::vector<std::string> free;
    for (const auto& path : kPaths) (model_.count(path) ? existing : free).push_back(path);
    if (existing.empty() || free.empty()) return createExclusive();
    const std::string target = existing[rng_() % existing.size()];
    const std::string temporary = free[rng_() % free.size()];
    closeHandlesOf(target);
    saveThrough(temporary, target, bytes(chunkSize()));
  }

  void saveThrough(const std::string& temporary, const std::string& target, const std::string& data) {
    record("save " + target + " through " + temporary + " +" + std::to_string(data.size()));
    const int fd = ::open(full(temporary).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno) << context();
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()))
        << std::strerror(errno) << context();
    EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno) << context();
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno) << context();
    ASSERT_EQ(::rename(full(temporary).c_str(), full(target).c_str()), 0) << std::strerror(errno) << context();
    model_[target] = data;
    model_.erase(temporary);
  }

  void syncSome() {
    OpenFile* f = anyOpen([](const OpenFile& o) { return o.writable(); });
    if (f == nullptr) return;
    record("fsync " + f->path);
    EXPECT_EQ(::fsync(f->fd), 0) << std::strerror(errno) << context();
  }

  void statSome() {
    if (!open_.empty() && rng_() % 2 == 0) {
      const OpenFile& f = open_[rng_() % open_.size()];
      record("fstat " + f.path);
      struct stat st {};
      ASSERT_EQ(::fstat(f.fd, &st), 0) << std::strerror(errno) << context();
      EXPECT_EQ(static_cast<std::size_t>(st.st_size), model_[f.path].size()) << context();
      return;
    }
    const std::string path = anyPath();
    record("stat " + path);
    struct stat st {};
    const int rc = ::stat(full(path).c_str(), &st);
    if (model_.count(path) == 0) {
      EXPECT_EQ(rc, -1) << context();
      EXPECT_EQ(errno, ENOENT) << context();
      return;
    }
    ASSERT_EQ(rc, 0) << std::strerror(errno) << context();
    EXPECT_TRUE(S_ISREG(st.st_mode)) << context();
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), model_[path].size()) << context();
  }

  // The whole file through a fresh handle, as a copying program reads it.
  void checkWholeFile(const std::string& path) {
    record("read whole " + path);
    const int fd = ::open(full(path).c_str(), O_RDONLY | O_CLOEXEC);
    const auto found = model_.find(path);
    if (found == model_.end()) {
      EXPECT_EQ(fd, -1) << context();
      EXPECT_EQ(errno, ENOENT) << context();
      if (fd >= 0) ::close(fd);
      return;
    }
    ASSERT_GE(fd, 0) << std::strerror(errno) << context();
    std::string out;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        EXPECT_EQ(n, 0) << std::strerror(errno) << context();
        break;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    ASSERT_EQ(out.size(), found->second.size()) << context();
    ASSERT_TRUE(out == found->second) << "bytes differ from the model at " << firstDifference(out, found->second)
                                      << context();
  }

  // Moves the clock on until no upload is due or running, then compares the
  // remote objects with the model.
  void quiesce() {
    record("quiesce");
    const bool quiet = eventually(
        [&] {
          Clock::shared().advance(std::chrono::seconds(5));
          return uploadsQuiet() && remoteMatches();
        },
        std::chrono::seconds(30));
    if (quiet) return;
    baseConnection& connection = volume_.volumeConnection();
    std::ostringstream detail;
    detail << "uploads running " << connection.uploadQueue->operationCount() << ", waiting "
           << connection.waitingUploads.count() << "\n";
    for (const auto& path : kPaths) {
      auto remote = volume_.remoteContents(path);
      auto found = model_.find(path);
      detail << "  " << path << ": remote " << (remote ? std::to_string(remote->size()) : "absent") << ", model "
             << (found == model_.end() ? "absent" : std::to_string(found->second.size()));
      if (remote && found != model_.end() && *remote != found->second) {
        detail << " (first difference at " << firstDifference(*remote, found->second) << ")";
      }
      if (auto entry = connection.cachedFile(path)) {
        detail << ", cache state " << static_cast<int>(entry->state());
      }
      detail << "\n";
    }
    FAIL() << "the remote side does not become the model\n" << detail.str() << context();
  }

  bool uploadsQuiet() {
    baseConnection& connection = volume_.volumeConnection();
    return connection.uploadQueue->operationCount() == 0 && connection.waitingUploads.count() == 0;
  }

  bool remoteMatches() {
    for (const auto& path : kPaths) {
      if (model_.count(path) == 0 && volume_.remoteContents(path)) return false;
    }
    for (const auto& [path, content] : model_) {
      if (volume_.remoteContents(path) != content) return false;
    }
    return true;
  }

  // ---- helpers -----------------------------------------------------------------
  std::string full(const std::string& path) const { return root_ + path; }
  std::string anyPath() { return kPaths[rng_() % kPaths.size()]; }

  template <typename Pred>
  OpenFile* anyOpen(Pred pred) {
    std::vector<OpenFile*> fit;
    for (auto& f : open_) {
      if (pred(f)) fit.push_back(&f);
    }
    return fit.empty() ? nullptr : fit[rng_() % fit.size()];
  }

  void closeHandlesOf(const std::string& path) {
    for (auto it = open_.begin(); it != open_.end();) {
      if (it->path == path) {
        ::close(it->fd);
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void closeAll() {
    for (auto& f : open_) ::close(f.fd);
    open_.clear();
  }

  // Mostly small writes; now and then one that crosses 64 KiB boundaries.
  std::size_t chunkSize() { return rng_() % 8 == 0 ? 1 + rng_() % 150000 : 1 + rng_() % 6000; }

  std::size_t newLength(std::size_t current) {
    switch (rng_() % 4) {
      case 0: return 0;
      case 1: return current == 0 ? 0 : rng_() % current;
      default: return current + rng_() % 20000;
    }
  }

  std::string bytes(std::size_t size) {
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(rng_() & 0xff);
    return s;
  }

  static ssize_t preadFully(int fd, char* buffer, std::size_t size, std::size_t offset) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }

  static std::size_t firstDifference(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return i;
    }
    return n;
  }

  void record(std::string what) {
    history_.push_back("#" + std::to_string(step_) + " " + std::move(what));
    if (history_.size() > 40) history_.pop_front();
  }

  std::string context() const {
    std::ostringstream out;
    out << "\n  seed " << seed_ << " (KORIMO_MODEL_SEED), step " << step_ << "; last operations:\n";
    for (const auto& line : history_) out << "    " << line << "\n";
    return out.str();
  }

 private:
  ModelVolume& volume_;
  std::uint64_t seed_ = 0;
  std::mt19937_64 rng_;
  std::string root_;
  std::map<std::string, std::string> model_;
  std::vector<OpenFile> open_;
  std::deque<std::string> history_;
  std::uint64_t step_ = 0;
};

// ---- against the test remote -------------------------------------------------

class RandomOperationsModelTest : public RouteMountTest, public ModelVolume {
 protected:
  RandomOperationsModelTest() : RouteMountTest(5.0) {}

  void addRemoteFolder(const std::string& path) override { connection_->addFolder(path); }
  void addRemoteFile(const std::string& path, const std::string& bytes) override {
    connection_->addFile(path, bytes);
  }
  std::optional<std::string> remoteContents(const std::string& path) override {
    return connection_->fileContents(path);
  }
  std::string mountVolume() override { return mountAndWait(false); }
  baseConnection& volumeConnection() override { return *connection_; }
};

TEST_P(RandomOperationsModelTest, EveryReadAndEveryRemoteObjectFollowTheModel) {
  const std::uint64_t seed = envNumber("KORIMO_MODEL_SEED", GetParam() == Route::fuse ? 20240611 : 20240612);
  const std::uint64_t operations = envNumber("KORIMO_MODEL_OPS", 2000);
  SCOPED_TRACE("seed " + std::to_string(seed));
  OperationsModel(*this).run(seed, operations);
}

// Cases the random run found, kept as fixed sequences.

// A file whose content was brought in for a write and then made shorter
// reads back whole once its upload is over: the size the download saw no
// longer counts.
TEST_P(RandomOperationsModelTest, ShortenedFileReadsBackAfterItsUpload) {
  connection_->addFile("/cut.txt", "abcdefgh");
  OperationsModel model(*this);
  model.attach(mountAndWait(false));
  ASSERT_FALSE(HasFailure());
  model.expect("/cut.txt", "abc");
  ASSERT_EQ(::truncate(model.full("/cut.txt").c_str(), 3), 0) << std::strerror(errno);
  model.quiesce();
  model.checkWholeFile("/cut.txt");
}

INSTANTIATE_TEST_SUITE_P(Routes, RandomOperationsModelTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

// ---- against a bucket of the test service ---------------------------------------

class ServiceOperationsModelTest : public ServiceMountTest, public ModelVolume {
 protected:
  void addRemoteFolder(const std::string& path) override { putFolder(path); }
  void addRemoteFile(const std::string& path, const std::string& bytes) override { putObject(path, bytes); }
  std::optional<std::string> remoteContents(const std::string& path) override { return object(path); }
  std::string mountVolume() override { return mountAndWait(); }
  baseConnection& volumeConnection() override { return *connection_; }
};

TEST_P(ServiceOperationsModelTest, EveryReadAndEveryRemoteObjectFollowTheModel) {
  const std::uint64_t seed = envNumber("KORIMO_MODEL_SEED", GetParam() == Route::fuse ? 20240613 : 20240614);
  const std::uint64_t operations = envNumber("KORIMO_MODEL_OPS", 400);
  SCOPED_TRACE("seed " + std::to_string(seed));
  OperationsModel(*this).run(seed, operations);
}

// An editor's save: the new content is written to a temporary file, synced
// and closed, and the temporary file is renamed over the file; once over a
// file the service has, once over one whose upload is still waiting.
TEST_P(ServiceOperationsModelTest, SavingThroughATemporaryFileReplacesTheFile) {
  putObject("/doc.txt", "version 1");
  OperationsModel model(*this);
  model.expect("/doc.txt", "version 1");
  model.attach(mountAndWait());
  ASSERT_FALSE(HasFailure());
  model.checkWholeFile("/doc.txt");

  model.saveThrough("/.doc.txt.tmp", "/doc.txt", "version 2");
  model.checkWholeFile("/doc.txt");
  model.checkWholeFile("/.doc.txt.tmp");
  model.quiesce();
  EXPECT_FALSE(hasObject("/.doc.txt.tmp"));

  {
    FrozenClock frozen;  // both saves inside the quiet time
    model.saveThrough("/.doc.txt.tmp", "/doc.txt", "version 3");
    model.saveThrough("/.doc.txt.tmp", "/doc.txt", "version 4, longer than the others");
    model.checkWholeFile("/doc.txt");
    EXPECT_EQ(object("/doc.txt"), "version 2");
    model.quiesce();
  }
  EXPECT_FALSE(hasObject("/.doc.txt.tmp"));
  // The service's copy, read back through the mount.
  connection_->dropCachedFileWithUpload("/doc.txt");
  model.checkWholeFile("/doc.txt");
}

INSTANTIATE_TEST_SUITE_P(Routes, ServiceOperationsModelTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

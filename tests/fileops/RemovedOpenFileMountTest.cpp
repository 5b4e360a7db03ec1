// A file removed while it is open, through a real mount on the service
// connection, both routes: the name and the object go at once, without a
// download (a slow service or one that fails reads does not hold up or
// fail the removal); the handles go on reading what was here of the file
// (EIO past it, never a clean end before the size) and writing the local
// copy until they are closed, and nothing of it reaches the service
// afterwards, not even after the process was killed while such a handle
// was open. Also: a service that cannot be reached answers EIO, not a
// socket's error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <vector>

#include "backend/BackendState.h"
#include "engine/AppDelegateServices.h"
#include "engine/uploads/PendingUploadStore.h"
#include "backend/ServiceMountTest.h"
#include "fileops/ServiceVolumeFiles.h"
#include "engine/cache/cacheObj.h"
#include "support/TestChild.h"

extern char** environ;

namespace korimo::test {
namespace {

namespace fs = std::filesystem;

// The account the fixture logs in with.
constexpr const char* accountEmail = "mount@example.org";
constexpr const char* accountPassword = "mount-pw";

bool folderLists(const std::string& folder, const std::string& name) {
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    if (item.path().filename() == name) return true;
  }
  return false;
}

// What a later start of the program would upload: nothing stored, nothing in
// the uploads folder.
void expectNothingPending() {
  auto stored = cacheObj::loadPendingUploads(korimoClassName);
  EXPECT_TRUE(!stored || stored->empty()) << (stored ? stored->dump() : "");
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(appDelegate().uploadsFolderPath(), ec) || ec) << "a local copy stayed in the uploads folder";
}

// Whether the cache folder holds no data file.
bool cacheFolderEmpty() {
  std::error_code ec;
  return fs::is_empty(appDelegate().cacheFolderPath(), ec) || ec;
}

// Unlinks `path`: its answer (0, else errno) and how long it took.
std::pair<int, std::chrono::steady_clock::duration> timedUnlink(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  const int answer = ::unlink(path.c_str()) == 0 ? 0 : errno;
  return {answer, std::chrono::steady_clock::now() - start};
}

// Reads the open file from its start with read(2), as a copying program
// does, the kernel's pages of it dropped first (so that the reads reach the
// volume): the bytes read, and the errno that ended the reading (0 at a
// clean end of the file).
std::pair<std::string, int> readFromStart(int fd) {
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  std::string out;
  std::string buffer(1 << 16, '\0');
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0) return {out, errno};
    if (n == 0) return {out, 0};
    out.append(buffer.data(), static_cast<std::size_t>(n));
    at += n;
  }
}

class RemovedOpenFileTest : public ServiceMountTest {
 protected:
  // Engine time runs at real speed: a new file's upload is due 5 s after
  // its last change, longer than a test needs to remove it.
  RemovedOpenFileTest() : ServiceMountTest(1.0) {}

  // Lets every upload become due and the pump run its pass; answers once no
  // upload runs.
  void runUploadPump() {
    Clock::shared().advance(std::chrono::seconds(60));
    connection_->pumpWaitingUploads();
    EXPECT_TRUE(eventually([&] { return connection_->uploadQueue->operationCount() == 0; }, std::chrono::seconds(30)));
  }
};

TEST_P(RemovedOpenFileTest, AHandleOpenForWritingOutlivesTheRemoval) {
  const std::string uploaded = "uploaded long before\n";
  putObject("/old.txt", uploaded);
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());

  struct Row {
    const char* name;
    bool onService;  // uploaded long before, else made here and not uploaded yet
  };
  for (const Row& row : {Row{"old.txt", true}, Row{"new.txt", false}}) {
    SCOPED_TRACE(row.name);
    const std::string path = mountPath + "/" + row.name;
    Descriptor file{::open(path.c_str(), O_RDWR | O_CLOEXEC | (row.onService ? 0 : O_CREAT), 0644)};
    const int fd = file.fd;
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string content = row.onService ? uploaded : "made here\n";
    if (row.onService) {
      // Read whole before the removal: all of it stays with the handle.
      std::string before(4096, '\0');
      ASSERT_EQ(::pread(fd, before.data(), before.size(), 0), static_cast<ssize_t>(content.size()));
    } else {
      ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    }

    ASSERT_EQ(::unlink(path.c_str()), 0) << std::strerror(errno);
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(folderLists(mountPath, row.name));
    EXPECT_FALSE(hasObject(std::string("/") + row.name));

    // Every call on the handle goes on working, on the local copy.
    const std::string more = "written after the removal\n";
    ASSERT_EQ(::pwrite(fd, more.data(), more.size(), static_cast<off_t>(content.size())),
              static_cast<ssize_t>(more.size()))
        << std::strerror(errno);
    content += more;
    std::string got(4096, '\0');
    ASSERT_EQ(::pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(content.size())) << std::strerror(errno);
    EXPECT_EQ(got.substr(0, content.size()), content);
    ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, static_cast<off_t>(content.size()));
    EXPECT_EQ(st.st_nlink, 0u);
    ASSERT_EQ(::ftruncate(fd, 4), 0) << std::strerror(errno);
    ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 4);
    ASSERT_EQ(::pread(fd, got.data(), got.size(), 0), 4);
    EXPECT_EQ(got.substr(0, 4), content.substr(0, 4));
    EXPECT_EQ(file.close(), 0);
  }

  // The content goes with the last close; nothing comes back to the service
  // when the uploads fall due.
  EXPECT_TRUE(eventually([&] { return connection_->removedOpenFiles.count() == 0; }));
  runUploadPump();
  for (const char* name : {"old.txt", "new.txt"}) {
    EXPECT_FALSE(hasObject(std::string("/") + name)) << name;
    EXPECT_TRUE(recordedObjectRequests("PUT", bucket, name).empty()) << name;
  }
  expectNothingPending();
}

TEST_P(RemovedOpenFileTest, TheRemovalKeepsWhatIsHereAndWaitsForNoDownload) {
  // Reads of the first two come at 100 KB/s or fail; none is read before
  // its removal. The third was read whole before.
  const std::string unread = randomBytes(3 << 20, 21);
  const std::string refused = randomBytes(3 << 20, 22);
  const std::string whole = randomBytes(700000, 23);
  putObject("/unread.bin", unread);
  putObject("/refused.bin", refused);
  putObject("/whole.bin", whole);
  ASSERT_TRUE(TestService::shared().setKnob("s3GetThrottle", {{"bytesPerSecond", 100 << 10}, {"keyPattern", "^unread"}}));
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", nlohmann::json::array({{{"method", "GET"}, {"keyPattern", "^refused"}, {"status", 500}, {"count", -1}}})));
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());

  struct Row {
    const char* name;
    const std::string& bytes;
    bool readBefore;
  };
  for (const Row& row : {Row{"unread.bin", unread, false}, Row{"refused.bin", refused, false},
                         Row{"whole.bin", whole, true}}) {
    SCOPED_TRACE(row.name);
    const std::string path = mountPath + "/" + row.name;
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    const int fd = file.fd;
    ASSERT_GE(fd, 0) << std::strerror(errno);
    if (row.readBefore) {
      auto [got, ended] = readFromStart(fd);
      ASSERT_EQ(ended, 0) << std::strerror(ended);
      ASSERT_TRUE(got == row.bytes);
    }

    const auto [answer, took] = timedUnlink(path);
    ASSERT_EQ(answer, 0) << std::strerror(answer);
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_FALSE(hasObject(std::string("/") + row.name));
    EXPECT_FALSE(folderLists(mountPath, row.name));

    // The handle still shows the object's size; what was here reads whole,
    // what was not answers EIO (no clean end before the size, no wrong
    // byte).
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, static_cast<off_t>(row.bytes.size()));
    auto [got, ended] = readFromStart(fd);
    if (row.readBefore) {
      EXPECT_EQ(ended, 0) << std::strerror(ended);
      EXPECT_TRUE(got == row.bytes);
    } else {
      EXPECT_EQ(ended, EIO) << std::strerror(ended);
      EXPECT_TRUE(got.empty()) << got.size();
      // Nothing was downloaded for the removal or the reads after it.
      EXPECT_TRUE(recordedObjectRequests("GET", bucket, row.name).empty());
    }
    EXPECT_EQ(file.close(), 0) << std::strerror(errno);
  }
  EXPECT_TRUE(eventually([&] { return connection_->removedOpenFiles.count() == 0; }));
  EXPECT_TRUE(eventually(cacheFolderEmpty)) << "a data file stayed in the cache folder";
  expectNothingPending();
  (void)TestService::shared().setKnob("s3GetThrottle", nullptr);
  (void)TestService::shared().setKnob("s3Failures", nullptr);
}

TEST_P(RemovedOpenFileTest, AHandleThatReadPartOfAFileReadsThatPartAfterTheRemoval) {
  // A large object (several ranged requests) whose download brings its
  // start at 1 MiB/s: its first MiB is read, the rest not yet here.
  const std::string bytes = randomBytes(24 << 20, 24);
  putObject("/half.bin", bytes);
  ASSERT_TRUE(TestService::shared().setKnob("s3GetThrottle", {{"bytesPerSecond", 1 << 20}, {"keyPattern", "^half"}}));
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());
  const std::string path = mountPath + "/half.bin";
  Descriptor file{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
  const int fd = file.fd;
  ASSERT_GE(fd, 0) << std::strerror(errno);
  constexpr std::size_t readPart = 1 << 20;
  std::string got(readPart, '\0');
  ASSERT_EQ(::pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(readPart)) << std::strerror(errno);
  ASSERT_TRUE(got == bytes.substr(0, readPart));
  auto entry = connection_->cachedFile("/half.bin");
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->state(), cacheObjState::downloadInProgress);

  const auto [answer, took] = timedUnlink(path);
  ASSERT_EQ(answer, 0) << std::strerror(answer);
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_FALSE(hasObject("/half.bin"));

  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, static_cast<off_t>(bytes.size()));
  // The read part, and whatever more the download had brought, reads as the
  // object; reading on ends with EIO, well before the end.
  auto [read, ended] = readFromStart(fd);
  EXPECT_EQ(ended, EIO) << std::strerror(ended);
  EXPECT_GE(read.size(), readPart);
  EXPECT_LT(read.size(), bytes.size() / 2);
  EXPECT_TRUE(read == bytes.substr(0, read.size()));
  std::string far(4096, '\0');
  const auto farAt = static_cast<off_t>(bytes.size() - (4 << 20));
  EXPECT_EQ(::pread(fd, far.data(), far.size(), farAt), -1);
  EXPECT_EQ(errno, EIO);

  // Written there, it reads what was written; cut short within what is
  // here, it reads whole to its new end.
  const std::string written(4096, 'w');
  ASSERT_EQ(::pwrite(fd, written.data(), written.size(), farAt), static_cast<ssize_t>(written.size()))
      << std::strerror(errno);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ASSERT_EQ(::pread(fd, far.data(), far.size(), farAt), static_cast<ssize_t>(far.size())) << std::strerror(errno);
  EXPECT_EQ(far, written);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(readPart)), 0) << std::strerror(errno);
  ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, static_cast<off_t>(readPart));
  auto [cut, cutEnded] = readFromStart(fd);
  EXPECT_EQ(cutEnded, 0) << std::strerror(cutEnded);
  EXPECT_TRUE(cut == bytes.substr(0, readPart));

  // The download was stopped: its file goes, nothing stays.
  EXPECT_EQ(file.close(), 0) << std::strerror(errno);
  EXPECT_TRUE(eventually([&] { return connection_->removedOpenFiles.count() == 0; }));
  EXPECT_TRUE(eventually([&] { return entry->state() != cacheObjState::downloadInProgress; }));
  EXPECT_TRUE(eventually(cacheFolderEmpty)) << "a data file stayed in the cache folder";
  (void)TestService::shared().setKnob("s3GetThrottle", nullptr);
}

TEST_P(RemovedOpenFileTest, AnUnreachableServiceAnswersEIO) {
  putObject("/dir/inside.txt", "x");
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());
  // Nothing listens on the service's address any more (port 1 refuses),
  // and every cached listing has expired.
  const std::string domain = TestService::shared().domain();
  setServiceDomain("korimo.localhost:1");
  connection_->dropBucketConnections();
  Clock::shared().advance(std::chrono::hours(1));

  struct stat st {};
  EXPECT_EQ(::stat((mountPath + "/other.txt").c_str(), &st), -1);
  EXPECT_EQ(errno, EIO) << std::strerror(errno);
  const fs::path before = fs::current_path();
  EXPECT_EQ(::chdir((mountPath + "/dir").c_str()), -1);
  EXPECT_EQ(errno, EIO) << std::strerror(errno);
  fs::current_path(before);
  setServiceDomain(domain);
}

// ---- killed while a removed file is open -------------------------------------

// Runs only in the child the next test starts (and kills): the client
// serving the volume. It mounts, writes the mount folder into the ready
// file and waits for its end. It never opens a file of its own volume: a
// process killed with such a file open would wait for itself as it exits.
const bool volumeServerRegistered = registerTestChild("removed-open-server", [] {
  const char* route = std::getenv("KORIMO_TEST_ROUTE");
  const char* ready = std::getenv("KORIMO_TEST_READY_FILE");
  if (route == nullptr || ready == nullptr || !TestService::shared().available()) return 2;
  RecordingShell shell;
  if (!account::login(accountEmail, accountPassword)) return 3;
  VQFSyncServer::setSharedInstance(std::make_shared<RecordingSyncServer>());
  standardUserDefaults().setBool(std::string(route) == "hvd", forceHVDMountKey);
  baseConnectionClass().classSetup();
  setOsxfuseUsable(std::string(route) == "fuse");
  const ConnectionOptions options{{"remotePath", "/vol"}};  // the fixture's bucket
  if (!korimoConnectionClass().mountChecked(options)) return 4;
  auto connection = korimoConnectionClass().connectionForOptions(options, false);
  if (!connection || !connection->mountPath()) return 4;
  const std::string mountPath = *connection->mountPath();
  if (!eventually([&] { return platform::isMountPoint(mountPath); })) return 5;
  std::ofstream(ready) << mountPath;
  for (;;) ::pause();
});

TEST_P(RemovedOpenFileTest, AKillWhileARemovedFileIsOpenLeavesNothingToUpload) {
  putObject("/old.txt", "uploaded long before\n");
  const std::string ready = (fs::path(std::getenv("HOME")) / "server-ready").string();
  const std::string routeEnv = std::string("KORIMO_TEST_ROUTE=") + (GetParam() == Route::hvd ? "hvd" : "fuse");
  const std::string readyEnv = "KORIMO_TEST_READY_FILE=" + ready;
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>("KORIMO_TEST_CHILD=removed-open-server"));
  env.push_back(const_cast<char*>(routeEnv.c_str()));
  env.push_back(const_cast<char*>(readyEnv.c_str()));
  env.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
  // The server goes at the end whatever happened (only this one child).
  struct Killer {
    pid_t pid;
    ~Killer() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      int ignored = 0;
      (void)::waitpid(pid, &ignored, 0);
    }
  } killer{pid};
  int status = 0;
  auto readyWritten = [&] {
    std::error_code ec;
    const auto size = fs::file_size(ready, ec);
    return !ec && size > 0;
  };
  auto exited = [&] {
    if (::waitpid(pid, &status, WNOHANG) != pid) return false;
    killer.pid = 0;  // reaped: nothing left to kill
    return true;
  };
  ASSERT_TRUE(eventually([&] { return readyWritten() || exited(); }, std::chrono::seconds(60)));
  std::string mountPath;
  std::ifstream(ready) >> mountPath;
  ASSERT_FALSE(mountPath.empty()) << "the volume server ended early with status " << status;

  // A program removes two files it holds open (an object uploaded long
  // before and a new one), writes on, and the client is killed.
  std::vector<Descriptor> held;
  for (const char* name : {"old.txt", "held.txt"}) {
    const std::string path = mountPath + "/" + name;
    held.push_back(Descriptor{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)});
    const int fd = held.back().fd;
    ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, "changed\n", 8, 0), 8) << name;
    ASSERT_EQ(::unlink(path.c_str()), 0) << name << ": " << std::strerror(errno);
    ASSERT_EQ(::pwrite(fd, "after the removal\n", 18, 8), 18) << name;
  }
  ::kill(pid, SIGKILL);
  const pid_t ended = ::waitpid(pid, &status, 0);
  killer.pid = 0;
  ASSERT_EQ(ended, pid);
  held.clear();  // the descriptors of a volume whose server is gone
  { MountCleanup deadVolume; }
  EXPECT_FALSE(hasObject("/old.txt"));
  EXPECT_FALSE(hasObject("/held.txt"));

  // The next start: the settings as the killed process left them, its
  // pending uploads restored, the pump run.
  (void)replaceStandardUserDefaultsForTesting(nullptr);
  connection_ = std::dynamic_pointer_cast<KorimoConnection>(
      korimoConnectionClass().connectionForOptions(options(), false));
  ASSERT_TRUE(connection_);
  cleanup_.add(connection_);
  EXPECT_EQ(restorePendingUploads(connection_), 0u);
  runUploadPump();
  for (const char* name : {"old.txt", "held.txt"}) {
    EXPECT_FALSE(hasObject(std::string("/") + name)) << name;
    EXPECT_TRUE(recordedObjectRequests("PUT", bucket, name).empty()) << name;
  }
  expectNothingPending();
}

INSTANTIATE_TEST_SUITE_P(Routes, RemovedOpenFileTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

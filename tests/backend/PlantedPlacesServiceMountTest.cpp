// Places of the program that another local user (or a stray program) has
// planted something at, through a real mount of a service bucket on both
// routes: a link to another user's open folder, or such a folder itself, at
// each of the program's private folders before the first mount; the
// program's data folder swapped while a volume is mounted; a pending
// upload's data file replaced by a link to a file outside. Nothing is ever
// written through them, nothing lands in the working directory, and a
// volume whose folders cannot be had does not mount and says why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/ServiceMountTest.h"
#include "engine/cache/cacheObj.h"
#include "engine/uploads/PendingUploadStore.h"
#include "fileops/ServiceVolumeFiles.h"
#include "foundation/StderrCapture.h"
#include "platform/xdg/XdgPaths.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t otherUid = 65534;

// The names in `folder` (none when it cannot be listed).
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

// Works in a folder of its own for the test's span, so that a file written
// through a relative path would show there.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
  ~ScopedWorkingFolder() {
    std::error_code ec;
    fs::current_path(old_, ec);
  }

 private:
  fs::path old_;
};

enum class Place { uploads, cache, dataFolder, cacheFolderAbove, volumes };
enum class Plant { linkToTheirs, theirFolder };

struct PlantedCase {
  const char* name;
  Place place;
  Plant plant;
  bool mounts;  // set aside and made anew (true), or the volume is refused
};

fs::path placePath(Place place) {
  const fs::path data = fs::path(platform::dataHome()) / "korimo-client";
  const fs::path cache = fs::path(platform::cacheHome()) / "korimo-client";
  switch (place) {
    case Place::uploads: return data / ".uploads";
    case Place::cache: return cache / ".cache";
    case Place::dataFolder: return data;
    case Place::cacheFolderAbove: return cache;
    case Place::volumes: return fs::path(platform::homeDirectory()) / ".KorimoClient";
  }
  return {};
}

// Another user's folder, open to everyone, outside the program's places,
// and a working directory of the test's own (for the test's span, through
// ScopedWorkingFolder).
class PlantedOutside {
 protected:
  bool prepareTheirs() {
    return ::chmod(theirs_.path().c_str(), 0777) == 0 && ::chown(theirs_.path().c_str(), otherUid, otherUid) == 0;
  }
  // Puts `plant` at `path` (whatever of ours was there is moved away first).
  void plantAt(const fs::path& path, Plant plant) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
      fs::rename(path, path.string() + ".ours-before");
    }
    fs::create_directories(path.parent_path());
    if (plant == Plant::linkToTheirs) {
      fs::create_symlink(theirs_.path(), path);
    } else {
      ASSERT_EQ(::mkdir(path.c_str(), 0777), 0) << std::strerror(errno);
      ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
      ASSERT_EQ(::chown(path.c_str(), otherUid, otherUid), 0);
    }
  }
  void expectNothingOfOursOutside() {
    EXPECT_TRUE(namesIn(theirs_.path()).empty())
        << "written into the other user's folder: " << ::testing::PrintToString(namesIn(theirs_.path()));
    EXPECT_TRUE(namesIn(cwd_.path()).empty())
        << "written into the working directory: " << ::testing::PrintToString(namesIn(cwd_.path()));
  }

  TempDir theirs_{"korimo-theirs"};
  TempDir cwd_{"korimo-cwd"};
};

// As ServiceMountTest, with a case of the table beside the route.
class PlantedPlaces : public ::testing::TestWithParam<std::tuple<Route, PlantedCase>>, protected PlantedOutside {
 protected:
  static constexpr const char* bucket = "vol";

  void SetUp() override {
    KORIMO_REQUIRE_TEST_SERVICE();
    if (auto why = whyMountsUnavailable()) GTEST_SKIP() << *why;
    if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user can only be planted by root here";
    ASSERT_TRUE(prepareTheirs());
    auto& service = TestService::shared();
    ASSERT_TRUE(service.reset());
    ASSERT_TRUE(service.addAccount("planted@example.org", "planted-pw"));
    ASSERT_TRUE(account::login("planted@example.org", "planted-pw"));
    ASSERT_TRUE(service.createBucket(bucket));
    Clock::shared().setScale(5.0);
    VQFSyncServer::setSharedInstance(std::make_shared<RecordingSyncServer>());
    const Route route = std::get<0>(GetParam());
    standardUserDefaults().setBool(route == Route::hvd, forceHVDMountKey);
    baseConnectionClass().classSetup();
    setOsxfuseUsable(route == Route::fuse);
  }
  void TearDown() override { Clock::shared().setScale(1.0); }

  static ConnectionOptions options() { return {{"remotePath", std::string("/") + bucket}}; }

  // What a mount from a window answers (the error shown to the user).
  Status mountFromWindow() {
    Status status = korimoConnectionClass().mountChecked(options());
    if (auto c = korimoConnectionClass().connectionForOptions(options(), false)) cleanup_.add(c);
    return status;
  }
  static std::optional<std::string> mountPath() {
    auto c = korimoConnectionClass().connectionForOptions(options(), false);
    return c ? c->mountPath() : std::nullopt;
  }

  // A file written through the volume, then its upload let run; answers
  // the errno of the first step that failed, or 0.
  static int writeAndSend(const std::string& root, const std::string& name, const std::string& bytes) {
    const int fd = ::open((root + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    const int failure = written ? 0 : errno;
    if (::close(fd) != 0 && written) return errno;
    if (!written) return failure;
    EXPECT_TRUE(eventually([&] { return TestService::shared().getObject(bucket, name) == bytes; },
                           std::chrono::seconds(60)));
    return 0;
  }

  // As MountCleanup, but a volumes folder that could not be had is never
  // taken for "/" (whose mounts are not ours).
  class Cleanup {
   public:
    ~Cleanup() {
      for (const auto& c : connections_) {
        if (c) c->close();
      }
      const std::string folder = volumesFolder();
      if (folder.empty()) return;
      for (const auto& point : platform::currentMountPoints()) {
        if (point.rfind(folder + "/", 0) != 0) continue;
        (void)platform::forceUnmount(point, 5000);
        if (platform::isMountPoint(point)) ::umount2(point.c_str(), MNT_DETACH);
      }
      MountCleanup settle;  // lets the request threads end (nothing of ours is left mounted)
    }
    void add(ConnectionPtr connection) { connections_.push_back(std::move(connection)); }

   private:
    std::vector<ConnectionPtr> connections_;
  };

  RecordingShell shell_;
  Cleanup cleanup_;  // declared after the shell: runs first
};

// Planted before the first mount: each private place, a link to another
// user's open folder or such a folder itself.
const PlantedCase plantedCases[] = {
    {"UploadsFolderLink", Place::uploads, Plant::linkToTheirs, true},
    {"UploadsFolderTheirs", Place::uploads, Plant::theirFolder, true},
    {"CacheFolderLink", Place::cache, Plant::linkToTheirs, true},
    {"CacheFolderTheirs", Place::cache, Plant::theirFolder, true},
    {"VolumesFolderLink", Place::volumes, Plant::linkToTheirs, true},
    {"VolumesFolderTheirs", Place::volumes, Plant::theirFolder, true},
    // The program's folder above uploads or cache cannot be set aside from
    // inside it: the volume is refused.
    {"DataFolderLink", Place::dataFolder, Plant::linkToTheirs, false},
    {"DataFolderTheirs", Place::dataFolder, Plant::theirFolder, false},
    {"CacheFolderAboveLink", Place::cacheFolderAbove, Plant::linkToTheirs, false},
};

TEST_P(PlantedPlaces, NothingIsWrittenThroughThemAndARefusedVolumeSaysWhy) {
  const PlantedCase& c = std::get<1>(GetParam());
  const fs::path place = placePath(c.place);
  plantAt(place, c.plant);
  ScopedWorkingFolder inCwd(cwd_.path());
  StderrCapture log;
  const Status mounted = mountFromWindow();
  const std::string lines = log.finish();

  if (c.mounts) {
    ASSERT_TRUE(mounted) << mounted.error() << "\n" << lines;
    const std::optional<std::string> root = mountPath();
    ASSERT_TRUE(root);
    ASSERT_TRUE(eventually([&] { return platform::isMountPoint(*root); })) << *root;
    EXPECT_EQ(writeAndSend(*root, "through.txt", "the owner's bytes"), 0);
    EXPECT_EQ(fileContents(fs::path(*root) / "through.txt"), "the owner's bytes");
    // The place is ours again, private, and what was planted was set aside
    // untouched (still the other user's, still empty).
    struct stat st {};
    ASSERT_EQ(::lstat(place.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(fs::path(*root).parent_path(), fs::canonical(placePath(Place::volumes)))
        << "mounted outside the volumes folder";
    bool setAside = false;
    for (const std::string& name : namesIn(place.parent_path())) {
      setAside |= name.starts_with(place.filename().string() + ".refused-");
    }
    EXPECT_TRUE(setAside) << lines;
  } else {
    ASSERT_FALSE(mounted) << "mounted without its private folders";
    // Told with the folder and the cause.
    const std::string told = mounted.error().localizedDescription();
    EXPECT_NE(told.find(place.string()), std::string::npos) << told;
    EXPECT_NE(told.find(c.plant == Plant::linkToTheirs ? "is a symbolic link" : "belongs to another user (uid 65534)"),
              std::string::npos)
        << told;
    const std::optional<std::string> root = mountPath();
    EXPECT_FALSE(root && platform::isMountPoint(*root));
  }
  expectNothingOfOursOutside();
}

INSTANTIATE_TEST_SUITE_P(Planted, PlantedPlaces,
                         ::testing::Combine(::testing::Values(Route::fuse, Route::hvd),
                                            ::testing::ValuesIn(plantedCases)),
                         [](const ::testing::TestParamInfo<std::tuple<Route, PlantedCase>>& param) {
                           return std::string(std::get<0>(param.param) == Route::fuse ? "Fuse" : "Hvd") + "_" +
                                  std::get<1>(param.param).name;
                         });

// A pending upload's data file replaced by a link to a file of the user
// outside the program's folders (its record kept): neither an append
// through the volume nor the upload goes through the link, and the next
// start takes the upload as lost instead of sending the link's target, and
// tells the user which file was not sent.
class PendingUploadLink : public ServiceMountTest, protected PlantedOutside {};

TEST_P(PendingUploadLink, ItIsNeitherWrittenThroughNorSentAndTheNextStartDropsIt) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  TempDir elsewhere("korimo-elsewhere");
  const fs::path outside = elsewhere.path() / "private.txt";
  {
    const int fd = ::open(outside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "not for the bucket", 18), 18);
    ::close(fd);
  }
  {
    FrozenClock frozen;  // the upload waits while the link is planted
    const std::vector<std::string> before = uploadDataFiles();
    {
      const int fd = ::open((root + "/pending.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_EQ(::write(fd, "pending edit", 12), 12);
      ASSERT_EQ(::close(fd), 0);
    }
    const std::vector<std::string> added = uploadDataFilesSince(before);
    ASSERT_EQ(added.size(), 1u);
    const std::string data = added.front();
    ASSERT_TRUE(fs::exists(uploadrecord::recordFileFor(data)));
    ASSERT_EQ(::unlink(data.c_str()), 0);
    fs::create_symlink(outside, data);

    // `echo … >> pending.txt` through the volume.
    const int fd = ::open((root + "/pending.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      EXPECT_LT(::write(fd, " appended", 9), 0) << "written through the link";
      ::close(fd);
    }
    EXPECT_EQ(fileContents(outside), "not for the bucket");

    // The next start finds the record and the link: nothing restored, the
    // record goes, the link's target stays as it was.
    auto next = KorimoConnection::make(options());
    ASSERT_TRUE(next);
    const auto notifications = [&] {
      std::lock_guard hold(shell_.shell->mu);
      return shell_.shell->notifications;
    };
    const std::size_t toldBefore = notifications().size();
    EXPECT_EQ(restorePendingUploads(next), 0u);
    next->close();
    // The user is told which file's changes were not sent.
    const auto told = notifications();
    ASSERT_EQ(told.size(), toldBefore + 1);
    EXPECT_NE(told.back().second.find("/pending.txt"), std::string::npos) << told.back().second;
    const auto records = cacheObj::loadPendingUploads(connection_->className());
    EXPECT_FALSE(records && records->contains(data)) << records->dump();
    EXPECT_FALSE(fs::exists(uploadrecord::recordFileFor(data)));
  }
  // Time passes: the running volume's upload of the file does not send the
  // link's target either.
  EXPECT_FALSE(eventually(
      [&] {
        Clock::shared().advance(std::chrono::seconds(5));
        return object("/pending.txt").has_value();
      },
      std::chrono::seconds(3)))
      << object("/pending.txt").value_or("");
  EXPECT_EQ(fileContents(outside), "not for the bucket");
  expectNothingOfOursOutside();
}

INSTANTIATE_TEST_SUITE_P(Routes, PendingUploadLink, ::testing::Values(Route::fuse, Route::hvd), routeName);

// The program's data folder swapped for a link to another user's folder
// while a volume is mounted: a new file cannot be had (the uploads folder
// is refused), and nothing of it lands in the working directory or in
// their folder; the volume goes on reading.
class SwappedWhileMounted : public ServiceMountTest, protected PlantedOutside {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user can only be planted by root here";
    ServiceMountTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(prepareTheirs());
  }
};

TEST_P(SwappedWhileMounted, ANewFileIsRefusedAndNothingLandsInTheWorkingDirectory) {
  putObject("/kept.txt", "on the service");
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  ScopedWorkingFolder inCwd(cwd_.path());
  plantAt(fs::path(platform::dataHome()) / "korimo-client", Plant::linkToTheirs);

  const int fd = ::open((root + "/new.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const ssize_t written = ::write(fd, "new bytes", 9);
    const int closed = ::close(fd);
    EXPECT_TRUE(written < 0 || closed != 0) << "a new file was written without its uploads folder";
  }
  EXPECT_EQ(fileContents(fs::path(root) / "kept.txt"), "on the service");
  expectNothingOfOursOutside();
}

INSTANTIATE_TEST_SUITE_P(Routes, SwappedWhileMounted, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

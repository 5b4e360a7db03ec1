// The program's own folders (cache, uploads and the folders above them that
// it makes) are private whatever the umask, through a real mount of a
// bucket of the test service on both routes; and folders left open to others
// by an older run, swapped by another local user for a folder of their own
// or a link, are never written into.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/AccountApi.h"
#include "backend/KorimoConnection.h"
#include "engine/EngineGlobals.h"
#include "engine/EngineTestSupport.h"
#include "engine/MountTestSupport.h"
#include "filemanager/VQFSyncServer.h"
#include "foundation/StderrCapture.h"
#include "foundation/UserDefaults.h"
#include "platform/xdg/XdgPaths.h"
#include "support/FileContents.h"
#include "support/FrozenClock.h"
#include "support/MountRoute.h"
#include "support/RecordingSyncServer.h"
#include "support/TestService.h"

namespace korimo {
namespace {

namespace fs = std::filesystem;
using test::TestService;

using test::Route;

using test::otherUser;
using test::runAsOtherUser;

// Uses lstat, so a link reports its own mode rather than its target's. A path that cannot be
// examined gives 0, which never equals 0700, so a missing folder fails the checks below.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets an environment variable for the test's span.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied into a string before setenv runs, because the pointer getenv returned may no longer
    // be valid after the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { ::setenv(name_, old_.c_str(), 1); }

 private:
  // Just the pointer is kept, so the name must outlive this object; the callers here pass string
  // literals.
  const char* name_;
  std::string old_;
};

class PrivateFoldersTest : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    KORIMO_REQUIRE_TEST_SERVICE();
    if (auto why = test::whyMountsUnavailable()) GTEST_SKIP() << *why;
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user (setpriv) needs root";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    auto& service = TestService::shared();
    ASSERT_TRUE(service.reset());
    ASSERT_TRUE(service.addAccount("private@example.org", "private-pw"));
    ASSERT_TRUE(account::login("private@example.org", "private-pw"));
    ASSERT_TRUE(service.createBucket("vol"));
    // One object to read before the swap and one after, per umask tried.
    for (const char* mask : {"0", "2"}) {
      // The digit in the name must match std::to_string of the umask in the test: mode_t(002)
      // prints as "2", giving remote-2.txt.
      ASSERT_TRUE(service.putObject("vol", std::string("remote-") + mask + ".txt", "bytes from the service"));
      ASSERT_TRUE(service.putObject("vol", std::string("fresh-") + mask + ".txt", "read after the swap"));
    }
    VQFSyncServer::setSharedInstance(std::make_shared<RecordingSyncServer>());
    standardUserDefaults().setBool(GetParam() == Route::hvd, forceHVDMountKey);
    baseConnectionClass().classSetup();
    setOsxfuseUsable(GetParam() == Route::fuse);
    // Another user may pass through the home folder, as on most systems.
    ASSERT_EQ(::chmod(platform::homeDirectory().c_str(), 0711), 0);
    // The umask can be read only by setting it, so it is 0 for a moment and put back at once.
    oldMask_ = ::umask(0);
    ::umask(oldMask_);
  }
  // Runs after a failed assertion too, so a test that returns in the middle of a pass does not
  // leave its umask to the tests that follow.
  void TearDown() override { ::umask(oldMask_); }

  fs::path mountVolume() {
    const ConnectionOptions options = {{"remotePath", "/vol"}};
    auto status = korimoConnectionClass().mountChecked(options);
    auto connection = korimoConnectionClass().connectionForOptions(options, false);
    if (!connection) return {};
    // Registered before the status is checked, so a connection left by a failed mount is handed to
    // the cleanup as well. An empty path tells the caller that no usable mount came up.
    cleanup_.add(connection);
    EXPECT_TRUE(status) << status.error();
    auto path = connection->mountPath();
    if (!path || !test::eventually([&] { return platform::isMountPoint(*path); })) return {};
    return *path;
  }

  static bool write(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary);
    out << bytes;
    // The flush reports write errors that the stream's destructor would swallow. A file that could
    // not be opened also ends here as false.
    return static_cast<bool>(out.flush());
  }

  // The value TearDown sets when SetUp ended early, before it read the real umask.
  mode_t oldMask_ = 022;
  test::RecordingShell shell_;
  // Declared after shell_, so it is destroyed first, while shell_ still exists.
  test::MountCleanup cleanup_;
};

TEST_P(PrivateFoldersTest, EveryFolderMadeIsPrivateAndSwappedFoldersAreRefused) {
  const fs::path root = mountVolume();
  ASSERT_FALSE(root.empty());
  // Neither umask hides a careless mode: a folder requested with 0777 would come out as 0777 under
  // 0 and as 0775 under 002, and both differ from the expected 0700.
  for (mode_t mask : {mode_t(0), mode_t(002)}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    // Base folders that do not exist yet, in a folder others may enter.
    const fs::path base = fs::path(platform::homeDirectory()) / ("umask-" + std::to_string(mask));
    fs::create_directories(base);
    // chmod ignores the umask, so the mode is exact whatever was in force when the folder was
    // created.
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    ScopedEnv cache("XDG_CACHE_HOME", (base / "cache").string());
    ScopedEnv data("XDG_DATA_HOME", (base / "data").string());
    ScopedEnv config("XDG_CONFIG_HOME", (base / "config").string());
    ::umask(mask);

    const std::string name = "after-" + std::to_string(mask) + ".txt";
    ASSERT_TRUE(write(root / name, "the owner's bytes"));
    EXPECT_EQ(test::fileContents(root / ("remote-" + std::to_string(mask) + ".txt")), "bytes from the service");
    EXPECT_TRUE(test::eventually([&] { return TestService::shared().getObject("vol", name) == "the owner's bytes"; },
                                 std::chrono::seconds(60)));
    // The uploaded file's copy has left the uploads folder for the cache
    // folder (which the client makes private again as it does so).
    const fs::path uploads = base / "data" / "korimo-client" / ".uploads";
    // A folder that does not exist yet sets ec and counts as not ready, without an exception. The
    // wait also keeps the first file's copy from being moved away with the folder in the swap
    // below.
    EXPECT_TRUE(test::eventually([&] {
      std::error_code ec;
      return fs::is_empty(uploads, ec) && !ec;
    }));
    // The parents count as much as the innermost folders: whoever may write in a parent can rename
    // what lies in it, as the second half does.
    for (const fs::path& made : {base / "cache", base / "cache" / "korimo-client", base / "cache" / "korimo-client" / ".cache",
                                 base / "data", base / "data" / "korimo-client",
                                 base / "data" / "korimo-client" / ".uploads"}) {
      EXPECT_EQ(modeOf(made), 0700u) << made;
    }
    if (fs::exists(base / "config" / "gtk-3.0")) {
      EXPECT_EQ(modeOf(base / "config" / "gtk-3.0"), 0700u);
    }

    // An older run left the folders open to everyone; another user swaps
    // the cache folder for one of their own and the uploads folder for a
    // link to theirs.
    const fs::path cacheFolder = base / "cache" / "korimo-client";
    const fs::path dataFolder = base / "data" / "korimo-client";
    for (const fs::path& open : {base / "cache", base / "data"}) ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
    // Write permission on a folder without the sticky bit is enough to rename entries owned by
    // someone else. The 0755 above merely lets the other user pass through.
    for (const fs::path& open : {cacheFolder, dataFolder}) ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    const fs::path theirs =
        fs::temp_directory_path() / ("korimo-theirs-" + std::to_string(::getpid()) + "-" + std::to_string(mask));
    fs::remove_all(theirs);
    // The test runs as root, whom permission bits do not stop, so this folder stays empty only if
    // the client itself declines to write there.
    ASSERT_EQ(runAsOtherUser({"mkdir", "-m", "0777", theirs.string()}), 0);
    struct Remove {
      fs::path path;
      // Runs on an early return from a failed assertion too; the error_code form keeps the
      // destructor from throwing.
      ~Remove() {
        std::error_code ec;
        fs::remove_all(path, ec);
      }
    } removeTheirs{theirs};
    // The name has to be free before the other user can take it. ".cache-moved" does not match the
    // ".cache.refused-" prefix looked for later.
    ASSERT_EQ(runAsOtherUser({"mv", (cacheFolder / ".cache").string(), (cacheFolder / ".cache-moved").string()}), 0);
    ASSERT_EQ(runAsOtherUser({"mkdir", "-m", "0777", (cacheFolder / ".cache").string()}), 0);
    ASSERT_EQ(runAsOtherUser({"mv", (dataFolder / ".uploads").string(), (dataFolder / ".uploads-moved").string()}), 0);
    // Were .uploads still a folder, ln would put the link inside it instead of in its place.
    ASSERT_EQ(runAsOtherUser({"ln", "-s", theirs.string(), (dataFolder / ".uploads").string()}), 0);

    test::StderrCapture log;
    const std::string later = "later-" + std::to_string(mask) + ".txt";
    const std::string fresh = "fresh-" + std::to_string(mask) + ".txt";
    ASSERT_TRUE(write(root / later, "written after the swap"));
    // This name has not been read before, so content held from the first half cannot answer it.
    EXPECT_EQ(test::fileContents(root / fresh), "read after the swap");
    // Once the object has arrived, the client has dealt with the swapped folders, so the checks
    // below do not pass merely because nothing happened yet.
    EXPECT_TRUE(test::eventually(
        [&] { return TestService::shared().getObject("vol", later) == "written after the swap"; },
        std::chrono::seconds(60)));
    const std::string lines = log.finish();

    EXPECT_TRUE(fs::is_empty(theirs)) << "written into the other user's folder";
    std::vector<std::string> inTheirCache;
    for (const auto& item : fs::directory_iterator(cacheFolder)) {
      const std::string n = item.path().filename().string();
      if (n.rfind(".cache.refused-", 0) == 0) {
        for (const auto& inner : fs::directory_iterator(item.path())) inTheirCache.push_back(inner.path().string());
        struct stat st {};
        ASSERT_EQ(::lstat(item.path().c_str(), &st), 0);
        EXPECT_NE(st.st_uid, ::geteuid()) << "the set-aside folder is the other user's";
      }
    }
    EXPECT_TRUE(inTheirCache.empty()) << ::testing::PrintToString(inTheirCache);
    // The uid is part of the expected text, so runAsOtherUser has to act as 65534.
    EXPECT_NE(lines.find("belongs to another user (uid 65534); nothing is written into it"), std::string::npos)
        << lines;
    // The link belongs to the other user as well, yet it must be reported as a link.
    EXPECT_NE(lines.find("is a symbolic link; nothing is written into it"), std::string::npos) << lines;
    // The two outer folders were set to 0777 above and must be back at 0700, while the inner two
    // must be new, real folders; lstat makes a remaining link fail the S_ISDIR check.
    for (const fs::path& own : {cacheFolder, cacheFolder / ".cache", dataFolder, dataFolder / ".uploads"}) {
      struct stat st {};
      ASSERT_EQ(::lstat(own.c_str(), &st), 0) << own;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << own;
      EXPECT_EQ(st.st_uid, ::geteuid()) << own;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << own;
    }
    ::umask(oldMask_);
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, PrivateFoldersTest, ::testing::Values(Route::fuse, Route::hvd),
                         [](const ::testing::TestParamInfo<Route>& param) {
                           return std::string(param.param == Route::fuse ? "Fuse" : "Hvd");
                         });

}  // namespace
}  // namespace korimo

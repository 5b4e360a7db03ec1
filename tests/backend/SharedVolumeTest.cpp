// "AllowOthers" through a real mount of a bucket of the test service, on
// both routes: another local user reads the volume only while the setting
// is on, and the volumes folder is passable (0711) then and private (0700)
// otherwise; items show the same modes and owner on both routes, so the
// other user can read but not change them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/AccountApi.h"
#include "backend/KorimoConnection.h"
#include "engine/EngineGlobals.h"
#include "engine/EngineTestSupport.h"
#include "engine/MountTestSupport.h"
#include "filemanager/VQFSyncServer.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/UserDefaults.h"
#include "platform/xdg/XdgPaths.h"
#include "support/FileContents.h"
#include "support/FrozenClock.h"
#include "support/MountRoute.h"
#include "support/RecordingSyncServer.h"
#include "support/TempDir.h"
#include "support/TestService.h"

namespace korimo {
namespace {

namespace fs = std::filesystem;
using test::TestService;

using test::Route;

struct VolumeCase {
  Route route;
  bool shared;
};

void PrintTo(const VolumeCase& c, std::ostream* out) {
  *out << (c.route == Route::fuse ? "FUSE" : "HVD") << (c.shared ? ", shared" : ", private");
}

using test::otherUser;
using test::runAsOtherUser;

class SharedVolumeTest : public ::testing::TestWithParam<VolumeCase> {
 protected:
  void SetUp() override {
    KORIMO_REQUIRE_TEST_SERVICE();
    if (auto why = test::whyMountsUnavailable()) GTEST_SKIP() << *why;
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user (setpriv) needs root";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    ASSERT_TRUE(TestService::shared().reset());
    ASSERT_TRUE(TestService::shared().addAccount("shared@example.org", "shared-pw"));
    ASSERT_TRUE(account::login("shared@example.org", "shared-pw"));
    ASSERT_TRUE(TestService::shared().createBucket("vol"));
    ASSERT_TRUE(TestService::shared().putObject("vol", "hello.txt", "hello from the service"));
    VQFSyncServer::setSharedInstance(std::make_shared<RecordingSyncServer>());
    standardUserDefaults().setBool(GetParam().route == Route::hvd, forceHVDMountKey);
    standardUserDefaults().setBool(GetParam().shared, rawValue(MountPreferencesKeys::AllowOthers));
    baseConnectionClass().classSetup();
    setOsxfuseUsable(GetParam().route == Route::fuse);
    // The test's own home stands for a home folder others may pass through.
    ASSERT_EQ(::chmod(platform::homeDirectory().c_str(), 0711), 0);
  }

  // Mounts the bucket "vol"; its mount point in `mountPath`.
  void mountVolume(std::string& mountPath) {
    const ConnectionOptions options = {{"remotePath", "/vol"}};
    auto status = korimoConnectionClass().mountChecked(options);
    auto connection = korimoConnectionClass().connectionForOptions(options, false);
    ASSERT_TRUE(connection);
    cleanup_.add(connection);
    ASSERT_TRUE(status) << status.error();
    auto path = connection->mountPath();
    ASSERT_TRUE(path);
    ASSERT_TRUE(test::eventually([&] { return platform::isMountPoint(*path); }));
    mountPath = *path;
  }

  test::RecordingShell shell_;
  test::MountCleanup cleanup_;
};

TEST_P(SharedVolumeTest, OtherUsersGetInOnlyWhileTheSettingIsOn) {
  std::string mountPath;
  ASSERT_NO_FATAL_FAILURE(mountVolume(mountPath));

  struct stat folder {};
  ASSERT_EQ(::stat(fs::path(mountPath).parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, GetParam().shared ? 0711u : 0700u);

  // The owner reads it either way; the other user only when shared.
  EXPECT_EQ(test::runCommand({"cat", (fs::path(mountPath) / "hello.txt").string()}), 0);
  const int other = test::runCommand({"setpriv", std::string("--reuid=") + otherUser,
                                      std::string("--regid=") + otherUser, "--clear-groups", "--", "cat",
                                      (fs::path(mountPath) / "hello.txt").string()});
  if (GetParam().shared) {
    EXPECT_EQ(other, 0) << "another user cannot read the shared volume";
  } else {
    EXPECT_NE(other, 0) << "another user reads a volume that is not shared";
  }
}

// A create asks for a mode the volume does not keep: a new item shows 0644
// (a file) or 0755 (a folder) whatever it asked for. On a shared volume a
// create asking for less for the group or others is refused before anything
// is made, as chmod is, so that a program writing a key with 0600 learns it
// cannot be private there; on a private volume every mode is accepted.
TEST_P(SharedVolumeTest, CreatesAskingLessForOthersAreRefusedOnlyWhenShared) {
  std::string mountPath;
  ASSERT_NO_FATAL_FAILURE(mountVolume(mountPath));
  const fs::path root(mountPath);
  const int refusedError = GetParam().shared ? EPERM : 0;

  struct Create {
    const char* name;
    bool folder;
    mode_t mode;
    int error;
  };
  const Create creates[] = {
      {"key-0600", false, 0600, refusedError}, {"key-0640", false, 0640, refusedError},
      {"key-0604", false, 0604, refusedError}, {"plain-0644", false, 0644, 0},
      {"open-0666", false, 0666, 0},           {"dir-0700", true, 0700, refusedError},
      {"dir-0750", true, 0750, refusedError},  {"dir-0755", true, 0755, 0},
      {"dir-0777", true, 0777, 0},
  };
  // The mode reaches the volume as asked for (no umask taken off it).
  const mode_t savedMask = ::umask(0);
  for (const Create& create : creates) {
    SCOPED_TRACE(std::string(create.name));
    const std::string path = (root / create.name).string();
    int error = 0;
    if (create.folder) {
      error = ::mkdir(path.c_str(), create.mode) == 0 ? 0 : errno;
    } else {
      const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, create.mode);
      error = fd >= 0 ? 0 : errno;
      if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(error, create.error);
    EXPECT_EQ(fs::exists(path), create.error == 0) << "a refused create left an item behind";
  }
  ::umask(savedMask);

  // The way a shell user meets it: the umask takes the others' rights.
  const std::string secret = (root / "secret.txt").string();
  const int written = test::runCommand({"sh", "-c", "umask 077 && echo q > \"$1\"", "sh", secret});
  EXPECT_EQ(written == 0, !GetParam().shared);
  EXPECT_EQ(fs::exists(secret), !GetParam().shared);
  const int made = test::runCommand({"mkdir", "-m", "700", (root / "private-dir").string()});
  EXPECT_EQ(made == 0, !GetParam().shared);
  EXPECT_EQ(fs::exists(root / "private-dir"), !GetParam().shared);
  // A source of this test's own: the other rows run beside it.
  const test::TempDir sources("korimo-install-source");
  const fs::path source = sources.path() / "install-source.txt";
  ASSERT_TRUE(test::writeWholeFile(source.string(), "key material"));
  const int installed = test::runCommand({"install", "-m", "600", source.string(), (root / "installed").string()});
  EXPECT_EQ(installed == 0, !GetParam().shared);
  EXPECT_EQ(fs::exists(root / "installed"), !GetParam().shared);

  // Nothing refused reached the service.
  if (GetParam().shared) {
    for (const std::string& key : TestService::shared().listKeys("vol")) {
      for (const char* refused : {"key-0600", "key-0640", "key-0604", "dir-0700", "dir-0750", "secret.txt",
                                  "private-dir", "installed"}) {
        EXPECT_NE(key.rfind(refused, 0), 0u) << key;
      }
    }
  }
}

// Both routes show the same modes and owner, and on a shared volume the
// other user may read but not change anything: the kernel decides from
// those modes (default_permissions), so nothing reaches the service.
class SharedVolumeModesTest : public SharedVolumeTest {};

TEST_P(SharedVolumeModesTest, ItemsShowTheOwnersModesAndOtherUsersOnlyRead) {
  ASSERT_TRUE(TestService::shared().putObject("vol", "dd/inner.txt", "inner bytes"));
  std::string mountPath;
  ASSERT_NO_FATAL_FAILURE(mountVolume(mountPath));
  const fs::path root(mountPath);
  const std::string file = (root / "hello.txt").string();
  const std::string folder = (root / "dd").string();

  struct Shown {
    std::string path;
    mode_t mode;
  };
  for (const Shown& item : {Shown{file, S_IFREG | 0644}, Shown{folder, S_IFDIR | 0755},
                            Shown{(root / "dd" / "inner.txt").string(), S_IFREG | 0644}}) {
    SCOPED_TRACE(item.path);
    struct stat st {};
    ASSERT_EQ(::stat(item.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & (S_IFMT | 07777), item.mode);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_gid, ::getegid());
  }

  // The owner cannot take the others' rights away (the volume keeps no
  // mode, so `chmod 600` would leave the file readable to them); a mode that
  // takes nothing from them changes nothing and succeeds.
  struct ModeChange {
    std::string path;
    mode_t mode;
    int error;
  };
  for (const ModeChange& change : {ModeChange{file, 0600, EPERM}, ModeChange{file, 0640, EPERM},
                                   ModeChange{folder, 0700, EPERM}, ModeChange{file, 0644, 0},
                                   ModeChange{file, 0755, 0}, ModeChange{folder, 0775, 0}}) {
    SCOPED_TRACE(change.path + " " + std::to_string(change.mode));
    EXPECT_EQ(::chmod(change.path.c_str(), change.mode) == 0 ? 0 : errno, change.error);
  }
  EXPECT_EQ(runAsOtherUser({"cat", file}), 0);
  EXPECT_EQ(runAsOtherUser({"cat", folder + "/inner.txt"}), 0);
  EXPECT_EQ(runAsOtherUser({"ls", folder}), 0);
  const std::vector<std::vector<std::string>> refused = {
      {"sh", "-c", "echo more >> \"$1\"", "sh", file},
      {"truncate", "-s", "0", file},
      {"touch", folder + "/by-nobody"},
      {"touch", (root / "by-nobody").string()},
      {"mkdir", folder + "/made-by-nobody"},
      {"rm", "-f", file},
      {"rm", "-f", folder + "/inner.txt"},
      {"rm", "-rf", folder},
      {"mv", file, folder + "/moved.txt"},
      {"mv", folder + "/inner.txt", (root / "moved.txt").string()},
      {"mv", folder, (root / "moved-folder").string()},
  };
  for (const auto& command : refused) {
    SCOPED_TRACE(command[0] + " " + command[command.size() - 1]);
    EXPECT_NE(runAsOtherUser(command), 0) << "the other user changed the owner's volume";
  }

  // The service and the volume are as they were.
  EXPECT_EQ(TestService::shared().listKeys("vol"), (std::vector<std::string>{"dd/inner.txt", "hello.txt"}));
  EXPECT_EQ(TestService::shared().getObject("vol", "hello.txt"), "hello from the service");
  EXPECT_EQ(test::readWholeFile(file), std::optional<std::string>("hello from the service"));
  EXPECT_EQ(test::readWholeFile(folder + "/inner.txt"), std::optional<std::string>("inner bytes"));
  for (const char* made : {"by-nobody", "moved.txt", "moved-folder", "dd/by-nobody", "dd/made-by-nobody",
                           "dd/moved.txt"}) {
    EXPECT_FALSE(fs::exists(root / made)) << made;
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, SharedVolumeModesTest,
                         ::testing::Values(VolumeCase{Route::fuse, true}, VolumeCase{Route::hvd, true}),
                         [](const ::testing::TestParamInfo<VolumeCase>& param) {
                           return std::string(param.param.route == Route::fuse ? "Fuse" : "Hvd");
                         });

INSTANTIATE_TEST_SUITE_P(RoutesAndSettings, SharedVolumeTest,
                         ::testing::Values(VolumeCase{Route::fuse, true}, VolumeCase{Route::fuse, false},
                                           VolumeCase{Route::hvd, true}, VolumeCase{Route::hvd, false}),
                         [](const ::testing::TestParamInfo<VolumeCase>& param) {
                           return std::string(param.param.route == Route::fuse ? "Fuse" : "Hvd") +
                                  (param.param.shared ? "Shared" : "Private");
                         });

}  // namespace
}  // namespace korimo

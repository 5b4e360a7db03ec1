// The user's unmount of a volume of the service connection (both routes)
// that a program still uses: a shell sitting inside it keeps the volume
// mounted and in use, and the user is told the folder and the program; once
// the program has left, the unmount goes through and the volume mounts
// again.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "backend/ServiceMountTest.h"
#include "engine/ConnectionRegistry.h"
#include "engine/mounts/MountObservers.h"
#include "foundation/Localizer.h"
#include "platform/mounts/MountUsers.h"
#include "support/FileContents.h"

extern char** environ;

namespace korimo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A program whose working folder is `folder` until it is ended.
class ProgramInside {
 public:
  explicit ProgramInside(const std::string& folder) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    char program[] = "sleep";
    char seconds[] = "120";
    char* argv[] = {program, seconds, nullptr};
    if (posix_spawnp(&pid_, program, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ProgramInside() { end(); }
  ProgramInside(const ProgramInside&) = delete;
  ProgramInside& operator=(const ProgramInside&) = delete;
  int pid() const { return pid_; }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int pid_ = -1;
};

class ServiceUnmountInUseTest : public ServiceMountTest {
 protected:
  std::vector<RecordingAppDelegateServices::Alert> alerts() {
    std::lock_guard g(shell_.shell->mu);
    return shell_.shell->alerts;
  }
};

TEST_P(ServiceUnmountInUseTest, AVolumeInUseStaysMountedAndSaysSoThenUnmountsOnceFree) {
  putObject("/docs/a.txt", "content");
  const std::string m = mountAndWait();
  ASSERT_FALSE(m.empty());

  ProgramInside shell(m + "/docs");
  ASSERT_GT(shell.pid(), 0) << "sleep could not be started";
  ASSERT_TRUE(eventually([&] { return !platform::processesUsingFolder(m).empty(); }));

  korimoConnectionClass().unmountWithWarning(options());
  EXPECT_TRUE(connection_->isMounted()) << "a volume in use is not detached";
  EXPECT_TRUE(platform::isMountPoint(m));
  auto told = alerts();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].message, Localizer::localizedStringForKey("volumeInUseTitle"));
  EXPECT_NE(told[0].detail.find(m), std::string::npos) << told[0].detail;
  EXPECT_NE(told[0].detail.find("sleep (" + std::to_string(shell.pid()) + ")"), std::string::npos)
      << told[0].detail;
  EXPECT_EQ(fileContents(m + "/docs/a.txt"), "content") << "the volume still serves";

  // Free again: the unmount goes through, and so does the next mount.
  shell.end();
  korimoConnectionClass().unmountWithWarning(options());
  EXPECT_FALSE(connection_->isMounted());
  EXPECT_TRUE(eventually([&] { return !platform::isMountPoint(m); }));
  EXPECT_EQ(alerts().size(), 1u) << "nothing more to tell";
  const std::string again = mountAndWait();
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(fileContents(again + "/docs/a.txt"), "content");
}

// Mounted again at once after an unmount, by the same connection (a saved
// one the program knows: the user mounts it again) or by a new one (the
// program started again): the volume comes up at the same place and reads
// what it has no copy of, whatever notices of the volume before come late.
TEST_P(ServiceUnmountInUseTest, AVolumeMountedAgainAtOnceReadsItsFiles) {
  putObject("/docs/a.txt", "content");
  for (const bool sameConnection : {true, false}) {
    SCOPED_TRACE(sameConnection ? "the same connection" : "a new connection");
    const std::string m = mountAndWait();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(fileContents(m + "/docs/a.txt"), "content");
    const ConnectionPtr before = connection_;
    if (sameConnection) {
      addToKnownList(connection_);
      korimoConnectionClass().unmountWithWarning(options());
      ASSERT_TRUE(eventually([&] { return korimoConnectionClass().mountedConnections().empty(); }));
    } else {
      connection_->close();
      synchronizedOn(registryLock(), [] {
        mountedConnectionList().clear();
        knownConnectionList().clear();
      });
    }
    ASSERT_TRUE(eventually([&] { return !fs::exists(m); }));

    ASSERT_EQ(mountAndWait(), m);
    EXPECT_EQ(connection_ == before, sameConnection);
    volumeUnmounted(m);
    ASSERT_TRUE(flushMainQueue());
    EXPECT_EQ(fileContents(m + "/docs/a.txt"), "content");
    EXPECT_TRUE(connection_->isMounted());
    connection_->close();
    synchronizedOn(registryLock(), [] {
      mountedConnectionList().clear();
      knownConnectionList().clear();
    });
    ASSERT_TRUE(eventually([&] { return !fs::exists(m); }));
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, ServiceUnmountInUseTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

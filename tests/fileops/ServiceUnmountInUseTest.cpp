// The user's unmount of a volume of the service connection (both routes)
// that a program still uses: a shell sitting inside it keeps the volume
// mounted and in use, and the user is told the folder and the program; once
// the program has left, the unmount goes through and the volume mounts
// again.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "backend/ServiceMountTest.h"
#include "foundation/Localizer.h"
#include "platform/mounts/MountUsers.h"
#include "support/FileContents.h"

extern char** environ;

namespace korimo::test {
namespace {

using namespace std::chrono_literals;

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

INSTANTIATE_TEST_SUITE_P(Routes, ServiceUnmountInUseTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

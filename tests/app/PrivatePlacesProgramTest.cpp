// What one local user can do to another's client: the single-instance lock
// without a runtime folder of the session is in the user's own home, where
// nothing planted in /tmp stands in its way, checked like the other private
// folders (a table of what may be planted there), and the real program says
// the real cause when it is refused; and
// a crash of the real program writes no core file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/InstanceLock.h"
#include "app/PrivateBus.h"
#include "app/ProgramProcess.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

namespace korimo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t otherUid = 65534;

// Sets (or, with no value, removes) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(InstanceLockPlace, WithoutARuntimeFolderTheLockIsInAFolderOfTheUsersOwn) {
  ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv state("XDG_STATE_HOME", "/home/someone/.local/state");
  EXPECT_EQ(InstanceLock::defaultPath(), "/home/someone/.local/state/korimo-client/instance.lock");
  ScopedEnv noState("XDG_STATE_HOME", nullptr);
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(InstanceLock::defaultPath(), "/home/someone/.local/state/korimo-client/instance.lock");
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4242");
  EXPECT_EQ(InstanceLock::defaultPath(), "/run/user/4242/korimo-client/instance.lock");
}

TEST(InstanceLockPlace, APlantedFolderOrLockFileIsRefusedWithItsCause) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user can only be planted by root here";
  struct Row {
    const char* what;
    std::function<void(const fs::path& folder, const fs::path& theirs)> plant;
    const char* cause;  // nullptr: the lock is taken
  };
  const Row table[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}, nullptr},
      {"another user's folder",
       [](const fs::path& folder, const fs::path&) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
         ASSERT_EQ(::chown(folder.c_str(), otherUid, otherUid), 0);
       },
       "belongs to another user (uid 65534)"},
      {"a link to another user's folder",
       [](const fs::path& folder, const fs::path& theirs) { fs::create_symlink(theirs, folder); },
       "is a symbolic link"},
      {"a link as the lock file",
       [](const fs::path& folder, const fs::path& theirs) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
         fs::create_symlink(theirs / "file", folder / "instance.lock");
       },
       "no regular file of this user"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.what);
    test::TempDir tmp("korimo-lockplace");
    const fs::path theirs = tmp.path() / "theirs";
    fs::create_directory(theirs);
    { std::ofstream(theirs / "file") << "theirs"; }
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    ASSERT_EQ(::chown(theirs.c_str(), otherUid, otherUid), 0);
    const fs::path folder = tmp.path() / "korimo-client-0";
    row.plant(folder, theirs);
    InstanceLock lock((folder / "instance.lock").string());
    if (!row.cause) {
      EXPECT_TRUE(lock.held());
      EXPECT_EQ(lock.refusal(), "");
      // A second start finds it taken, which is no refusal.
      InstanceLock second((folder / "instance.lock").string());
      EXPECT_FALSE(second.held());
      EXPECT_EQ(second.refusal(), "");
      continue;
    }
    EXPECT_FALSE(lock.held());
    EXPECT_NE(lock.refusal().find(row.cause), std::string::npos) << lock.refusal();
    EXPECT_NE(lock.refusal().find(folder.string()), std::string::npos) << lock.refusal();
    EXPECT_EQ(test::fileContents(theirs / "file"), "theirs");
    EXPECT_EQ(std::distance(fs::directory_iterator(theirs), fs::directory_iterator()), 1);
  }
}

#ifdef KORIMO_CLIENT_BINARY

// The folders the program needs that lie under /tmp, which its namespace
// covers with a /tmp of its own: the build folder (the program, and its data
// beside it) and the data folder the tests point it to, a folder inside
// another left out (it comes with it). A checkout under /tmp must start the
// same program as one anywhere else.
std::vector<fs::path> placesUnderTmp() {
  std::vector<fs::path> places;
  std::vector<fs::path> needed = {fs::canonical(KORIMO_BUILD_DIR)};
  if (const char* data = std::getenv("KORIMO_DATA_DIR")) needed.push_back(fs::weakly_canonical(data));
  std::sort(needed.begin(), needed.end());  // a folder before the folders inside it
  const auto within = [](const fs::path& path, const fs::path& folder) {
    const fs::path rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
  };
  for (const fs::path& path : needed) {
    if (!within(path, "/tmp")) continue;
    bool kept = false;
    for (const fs::path& place : places) kept = kept || within(path, place);
    if (!kept) places.push_back(path);
  }
  return places;
}

// Why the planted /tmp cannot be made around `places` (a place the test
// plants in), if so.
std::optional<std::string> whyPlacesClash(const std::vector<fs::path>& places) {
  for (const fs::path& place : places) {
    const std::string top = place.lexically_relative("/tmp").begin()->string();
    if (top == "." || top == "home" || top == "theirs" || top.starts_with("korimo-client")) {
      return "the build folder " + place.string() + " lies where this test plants its own folders under /tmp";
    }
  }
  return std::nullopt;
}

// The real program started without XDG_RUNTIME_DIR in a mount namespace of
// its own with an empty /tmp (what is planted there must not meet another
// client on this machine), after `plant` ran there as a shell script. The
// empty /tmp is made at `stage` first, with `places` bound back in at their
// own paths, and then moved over /tmp: mounted over /tmp directly, it would
// hide a program built under /tmp.
test::ProgramOutcome startWithPlantedTmp(const std::string& plant, const fs::path& stage,
                                         const std::vector<fs::path>& places) {
  const std::string script =
      "stage=$1 program=$2\n"
      "shift 2\n"
      "mount -t tmpfs tmpfs \"$stage\" || exit 97\n"
      "for place in \"$@\"; do\n"
      "  mkdir -p \"$stage${place#/tmp}\" && mount --bind \"$place\" \"$stage${place#/tmp}\" || exit 96\n"
      "done\n"
      "mount --move \"$stage\" /tmp || exit 97\n"
      "mkdir -p /tmp/home/.config /tmp/theirs && chown 65534:65534 /tmp/theirs && chmod 0777 /tmp/theirs\n"
      "own=/tmp/home/.local/state/korimo-client tmpOwn=/tmp/korimo-client-$(id -u)\n" +
      plant +
      "\n\"$program\"\n"
      "status=$?\n"
      "echo \"theirs holds: [$(ls -A /tmp/theirs)]\"\n"
      "exit $status\n";
  std::map<std::string, std::string> env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                                            {"HOME", "/tmp/home"},
                                            {"XDG_CONFIG_HOME", "/tmp/home/.config"},
                                            {"XDG_STATE_HOME", "/tmp/home/.local/state"},
                                            {"XDG_DATA_HOME", "/tmp/home/.local/share"},
                                            {"XDG_CACHE_HOME", "/tmp/home/.cache"},
                                            {"ASAN_OPTIONS", "detect_leaks=0"}};
  if (const char* data = std::getenv("KORIMO_DATA_DIR")) env["KORIMO_DATA_DIR"] = data;
  std::vector<std::string> args = {"--mount", "--propagation", "private", "--", "sh", "-c", script, "sh",
                                   stage.string(), fs::canonical(KORIMO_CLIENT_BINARY).string()};
  for (const fs::path& place : places) args.push_back(place.string());
  return test::runProgram("unshare", args, env, 60s);
}

TEST(Program, WithoutARuntimeFolderAnotherUserCannotStopTheStartAndARefusalSaysWhy) {
  if (::geteuid() != 0 || test::runProgram("unshare", {"--mount", "true"}, {{"PATH", "/usr/bin:/bin"}}).status != 0) {
    GTEST_SKIP() << "no mount namespace with an empty /tmp can be made here (needs root and unshare)";
  }
  const std::vector<fs::path> places = placesUnderTmp();
  if (auto why = whyPlacesClash(places)) GTEST_SKIP() << *why;
  test::TempDir stage("korimo-plantedtmp");
  const auto start = [&](const std::string& plant) { return startWithPlantedTmp(plant, stage.path(), places); };
  // Whatever another user made in /tmp first, under any name the program
  // ever used there: this user's start goes past the lock (and, with no
  // display, ends saying so).
  const struct {
    const char* what;
    const char* plant;
  } planted[] = {
      {"the folder every user shared",
       "mkdir /tmp/korimo-client && chown 65534:65534 /tmp/korimo-client && chmod 0777 /tmp/korimo-client"},
      {"a folder named for this user", "mkdir $tmpOwn && chown 65534:65534 $tmpOwn && chmod 0777 $tmpOwn"},
      {"a link named for this user", "ln -s /tmp/theirs $tmpOwn"},
  };
  for (const auto& row : planted) {
    SCOPED_TRACE(row.what);
    const test::ProgramOutcome outcome = start(row.plant);
    ASSERT_NE(outcome.status, 97) << "tmpfs could not be mounted on /tmp: " << outcome.err;
    ASSERT_NE(outcome.status, 96) << "the folders the program needs could not be bound into the empty /tmp: "
                                  << outcome.err;
    EXPECT_NE(outcome.err.find("no display found"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("cannot start"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("already running"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.out.find("theirs holds: []"), std::string::npos) << outcome.out;
  }

  // The lock's own folder in the home is still checked like every private
  // folder (no other user can plant there; root does it here for them).
  const struct {
    const char* what;
    const char* plant;
    const char* cause;
  } refused[] = {
      {"the lock folder made by another user", "mkdir -p $own && chown 65534:65534 $own && chmod 0777 $own",
       "belongs to another user (uid 65534)"},
      {"a link at the lock folder", "mkdir -p $(dirname $own) && ln -s /tmp/theirs $own", "is a symbolic link"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.what);
    const test::ProgramOutcome outcome = start(row.plant);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_NE(outcome.err.find("Korimo cannot start: The folder /tmp/home/.local/state/korimo-client"),
              std::string::npos)
        << outcome.err;
    EXPECT_NE(outcome.err.find(row.cause), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("could not be reached on the session bus"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.out.find("theirs holds: []"), std::string::npos) << outcome.out;
  }
}

// Starts `file` with `args` and `env` in `cwd` with no limit on core files;
// answers the child's pid.
pid_t startWithCoreFiles(const std::string& file, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const fs::path& cwd,
                         const fs::path& errorLog = {}) {
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(file.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int errors = errorLog.empty() ? -1 : ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (::chdir(cwd.c_str()) != 0 || ::setrlimit(RLIMIT_CORE, &unlimited) != 0) ::_exit(98);
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(errors >= 0 ? errors : devNull, 2);
    ::execve(file.c_str(), argv.data(), envp.data());
    ::_exit(99);
  }
  ::close(devNull);
  if (errors >= 0) ::close(errors);
  return pid;
}

// SIGSEGV to `pid`; answers its wait status.
int crash(pid_t pid) {
  ::kill(pid, SIGSEGV);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Why a crash of a plain program started in `cwd` writes no core file
// there, if it does not: a crash of the client or the tool then cannot tell
// their own setting apart. The core it wrote is removed.
std::optional<std::string> whyNoCoreFiles(const fs::path& cwd) {
  const pid_t plain = startWithCoreFiles("/bin/sleep", {"60"}, {{"PATH", "/usr/bin:/bin"}}, cwd);
  if (plain <= 0) return "no plain program could be started";
  std::this_thread::sleep_for(100ms);  // past the exec
  const int status = crash(plain);
  for (const auto& item : fs::directory_iterator(cwd)) fs::remove(item.path());
  if (WIFSIGNALED(status) && WCOREDUMP(status)) return std::nullopt;
  return "this machine writes no core files (core_pattern " + test::fileContents("/proc/sys/kernel/core_pattern") +
         "): the client's own setting cannot be told apart";
}

TEST(Program, ACrashOfTheRunningProgramWritesNoCoreFile) {
  const std::string pattern = test::fileContents("/proc/sys/kernel/core_pattern");
  test::TempDir cwd("korimo-corecwd");
  if (auto why = whyNoCoreFiles(cwd.path())) GTEST_SKIP() << *why;

  test::PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon to run a private session bus";
  test::TempDir home("korimo-corehome");
  auto env = test::sessionEnvironment(home.path());
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  env["QT_QPA_PLATFORM"] = "offscreen";
  // The sanitizer would otherwise take the signal itself, and turn core
  // files off on its own.
  env["ASAN_OPTIONS"] = "detect_leaks=0:handle_segv=0:disable_coredump=0";
  if (const char* data = std::getenv("KORIMO_DATA_DIR")) env["KORIMO_DATA_DIR"] = data;
  const pid_t client = startWithCoreFiles(KORIMO_CLIENT_BINARY, {"auto"}, env, cwd.path());
  ASSERT_GT(client, 0);
  const bool started = test::waitFor(
      [&] { return test::logOf(home.path()).find("no system tray is available") != std::string::npos; }, 60s);
  const int status = crash(client);
  ASSERT_TRUE(started) << test::logOf(home.path());
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_FALSE(WCOREDUMP(status)) << "the kernel wrote a core of the client (core_pattern " << pattern << ")";
  std::vector<std::string> left;
  for (const auto& item : fs::directory_iterator(cwd.path())) left.push_back(item.path().string());
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

#ifdef KORIMO_BENCH_MOUNT_TOOL

// The headless mount tool holds the password from its start: crashed while
// its login waits on a service that never answers, it writes no core file.
TEST(HeadlessTool, ACrashWritesNoCoreFile) {
  test::TempDir cwd("korimo-toolcorecwd");
  if (auto why = whyNoCoreFiles(cwd.path())) GTEST_SKIP() << *why;
  // A service that takes the connection and never answers keeps the login
  // waiting (no TLS handshake ever comes back).
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  test::TempDir home("korimo-toolcorehome");
  auto env = test::sessionEnvironment(home.path());
  // A name under localhost: the login's host ("iam." and the domain) is
  // then this listener, never a name the resolver may fail at once.
  env["KORIMO_SERVICE_DOMAIN"] = "korimo.localhost:" + std::to_string(ntohs(address.sin_port));
  env["KORIMO_BENCH_PASSWORD"] = "secret-pw";
  env["ASAN_OPTIONS"] = "detect_leaks=0:handle_segv=0:disable_coredump=0";
  const fs::path pidFile = home.path() / "tool.pid";
  const fs::path errorLog = home.path() / "tool.err";
  const pid_t tool = startWithCoreFiles(
      KORIMO_BENCH_MOUNT_TOOL, {"--bucket", "vol", "--email", "core@example.org", "--pid-file", pidFile.string()},
      env, cwd.path(), errorLog);
  ASSERT_GT(tool, 0);
  // The pid file is written once the password has been read.
  const bool started = test::waitFor([&] { return !test::fileContents(pidFile).empty(); }, 30s);
  // Past the start of the login: a login that fails at once ends the tool
  // here every time, not only when the crash comes late.
  std::this_thread::sleep_for(500ms);
  const int status = crash(tool);
  ::close(listener);
  ASSERT_TRUE(started) << "the tool did not write its pid file";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the tool ended before the crash: " << status << "; it wrote:\n"
                                   << test::fileContents(errorLog);
  EXPECT_FALSE(WCOREDUMP(status)) << "the kernel wrote a core of the tool";
  std::vector<std::string> left;
  for (const auto& item : fs::directory_iterator(cwd.path())) left.push_back(item.path().string());
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

#endif  // KORIMO_BENCH_MOUNT_TOOL

#endif  // KORIMO_CLIENT_BINARY

}  // namespace
}  // namespace korimo

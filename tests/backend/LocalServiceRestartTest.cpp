// The local test service started again on the same data folder, as
// scripts/run.sh does at each run: an account signed up through the
// client's sign-up is still there, and logs in with its password (kept
// only as a salted hash, in a file of this user only).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "backend/AccountApi.h"
#include "backend/AccountSettings.h"
#include "backend/BackendState.h"
#include "foundation/UserDefaults.h"
#include "platform/keychain/SecretStore.h"
#include "support/FileContents.h"
#include "support/TempDir.h"
#include "support/TestService.h"

// Runs a Node service as a child process twice in a row on one data folder, and checks that an
// account made in the first run can log in during the second. Each run writes its output to a
// file, and the port read from that file becomes the domain the client is pointed at. The first
// process has ended before the accounts file is examined and the second begins, so only what is on
// disk links the two. The client's service domain is process-wide state, saved at the start and
// put back at the end.
extern char** environ;

namespace korimo::test {
namespace {

namespace fs = std::filesystem;

// The folder above the test program that holds tests/service/server.js.
std::optional<fs::path> serviceScript() {
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec);
  // A failed read of the link leaves ec set, so the loop body never runs and the result is
  // nullopt.
  for (dir = dir.parent_path(); !ec && !dir.empty(); dir = dir.parent_path()) {
    if (fs::is_regular_file(dir / "tests/service/server.js")) return dir / "tests/service/server.js";
    // The root is its own parent, so without this break the walk would never end.
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

// One run of the service on `data` (its own port), ended at the end of
// its scope.
class ServiceRun {
 public:
  ServiceRun(const fs::path& script, const fs::path& certDir, const fs::path& data, const fs::path& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {"node", script.string(), "--port", "0", "--cert-dir", certDir.string(),
                                     "--data-dir", data.string(), "--no-stdin-watch"};
    // These pointers refer to the strings in args, which must stay alive and unchanged until the
    // spawn call.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // On failure the child's pid is unspecified; -1 skips the wait below and keeps stop() from
    // signalling anything.
    if (posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && port_.empty() && std::chrono::steady_clock::now() < until) {
      const std::string text = fileContents(out);
      // The newline must have arrived too, or a half-written port could be taken: "listening
      // 40123" might be read as 401.
      if (auto at = text.find("listening "); at != std::string::npos && text.find('\n', at) != std::string::npos) {
        // "listening " is 10 characters long, so for "listening 40123\n" at position 0 the digits
        // run from 10 to 15 and port_ becomes "40123".
        port_ = text.substr(at + 10, text.find_first_not_of("0123456789", at + 10) - at - 10);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~ServiceRun() { stop(); }
  ServiceRun(const ServiceRun&) = delete;
  ServiceRun& operator=(const ServiceRun&) = delete;
  std::string domain() const { return port_.empty() ? std::string() : "korimo.localhost:" + port_; }
  // Waits until the child has exited, then clears pid_, so a second call, as from the destructor,
  // does nothing.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string port_;
};

TEST(LocalServiceRestart, ASignedUpAccountOutlivesARestartOnTheSameDataFolder) {
  KORIMO_REQUIRE_TEST_SERVICE();
  platform::SecretStore::setScopeForTesting("test-" + std::to_string(getpid()));
  const auto script = serviceScript();
  ASSERT_TRUE(script) << "tests/service/server.js not found above the test program";
  const char* trusted = std::getenv("SSL_CERT_FILE");
  ASSERT_NE(trusted, nullptr) << "the test service sets the trusted CA";
  // The runs take their certificates from the folder of the CA file the client already trusts.
  const fs::path certDir = fs::path(trusted).parent_path();
  TempDir dir("korimo-service-restart");
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  const std::string shared = serviceDomain();
  standardUserDefaults().removeObjectForKey(invitationServiceBaseURLKey);
  account::setVerificationPrompt([]() -> std::optional<int> { return 42; });

  {
    ServiceRun first(*script, certDir, data, dir.path() / "first.out");
    ASSERT_FALSE(first.domain().empty()) << fileContents(dir.path() / "first.out");
    setServiceDomain(first.domain());
    Status made = account::signup(nullptr, "Ann", "Lee", "ann@example.com", "pw one");
    EXPECT_TRUE(made.ok()) << made.error();
  }
  const fs::path kept = data / "accounts.json";
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0) << "the accounts are kept in the data folder";
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(fileContents(kept).find("ann@example.com"), std::string::npos);
  EXPECT_EQ(fileContents(kept).find("pw one"), std::string::npos) << "never the password itself";

  {
    ServiceRun again(*script, certDir, data, dir.path() / "again.out");
    ASSERT_FALSE(again.domain().empty()) << fileContents(dir.path() / "again.out");
    setServiceDomain(again.domain());
    Status login = account::login("ann@example.com", "pw one");
    EXPECT_TRUE(login.ok()) << login.error();
    // A wrong password must fail, which shows that the login above succeeded by its password and
    // not merely because the account exists.
    Status wrong = account::login("ann@example.com", "pw two");
    ASSERT_FALSE(wrong.ok());
    EXPECT_NE(wrong.error().localizedDescription().find("Password incorrect"), std::string::npos) << wrong.error();
  }
  setServiceDomain(shared);
  account::setVerificationPrompt(nullptr);
}

}  // namespace
}  // namespace korimo::test

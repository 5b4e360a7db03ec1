// Test entry: every test process gets a fresh HOME and XDG folders under a
// temporary directory, so no test reads or writes the user's own settings,
// and a scope of its own in the shared secret store. It ends the way the
// program does (platform/signals/ProcessEnd.h): a worker thread a test left
// running (a listing, a restore) never meets the static destructors; what
// they would clean up (the test service, the temporary home) goes first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "platform/keychain/SecretStore.h"
#include "platform/signals/ProcessEnd.h"
#include "startup/CoreServices.h"
#include "support/MountGuard.h"
#include "support/TempDir.h"
#include "support/TestService.h"
#include "support/TestChild.h"

int main(int argc, char** argv) {
  korimo::installCoreServices();
  // A crash or an overlong test must not leave a process stuck on its own
  // volume.
  korimo::test::installMountGuard();
  // Test processes share one secret store: each sees only its own items (a
  // child process started by a test shares its parent's).
  if (!std::getenv("KORIMO_TEST_SECRET_SCOPE")) {
    setenv("KORIMO_TEST_SECRET_SCOPE", ("test-" + std::to_string(getpid())).c_str(), 1);
  }
  korimo::platform::SecretStore::setScopeForTesting(std::getenv("KORIMO_TEST_SECRET_SCOPE"));
  // A child process started by a test runs its body, not the tests; it
  // keeps the folders its parent gave it.
  if (int status = korimo::test::runRequestedTestChild(); status >= 0) return status;
  korimo::test::TempDir home("korimo-test-home");
  const auto& base = home.path();
  auto setDir = [&](const char* var, const char* sub) {
    auto dir = base / sub;
    std::filesystem::create_directories(dir);
    setenv(var, dir.c_str(), 1);
  };
  setenv("HOME", base.c_str(), 1);
  setDir("XDG_CONFIG_HOME", ".config");
  setDir("XDG_DATA_HOME", ".local/share");
  setDir("XDG_CACHE_HOME", ".cache");
  setDir("XDG_STATE_HOME", ".local/state");
  setDir("XDG_RUNTIME_DIR", "run");
  // Widgets tests draw off screen unless a display is asked for.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  korimo::test::TestService::stopShared();
  std::error_code ignored;
  std::filesystem::remove_all(home.path(), ignored);
  korimo::platform::endProcess(status);
}

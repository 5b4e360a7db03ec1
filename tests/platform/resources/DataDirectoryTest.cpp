#include "platform/resources/DataDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korimo::platform {
namespace {

namespace fs = std::filesystem;

TEST(DataDirectory, EnvironmentSettingWins) {
  setenv("KORIMO_DATA_DIR", "/nonexistent/korimo-data", 1);
  EXPECT_EQ(dataDirectory(), fs::path("/nonexistent/korimo-data"));
}

TEST(DataDirectory, FoundNextToTheExecutable) {
  unsetenv("KORIMO_DATA_DIR");
  auto exeDir = executableDirectory();
  ASSERT_TRUE(exeDir.has_value());
  // The build tree copies the resources to <build>/share/korimo-client-resources and
  // keeps this test binary in a folder below <build>.
  fs::path expected = (*exeDir / ".." / "share" / "korimo-client-resources").lexically_normal();
  if (!fs::is_directory(expected)) {
    GTEST_SKIP() << "no data folder at " << expected << " (not run from the build tree)";
  }
  EXPECT_EQ(dataDirectory(), expected);
  EXPECT_TRUE(fs::exists(*dataDirectory() / "strings" / "en" / "Localizable.json"));

  setenv("KORIMO_DATA_DIR", "", 1);  // empty counts as unset
  EXPECT_EQ(dataDirectory(), expected);
}

}  // namespace
}  // namespace korimo::platform

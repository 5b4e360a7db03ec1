// Opening a folder through xdg-open: a failure is told in words (never
// only logged), a success is silent.
#include "app/DesktopOpener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "app/AppTestSupport.h"
#include "support/TempDir.h"

namespace korimo::test {
namespace {

// PATH holds only a folder with the xdg-open given (none: no xdg-open).
class FakeOpener {
 public:
  explicit FakeOpener(std::optional<int> exitStatus) {
    saved_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    if (exitStatus) {
      const auto script = dir_.path() / "xdg-open";
      std::ofstream(script) << "#!/bin/sh\nexit " << *exitStatus << "\n";
      ::chmod(script.c_str(), 0755);
    }
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  ~FakeOpener() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  TempDir dir_{"xdg-open"};
  std::string saved_;
};

TEST(DesktopOpener, AFailureIsToldInWordsAndASuccessIsSilent) {
  testApplication();
  const struct {
    std::optional<int> status;
    const char* says;  // null: no failure
  } cases[] = {
      {0, nullptr},
      {4, "no program is set up to open folders"},
      {1, "it ended with status 1"},
      {std::nullopt, "xdg-utils"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status ? std::to_string(*c.status) : std::string("missing"));
    FakeOpener opener(c.status);
    std::optional<std::string> told;
    DesktopOpener::open("/home/user/.KorimoClient/Photos", [&](const std::string& detail) { told = detail; });
    if (c.says) {
      ASSERT_TRUE(pumpUntil([&] { return told.has_value(); }, std::chrono::seconds(10)));
      EXPECT_NE(told->find(c.says), std::string::npos) << *told;
      EXPECT_NE(told->find("/home/user/.KorimoClient/Photos"), std::string::npos) << *told;
    } else {
      pumpUntil([] { return false; }, std::chrono::milliseconds(500));
      EXPECT_FALSE(told) << *told;
    }
  }
}

}  // namespace
}  // namespace korimo::test

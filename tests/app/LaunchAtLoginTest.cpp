/*
 * Switches launch at login on and off and checks the result in the autostart desktop entry under
 * the XDG config folder. The tests work on the real file: setEnabled or sync changes it, then
 * execLine picks out its command line for comparison. They share one entry path, so a test that
 * creates the entry ends with it removed, because others expect to find none. The later tests
 * cover where the command comes from when no path is passed, and how the stored preference drives
 * both the direct and the queued sync.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "app/LaunchAtLogin.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/UserDefaults.h"
#include "platform/xdg/XdgPaths.h"
#include "support/FileContents.h"

namespace korimo {
namespace {

namespace fs = std::filesystem;

// Returns the first line that begins with "Exec=", without its newline. A text with no such line
// gives an empty string, so a missing entry fails the comparison at the caller instead of stopping
// the test here.
std::string execLine(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Exec=", 0) == 0) return line;
  }
  return {};
}

TEST(LaunchAtLogin, EnableWritesTheAutostartEntryAndDisableRemovesIt) {
  const std::string path = LaunchAtLogin::autostartFilePath();
  EXPECT_EQ(path, platform::configHome() + "/autostart/korimo-client.desktop");
  ASSERT_TRUE(LaunchAtLogin::setEnabled(true, "/usr/bin/korimo-client").ok());
  ASSERT_TRUE(LaunchAtLogin::isEnabled());

  const std::string text = test::fileContents(path);
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_EQ(execLine(text), "Exec=/usr/bin/korimo-client auto");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat reports along with the permissions. 0644 lets the
  // owner write and everybody read, with no execute bit.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Nothing but the entry is left in the folder (no temporary files).
  int entries = 0;
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);

  // Rewriting replaces the entry as a whole.
  ASSERT_TRUE(LaunchAtLogin::setEnabled(true, "/opt/korimo/bin/korimo-client").ok());
  EXPECT_EQ(execLine(test::fileContents(path)), "Exec=/opt/korimo/bin/korimo-client auto");

  ASSERT_TRUE(LaunchAtLogin::setEnabled(false).ok());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(LaunchAtLogin::setEnabled(false).ok()) << "removing a missing entry is success";
}

TEST(LaunchAtLogin, ExecLineQuotesAndEscapesThePath) {
  struct Case {
    std::string executable;
    std::string exec;  // expected line in the file
  };
  // The expected strings are escaped once more as C++ literals. In /opt/a$b/k the dollar first
  // becomes \$ inside the quotes, then the backslash is doubled, so the file holds two backslashes
  // before the dollar. A single backslash in the path becomes two by quoting and four by doubling.
  // A percent sign is doubled without needing quotes, since a lone one starts a field code.
  const Case cases[] = {
      {"/usr/bin/korimo-client", "Exec=/usr/bin/korimo-client auto"},
      {"/opt/My Apps/korimo-client", "Exec=\"/opt/My Apps/korimo-client\" auto"},
      {"/opt/100%/korimo-client", "Exec=/opt/100%%/korimo-client auto"},
      // Quoted: $ and " get a backslash, and every backslash is doubled as a
      // desktop-entry string.
      {"/opt/a$b/k", "Exec=\"/opt/a\\\\$b/k\" auto"},
      {"/opt/say \"hi\"/k", "Exec=\"/opt/say \\\\\"hi\\\\\"/k\" auto"},
      {"/opt/back\\slash/k", "Exec=\"/opt/back\\\\\\\\slash/k\" auto"},
  };
  for (const auto& c : cases) {
    auto text = LaunchAtLogin::desktopEntryText(c.executable);
    ASSERT_TRUE(text.ok()) << c.executable;
    EXPECT_EQ(execLine(*text), c.exec) << c.executable;
  }
  // An empty path, a relative one and paths with a newline or a tab have to be refused both when
  // the text is built and when the entry is written. The isEnabled check after the loop shows that
  // the refused calls left no entry behind.
  for (const std::string& bad : std::vector<std::string>{"", "korimo-client", "/opt/line\nbreak/k", "/opt/tab\tk"}) {
    EXPECT_FALSE(LaunchAtLogin::desktopEntryText(bad).ok()) << bad;
    EXPECT_FALSE(LaunchAtLogin::setEnabled(true, bad).ok()) << bad;
  }
  EXPECT_FALSE(LaunchAtLogin::isEnabled());
}

TEST(LaunchAtLogin, AnUnwritableFolderIsReportedNotSwallowed) {
  const std::string folder = platform::configHome() + "/autostart";
  { std::ofstream blocker(folder); }  // a file where the folder should be
  Status s = LaunchAtLogin::setEnabled(true, "/usr/bin/korimo-client");
  EXPECT_FALSE(s.ok());
}

// A program started by run.sh is started through it at login (its service
// settings and local service come with it); a setting that names no
// executable file leaves the program itself.
TEST(LaunchAtLogin, StartedByRunShTheEntryGoesThroughIt) {
  const fs::path dir = fs::path(platform::configHome()) / "launcher";
  fs::create_directories(dir);
  const fs::path script = dir / "run.sh";
  std::ofstream(script) << "#!/bin/sh\n";
  // The execute bit is what sets run.sh apart from plain.txt, which is created without one. Both
  // streams above and below are temporaries, closed at the end of their statement, so the contents
  // are on disk before setEnabled looks.
  fs::permissions(script, fs::perms::owner_all);
  const fs::path plain = dir / "plain.txt";
  std::ofstream(plain) << "not a program\n";
  const struct {
    std::optional<std::string> setting;
    std::string runs;
  } cases[] = {
      {script.string(), script.string()},
      {std::nullopt, LaunchAtLogin::currentExecutable()},
      {"scripts/run.sh", LaunchAtLogin::currentExecutable()},
      {plain.string(), LaunchAtLogin::currentExecutable()},
      {(dir / "missing.sh").string(), LaunchAtLogin::currentExecutable()},
  };
  // Each round rewrites the same entry, so the expected line also shows that the previous round's
  // command is gone. The absolute executable script is used; the unset, relative, non-executable
  // and missing ones fall back to currentExecutable().
  for (const auto& c : cases) {
    if (c.setting) {
      ::setenv("KORIMO_RUN_SCRIPT", c.setting->c_str(), 1);
    } else {
      ::unsetenv("KORIMO_RUN_SCRIPT");
    }
    ASSERT_TRUE(LaunchAtLogin::setEnabled(true).ok()) << c.setting.value_or("(unset)");
    EXPECT_EQ(execLine(test::fileContents(LaunchAtLogin::autostartFilePath())), "Exec=" + c.runs + " auto")
        << c.setting.value_or("(unset)");
  }
  ::unsetenv("KORIMO_RUN_SCRIPT");
  ASSERT_TRUE(LaunchAtLogin::setEnabled(false).ok());
}

TEST(LaunchAtLogin, SyncFollowsThePreferenceReadWhenItRuns) {
  auto& defaults = standardUserDefaults();
  const std::string key = rawValue(MountPreferencesKeys::AutoLaunch);
  ASSERT_TRUE(LaunchAtLogin::sync().ok());
  EXPECT_FALSE(LaunchAtLogin::isEnabled()) << "auto-launch is off until set";

  defaults.setBool(true, key);
  ASSERT_TRUE(LaunchAtLogin::sync().ok());
  ASSERT_TRUE(LaunchAtLogin::isEnabled());
  EXPECT_NE(execLine(test::fileContents(LaunchAtLogin::autostartFilePath())).find(" auto"), std::string::npos);

  // Two quick flips: both syncs are queued; the entry ends as the last value.
  defaults.setBool(false, key);
  // The preference goes off, on and off again with a sync queued after each change. A sync that
  // carried the value from the time of its queueing could write the entry again; reading it when
  // it runs makes the final "off" win.
  LaunchAtLogin::syncAsync();
  defaults.setBool(true, key);
  LaunchAtLogin::syncAsync();
  defaults.setBool(false, key);
  LaunchAtLogin::syncAsync();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The loop ends as soon as the entry is gone, which the first queued sync may already achieve,
  // so it does not prove that the later ones have run. The deadline keeps a stuck queue from
  // hanging the test.
  while (LaunchAtLogin::isEnabled() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Let any sync still queued finish: each one reads "off" now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(LaunchAtLogin::isEnabled());
}

}  // namespace
}  // namespace korimo

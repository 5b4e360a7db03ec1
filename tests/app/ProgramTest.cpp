// The program as a user meets it: its command line on a terminal, the
// install into a prefix of one's own (desktop entry, icon, data found from
// the installed place), a second start, and a desktop with and without a
// tray (under a virtual X display, with a tray host started by the test).
#include <gtest/gtest.h>

#include <QImage>

#include <cstdio>
#include <fstream>
#include <regex>

#include "app/CommandLine.h"
#include "app/PrivateBus.h"
#include "app/ProgramProcess.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(std::FILE* f) {
  std::rewind(f);
  std::string text;
  char buf[1024];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

bool onPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(CommandLine, AnswersOnTheTerminalOrRefusesWithTheUsage) {
  const struct {
    std::vector<std::string> args;
    std::optional<int> status;
    const char* out;
    const char* err;
  } cases[] = {
      {{}, std::nullopt, "", ""},
      {{"auto"}, std::nullopt, "", ""},
      {{"-session", "1234abcd", "auto"}, std::nullopt, "", ""},
      {{"--help"}, 0, "Usage: korimo-client [auto]", ""},
      {{"auto", "-h"}, 0, "--version", ""},
      {{"--version"}, 0, "korimo-client " KORIMO_VERSION "\n", ""},
      {{"--mount-all"}, 2, "", "unknown option '--mount-all'"},
      {{"automatic"}, 2, "", "Usage: korimo-client [auto]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.front());
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(handleCommandLine("/usr/bin/korimo-client", c.args, out, err), c.status);
    const std::string o = readAll(out), e = readAll(err);
    EXPECT_NE(o.find(c.out), std::string::npos) << o;
    EXPECT_NE(e.find(c.err), std::string::npos) << e;
    if (!*c.out) {
      EXPECT_TRUE(o.empty());
    }
    if (!*c.err) {
      EXPECT_TRUE(e.empty());
    }
    std::fclose(out);
    std::fclose(err);
  }
}

// The real program: answers come on the terminal, before the log file
// takes standard output, and the program starts nothing.
TEST(Program, HelpAndVersionPrintAndEndWithoutStartingTheProgram) {
  TempDir home("korimo-home");
  const auto env = sessionEnvironment(home.path());
  ProgramOutcome help = runProgram(KORIMO_CLIENT_BINARY, {"--help"}, env);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: korimo-client"), std::string::npos) << help.out;
  ProgramOutcome version = runProgram(KORIMO_CLIENT_BINARY, {"--version"}, env);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "korimo-client " KORIMO_VERSION "\n");
  ProgramOutcome wrong = runProgram(KORIMO_CLIENT_BINARY, {"--frobnicate"}, env);
  EXPECT_EQ(wrong.status, 2);
  EXPECT_TRUE(wrong.out.empty());
  EXPECT_NE(wrong.err.find("Usage:"), std::string::npos) << wrong.err;
  EXPECT_FALSE(fs::exists(home.path() / ".local/state/korimo-client")) << "no log file, no start";
}

// Without a display (none named, or one named where no server answers) the
// program says so on the terminal and ends with its status, instead of
// the toolkit's abort.
TEST(Program, WithoutADisplayItSaysSoAndEnds) {
  // A display number no server of this machine has.
  int unused = 199;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(unused))) ++unused;
  const struct {
    const char* what;
    std::optional<std::string> display;
  } cases[] = {
      {"no DISPLAY", std::nullopt},
      {"a DISPLAY with no server", ":" + std::to_string(unused)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home("korimo-home");
    auto env = sessionEnvironment(home.path());  // no DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM
    if (c.display) env["DISPLAY"] = *c.display;
    ProgramOutcome start = runProgram(KORIMO_CLIENT_BINARY, {}, env, 30s);
    EXPECT_EQ(start.status, 1) << start.err;
    EXPECT_NE(start.err.find("no display found"), std::string::npos) << start.err;
    if (c.display) {
      EXPECT_NE(start.err.find(*c.display), std::string::npos) << "names the display: " << start.err;
    }
    EXPECT_EQ(start.err.find("Aborted"), std::string::npos) << start.err;
  }
}

// What the second start of a running client does, and what the running one
// shows on a display without a tray.
void expectSecondStartReachesTheRunningOne(const std::string& program, const fs::path& home,
                                           const std::map<std::string, std::string>& env) {
  ProgramOutcome second = runProgram(program, {}, env, 30s);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("already running"), std::string::npos) << second.err;
  EXPECT_TRUE(waitFor([&] { return logOf(home).find("a second start asked for the window") != std::string::npos; },
                      10s))
      << logOf(home);
}

TEST(Program, InstalledIntoAPrefixItFindsItsDataAndTheDesktopListsIt) {
  TempDir dir("korimo-install");
  // A prefix with a space: the desktop entry must quote the program's path.
  const fs::path prefix = dir.path() / "my apps";
  ProgramOutcome install =
      runProgram("cmake", {"--install", KORIMO_BUILD_DIR, "--prefix", prefix.string()}, sessionEnvironment(dir.path()),
                 120s);
  ASSERT_EQ(install.status, 0) << install.out << install.err;

  const fs::path program = prefix / "bin" / "korimo-client";
  // The data folder has a name of its own: under ~/.local, share/korimo-client
  // is the user's folder that holds the files waiting for upload.
  const fs::path data = prefix / "share/korimo-client-resources";
  for (const fs::path& file : {program, data / "strings/en/Localizable.json", data / "images/buttonPrimaryLeft.png",
                               data / "icons/korimo.png",
                               prefix / "share/icons/hicolor/64x64/apps/korimo-client.png"}) {
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
  }
  // The icon in each size the desktop asks for, really of that size, and
  // the tray's two other states beside the program's own.
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const std::string edge = std::to_string(size);
    const QImage icon(QString::fromStdString(
        (prefix / ("share/icons/hicolor/" + edge + "x" + edge + "/apps/korimo-client.png")).string()));
    EXPECT_EQ(icon.size(), QSize(size, size)) << size;
  }
  EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor/scalable/apps/korimo-client.svg"));
  for (const char* state : {"uploading", "failed"}) {
    const QImage tray(QString::fromStdString(
        (data / ("icons/png/korimo-" + std::string(state) + "-22.png")).string()));
    EXPECT_EQ(tray.size(), QSize(22, 22)) << state;
  }
  const fs::path entry = prefix / "share/applications/korimo-client.desktop";
  const std::string text = test::fileContents(entry);
  EXPECT_NE(text.find("Exec=\"" + program.string() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Icon=korimo-client\n"), std::string::npos) << text;
  // Listed for an uninstall like every installed file.
  const std::string manifest = test::fileContents(fs::path(KORIMO_BUILD_DIR) / "install_manifest.txt");
  EXPECT_NE(("\n" + manifest + "\n").find("\n" + entry.string() + "\n"), std::string::npos) << manifest;
  if (onPath("desktop-file-validate")) {
    ProgramOutcome valid = runProgram("desktop-file-validate", {entry.string()}, sessionEnvironment(dir.path()));
    EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
    EXPECT_EQ(valid.out + valid.err, "") << "no warnings either";
  } else {
    ADD_FAILURE() << "desktop-file-validate is missing (package desktop-file-utils, see scripts/install-deps.sh)";
  }

  // The installed program, started as a user would: it finds its data from
  // where it was installed (nothing points it there).
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon to run a private session bus";
  TempDir home("korimo-home");
  auto env = sessionEnvironment(home.path());
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  env["QT_QPA_PLATFORM"] = "offscreen";
  ProgramOutcome version = runProgram(program.string(), {"--version"}, env);
  EXPECT_EQ(version.out, "korimo-client " KORIMO_VERSION "\n");

  RunningProgram running(spawnProgram(program.string(), {"auto"}, env, -1, -1));
  ASSERT_GT(running.pid(), 0);
  const std::string dataLine = "data folder: " + data.string();
  const bool started = waitFor(
      [&] {
        const std::string log = logOf(home.path());
        return log.find(dataLine) != std::string::npos &&
               log.find("no system tray is available") != std::string::npos;
      },
      60s);
  EXPECT_TRUE(started) << logOf(home.path());
  EXPECT_EQ(logOf(home.path()).find("missing"), std::string::npos) << logOf(home.path());
  if (started) expectSecondStartReachesTheRunningOne(program.string(), home.path(), env);
  // A stop signal quits it with 0 (under AddressSanitizer, also free of
  // leaks: the check runs before the process ends).
  EXPECT_EQ(running.stop(), 0) << logOf(home.path());
  EXPECT_NE(logOf(home.path()).find("SIGTERM received: quitting"), std::string::npos) << logOf(home.path());

  // The README's uninstall: every installed file goes, the desktop entry
  // with them; a file waiting for upload in the user's folder beside the
  // data folder (where it is under ~/.local) stays.
  const fs::path pending = prefix / "share/korimo-client/.uploads/pending";
  fs::create_directories(pending.parent_path());
  std::ofstream(pending) << "not sent yet";
  ProgramOutcome uninstall = runProgram(
      "bash",
      {"-c", "xargs -d '\\n' rm -f < \"$1\"/install_manifest.txt && find \"$2\" -depth -type d -empty -delete",
       "uninstall", KORIMO_BUILD_DIR, data.string()},
      sessionEnvironment(dir.path()));
  EXPECT_EQ(uninstall.status, 0) << uninstall.err;
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(program));
  EXPECT_FALSE(fs::exists(data));
  EXPECT_EQ(test::fileContents(pending), "not sent yet");
}

// A virtual X display for one test (Xvfb picks a free display number).
class VirtualDisplay {
 public:
  VirtualDisplay() {
    if (!onPath("Xvfb")) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
    // -noreset: the server does not start over each time its last client
    // leaves (the probes below come and go), refusing connections meanwhile.
    pid_ = spawnProgram("Xvfb", {"-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten",
                                 "tcp", "-noreset"},
                        env, -1, ::open("/dev/null", O_WRONLY));
    ::close(fds[1]);
    std::string number;
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~VirtualDisplay() { stopProgram(pid_); }
  const std::string& name() const { return name_; }
  // Whether a client gets through to the display within `limit`.
  bool answers(std::chrono::seconds limit) const {
    const std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"DISPLAY", name_}};
    return waitFor([&] { return runProgram("xdotool", {"getdisplaygeometry"}, env, 10s).status == 0; }, limit);
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// `xdotool search` over the display: the number of visible windows whose
// `what` (--name, --classname) matches `pattern`.
int visibleWindows(const std::map<std::string, std::string>& env, const std::string& what,
                   const std::string& pattern) {
  ProgramOutcome found = runProgram("xdotool", {"search", "--onlyvisible", what, pattern}, env, 10s);
  int n = 0;
  std::stringstream lines(found.out);
  for (std::string line; std::getline(lines, line);) n += line.empty() ? 0 : 1;
  return n;
}

// The centre of the tray host's visible window, once it holds an icon
// (wider than its empty 2 pixels).
std::optional<std::pair<int, int>> trayCentre(const std::map<std::string, std::string>& env) {
  ProgramOutcome found = runProgram("xdotool", {"search", "--onlyvisible", "--name", "panel", "getwindowgeometry"}, env, 10s);
  std::smatch m;
  static const std::regex geometry(R"(Position: (\d+),(\d+)[^\n]*\n\s*Geometry: (\d+)x(\d+))");
  if (!std::regex_search(found.out, m, geometry)) return std::nullopt;
  const int x = std::stoi(m[1]), y = std::stoi(m[2]), w = std::stoi(m[3]), h = std::stoi(m[4]);
  if (w <= 2) return std::nullopt;
  return std::make_pair(x + w / 2, y + h / 2);
}

TEST(Program, OnADesktopWithoutATrayAWindowStandsInAndBesideOneBothClicksOpenTheMenu) {
  if (!onPath("xdotool") || !onPath("trayer")) {
    GTEST_SKIP() << "needs xdotool and trayer (scripts/install-deps.sh installs them)";
  }
  VirtualDisplay display;
  if (display.name().empty()) GTEST_SKIP() << "Xvfb cannot start a virtual display here";
  ASSERT_TRUE(display.answers(30s)) << "the virtual display " << display.name() << " takes no clients";
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon to run a private session bus";
  TempDir home("korimo-home");
  auto env = sessionEnvironment(home.path());
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  env["DISPLAY"] = display.name();
  env["QT_QPA_PLATFORM"] = "xcb";

  // No tray: the account window (nobody is logged in) carries the menu.
  RunningProgram client(spawnProgram(KORIMO_CLIENT_BINARY, {}, env, -1, -1));
  ASSERT_GT(client.pid(), 0);
  const std::string accountWindows = "Log in to Korimo|Create a Korimo account";
  EXPECT_TRUE(waitFor([&] { return visibleWindows(env, "--name", accountWindows) == 1; }, 60s)) << logOf(home.path());
  EXPECT_NE(logOf(home.path()).find("no system tray is available"), std::string::npos);

  // A tray host comes: the icon goes in; both buttons open the status menu
  // while the account window is open.
  RunningProgram tray(spawnProgram("trayer",
                                   {"--edge", "top", "--align", "right", "--widthtype", "request", "--heighttype",
                                    "pixel", "--height", "24"},
                                   env, -1, ::open("/dev/null", O_WRONLY)));
  ASSERT_GT(tray.pid(), 0);
  EXPECT_TRUE(waitFor([&] { return logOf(home.path()).find("a system tray is available again") != std::string::npos; },
                      30s));
  std::optional<std::pair<int, int>> icon;
  ASSERT_TRUE(waitFor([&] { return (icon = trayCentre(env)).has_value(); }, 30s)) << "the icon went into the tray";
  const std::string x = std::to_string(icon->first), y = std::to_string(icon->second);
  for (const char* button : {"3", "1"}) {
    SCOPED_TRACE(std::string("mouse button ") + button);
    const int before = visibleWindows(env, "--classname", "korimo-client");
    EXPECT_TRUE(waitFor(
        [&] {
          runProgram("xdotool", {"mousemove", x, y, "click", button}, env, 10s);
          return visibleWindows(env, "--classname", "korimo-client") > before;
        },
        20s))
        << "a menu window opened";
    EXPECT_EQ(visibleWindows(env, "--name", accountWindows), 1) << "the account window is still open";
    runProgram("xdotool", {"key", "Escape"}, env, 10s);
    waitFor([&] { return visibleWindows(env, "--classname", "korimo-client") == before; }, 5s);
  }

  // The tray goes away again: the window stands in once more.
  tray.stop();
  EXPECT_TRUE(waitFor([&] { return logOf(home.path()).find("the system tray went away") != std::string::npos; }, 30s));
  client.stop();
}

}  // namespace
}  // namespace korimo::test

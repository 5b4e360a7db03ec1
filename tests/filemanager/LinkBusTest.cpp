// The file-manager link on a private session bus: what a client receives
// (the watch list at registration, after a mount and an unmount, the badges),
// what it may ask, and who is refused: callers of another user, requests
// naming paths off the volumes. A client that leaves the bus is dropped at
// once. The client proxy's own behaviour is in ClientProxyTest.cpp.
#include <gtest/gtest.h>

#include <QUrl>

#include <unistd.h>

#include "filemanager/LinkTestSupport.h"
#include "foundation/StderrCapture.h"
#include "support/FrozenClock.h"
#include "support/TempDir.h"

namespace korimo::test {
namespace {

using namespace std::chrono_literals;
using findersync::FinderRequest;

class LinkBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = bus_.start()) GTEST_SKIP() << *why;
    bus_.server->setRootMountPath(dir_.path().string());
    // A mount point with a space and a decomposed accent, as the server
    // keeps it.
    volume_ = (dir_.path() / "Cafe\xCC\x81 Disk").string();
  }

  TempDir dir_{"korimo-link"};
  LinkBus bus_;
  std::string volume_;
};

TEST_F(LinkBusTest, AClientGetsTheWatchListAndTheBadgesAndAsksForBadgesMenusAndTexts) {
  ASSERT_EQ(bus_.startLink(), "");
  auto delegate = std::make_shared<RecordingDelegate>();
  SyncClientProxy proxy(delegate, findersync::serviceName(), bus_.proxyOptions());
  proxy.start();
  ASSERT_TRUE(proxy.isConnected());
  ASSERT_TRUE(pumpUntil([&] { return delegate->watchLists.size() == 1; })) << "the watch list at registration";
  EXPECT_TRUE(delegate->watchLists[0].empty());

  bus_.server->mounted(volume_);
  ASSERT_TRUE(pumpUntil([&] { return delegate->watchLists.size() == 2; }));
  EXPECT_EQ(delegate->watchLists[1], std::set<std::string>{volume_}) << "decoded from its file URI";

  // A failed upload two levels down marks the folders up to the volume.
  bus_.server->addErrorPath(volume_, "/a/b/f.txt");
  ASSERT_TRUE(pumpUntil([&] { return !delegate->badgesOf(dir_.path().string()).empty(); }));
  EXPECT_EQ(delegate->badgesOf(volume_ + "/a/b/f.txt"), std::vector<std::string>{"error"});
  EXPECT_EQ(delegate->badgesOf(volume_ + "/a"), std::vector<std::string>{"error"});
  EXPECT_EQ(delegate->badgesOf(volume_), std::vector<std::string>{"error"});
  EXPECT_EQ(proxy.askForBadge(volume_ + "/a/b", true), "error");
  EXPECT_EQ(proxy.askForBadge(volume_ + "/other", false), "");
  EXPECT_EQ(proxy.askForMenu(volume_ + "/a"), 0u) << "no volume of the service here";
  EXPECT_EQ(proxy.localize("button-ok"), "OK");
  EXPECT_EQ(proxy.localize("no such key"), "no such key");

  bus_.server->unmounted(volume_);
  ASSERT_TRUE(pumpUntil([&] { return delegate->watchLists.size() == 3; }));
  EXPECT_TRUE(delegate->watchLists[2].empty());
  EXPECT_EQ(proxy.askForBadge(volume_ + "/a/b", true), "") << "the volume's badges went with it";
}

TEST_F(LinkBusTest, CallersOfAnotherUserAreRefused) {
  SyncServerLink::Options options;
  options.allowedUid = ::getuid() + 1;  // the bus reports our own user: not the one served
  ASSERT_EQ(bus_.startLink(options), "");
  bus_.server->mounted(volume_);
  bus_.server->addWaitPath(volume_, "/f");
  ASSERT_TRUE(bus_.server->drain(5s));
  bool handled = false;
  bus_.server->setRequestHandler([&](FinderRequest, const std::string&) { handled = true; });

  auto delegate = std::make_shared<RecordingDelegate>();
  SyncClientProxy proxy(delegate, findersync::serviceName(), bus_.proxyOptions());
  StderrCapture log;
  proxy.start();
  EXPECT_EQ(proxy.askForBadge(volume_ + "/f", false), "") << "the fallback answer";
  std::string error;
  EXPECT_FALSE(proxy.request(FinderRequest::s3link, volume_ + "/f", &error));
  EXPECT_NE(error.find("AccessDenied"), std::string::npos) << error;
  const std::string lines = log.finish();
  EXPECT_NE(lines.find("registerClient from"), std::string::npos) << lines;
  EXPECT_NE(lines.find("s3link from"), std::string::npos) << lines;
  EXPECT_NE(lines.find("refused"), std::string::npos) << lines;
  ASSERT_TRUE(bus_.server->drain(5s));
  EXPECT_TRUE(bus_.server->clients().empty());
  EXPECT_TRUE(delegate->watchLists.empty());
  EXPECT_FALSE(handled);
}

TEST_F(LinkBusTest, RequestsReachTheApplicationOnlyForPathsOnAVolume) {
  ASSERT_EQ(bus_.startLink(), "");
  bus_.server->mounted(volume_);
  ASSERT_TRUE(bus_.server->drain(5s));
  std::mutex mu;
  std::vector<std::pair<FinderRequest, std::string>> handled;  // guarded by mu
  bus_.server->setRequestHandler([&](FinderRequest r, const std::string& p) {
    std::lock_guard<std::mutex> g(mu);
    handled.emplace_back(r, p);
  });

  // Through the command-line client, as a user would send them.
  struct Case {
    const char* request;
    std::string path;
    int exitCode;
  };
  const Case cases[] = {
      {"s3link", volume_ + "/docs/report.pdf", 0},
      {"s3makePublic", "/etc/passwd", 1},
      {"s3makePublic", volume_ + "/../../etc/passwd", 1},
      {"s3makePrivate", volume_ + "/./x", 1},
      {"lock", volume_, 0},
  };
  for (const Case& c : cases) {
    auto tool = bus_.runTool({QStringLiteral("request"), QString::fromLatin1(c.request), QString::fromStdString(c.path)});
    ASSERT_TRUE(tool->waitForFinished(20000)) << c.request;
    EXPECT_EQ(tool->exitCode(), c.exitCode) << c.request << " " << c.path << ": " << tool->readAllStandardError().toStdString();
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(mu);
    return handled.size() == 2;
  }));
  settle();
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(handled.size(), 2u);
  EXPECT_EQ(handled[0], std::make_pair(FinderRequest::s3link, volume_ + "/docs/report.pdf"));
  EXPECT_EQ(handled[1], std::make_pair(FinderRequest::lock, volume_));
}

TEST_F(LinkBusTest, AClientThatLeavesTheBusIsDroppedAtOnce) {
  ASSERT_EQ(bus_.startLink(), "");
  auto tool = bus_.runTool({QStringLiteral("follow")});
  std::vector<std::string> lines;
  ASSERT_TRUE(pumpUntil([&] {
    for (auto& l : readLines(*tool)) lines.push_back(l);
    return !lines.empty();
  })) << tool->readAllStandardError().toStdString();
  EXPECT_EQ(lines[0], "watch");
  ASSERT_TRUE(bus_.server->drain(5s));
  EXPECT_EQ(bus_.server->clients().size(), 1u);

  tool->kill();
  tool->waitForFinished(5000);
  EXPECT_TRUE(pumpUntil([&] { return bus_.server->clients().empty(); }, 10s));
}

// "follow --count N" prints N lines and ends, however many pushes arrived
// together; a count that is no positive number is refused as bad usage.
TEST_F(LinkBusTest, FollowPrintsExactlyTheLinesAskedFor) {
  ASSERT_EQ(bus_.startLink(), "");
  bus_.server->mounted(volume_);
  auto tool = bus_.runTool({QStringLiteral("follow"), QStringLiteral("--count"), QStringLiteral("3")});
  ASSERT_TRUE(pumpUntil([&] { return bus_.server->drain(1s) && bus_.server->clients().size() == 1; }));
  for (int i = 0; i < 20; ++i) bus_.server->addErrorPath(volume_, "/f" + std::to_string(i));
  ASSERT_TRUE(tool->waitForFinished(20000)) << tool->readAllStandardError().toStdString();
  EXPECT_EQ(tool->exitCode(), 0);
  const QList<QByteArray> lines = tool->readAllStandardOutput().split('\n');
  // Three lines and the end of the last one.
  ASSERT_EQ(lines.size(), 4) << tool->readAllStandardOutput().toStdString();
  EXPECT_TRUE(lines[0].startsWith("watch "));
  EXPECT_TRUE(lines[1].startsWith("badge error "));
  EXPECT_TRUE(lines[3].isEmpty());

  for (const char* bad : {"0", "-2", "three", "3x"}) {
    auto refused = bus_.runTool({QStringLiteral("follow"), QStringLiteral("--count"), QString::fromLatin1(bad)});
    ASSERT_TRUE(refused->waitForFinished(10000));
    EXPECT_EQ(refused->exitCode(), 64) << bad;
  }
}

// The tool answers as its usage says whether or not the program runs: bad
// usage 64 and --help 0 either way, no server 2, a badge "-" when there is
// none (outside every volume too), a refused request 1.
TEST_F(LinkBusTest, TheToolsOutputAndExitStatusFollowItsUsage) {
  struct Case {
    QStringList args;
    int withoutServer;
    int withServer;
    const char* out;  // the output with the server ("" for none checked)
  };
  const Case cases[] = {
      {{QStringLiteral("--help")}, 0, 0, "usage: korimo-filemanager-client"},
      {{QStringLiteral("frobnicate")}, 64, 64, ""},
      {{QStringLiteral("badge")}, 64, 64, ""},
      {{QStringLiteral("request"), QStringLiteral("nothing"), QStringLiteral("/x")}, 64, 64, ""},
      {{QStringLiteral("badge"), QStringLiteral("/etc/passwd")}, 2, 0, "-\n"},
      {{QStringLiteral("badge"), QString::fromStdString(volume_ + "/failed.txt")}, 2, 0, "error\n"},
      {{QStringLiteral("request"), QStringLiteral("s3link"), QStringLiteral("/etc/passwd")}, 2, 1, ""},
  };
  auto run = [&](const QStringList& args, std::string* out) {
    auto tool = bus_.runTool(args);
    EXPECT_TRUE(tool->waitForFinished(20000)) << args.join(' ').toStdString();
    if (out) *out = tool->readAllStandardOutput().toStdString();
    return tool->exitCode();
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.args, nullptr), c.withoutServer) << "no program: " << c.args.join(' ').toStdString();
  }
  ASSERT_EQ(bus_.startLink(), "");
  bus_.server->mounted(volume_);
  bus_.server->addErrorPath(volume_, "/failed.txt");
  ASSERT_TRUE(bus_.server->drain(5s));
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(run(c.args, &out), c.withServer) << c.args.join(' ').toStdString();
    if (*c.out) {
      EXPECT_EQ(out.rfind(c.out, 0), 0u) << c.args.join(' ').toStdString() << ": " << out;
    }
  }
}

}  // namespace
}  // namespace korimo::test

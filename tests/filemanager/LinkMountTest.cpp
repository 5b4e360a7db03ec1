// The file-manager link as a user meets it: a bucket of the local test
// service mounted through FUSE on the service connection, the link serving
// the program's server on a private session bus, and a client that follows
// the badges of a real file while it waits, uploads, fails and succeeds; the
// menu bits of a file, a folder and the bucket root; and a client that stops
// answering while files are written through the mount.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "backend/AccountApi.h"
#include "backend/KorimoConnection.h"
#include "engine/EngineTestSupport.h"
#include "engine/MountTestSupport.h"
#include "filemanager/ConnectionForPath.h"
#include "filemanager/LinkTestSupport.h"
#include "platform/network/Reachability.h"
#include "support/FrozenClock.h"
#include "support/TestService.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

class LinkMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORIMO_REQUIRE_TEST_SERVICE();
    if (auto why = whyMountsUnavailable()) GTEST_SKIP() << *why;
    if (auto why = bus_.start()) GTEST_SKIP() << *why;
    auto& service = TestService::shared();
    ASSERT_TRUE(service.reset());
    ASSERT_TRUE(service.addAccount("link@example.org", "link-pw"));
    ASSERT_TRUE(account::login("link@example.org", "link-pw"));
    ASSERT_TRUE(service.createBucket("vol"));
    platform::setReachabilityProbe([](const std::string&) { return platform::Reachability::reachable; });

    // The program's server, serving on the bus.
    VQFSyncServer::setSharedInstance(bus_.server);
    bus_.server->setRootMountPath(volumesFolder());
    ASSERT_EQ(bus_.startLink(), "");

    Clock::shared().setScale(5.0);
    connection_ = mountServiceBucket("vol", cleanup_);
    ASSERT_TRUE(connection_);
    mount_ = canonicalPath(*connection_->mountPath());
    ASSERT_TRUE(eventually([&] { return platform::isMountPoint(mount_); }));
  }
  void TearDown() override {
    Clock::shared().setScale(1.0);
    platform::setReachabilityProbe(nullptr);
    if (connection_) connection_->stopUploads.store(true);
  }
  void write(const std::string& relative, const std::string& bytes) {
    std::ofstream out(fs::path(mount_) / relative, std::ios::binary | std::ios::app);
    out << bytes;
    out.close();
    ASSERT_TRUE(out) << relative;
  }

  RecordingShell shell_;
  LinkBus bus_;
  MountCleanup cleanup_;
  ConnectionPtr connection_;
  std::string mount_;
};

TEST_F(LinkMountTest, AFileOnTheVolumeWaitsUploadsFailsAndSucceedsUnderTheClientsEyes) {
  auto delegate = std::make_shared<RecordingDelegate>();
  SyncClientProxy proxy(delegate, findersync::serviceName(), bus_.proxyOptions());
  proxy.start();
  // At registration, or right after it once the mount has been announced.
  ASSERT_TRUE(pumpUntil(
      [&] { return !delegate->watchLists.empty() && delegate->watchLists.back() == std::set<std::string>{mount_}; }));

  // Written: it waits for its quiet period.
  const std::string file = mount_ + "/report.txt";
  Clock::shared().setScale(1e-9);
  write("report.txt", "quarterly numbers");
  // (Each write of the file starts its quiet period again; the badge stays
  // "wait" and is pushed once.)
  ASSERT_TRUE(pumpUntil([&] {
    auto seen = delegate->badgesOf(file);
    return !seen.empty() && seen.back() == "wait";
  }));
  EXPECT_EQ(proxy.askForBadge(file, false), "wait");
  EXPECT_EQ(proxy.askForBadge(mount_, true), "") << "a waiting file marks only itself";

  // The menu bits of a file, a folder and the bucket root.
  ASSERT_TRUE(fs::create_directory(fs::path(mount_) / "sub"));
  EXPECT_EQ(proxy.askForMenu(file), findersync::onBucketVolume);
  EXPECT_EQ(proxy.askForMenu(mount_ + "/sub"), findersync::onBucketVolume);
  EXPECT_EQ(proxy.askForMenu(mount_), 0u);
  EXPECT_EQ(proxy.askForMenu(volumesFolder()), 0u);

  // Uploaded: "upload" on the way, no badge once it is on the service.
  Clock::shared().setScale(50.0);
  ASSERT_TRUE(pumpUntil([&] {
    auto seen = delegate->badgesOf(file);
    return seen.size() >= 2 && seen[seen.size() - 2] == "upload" && seen.back().empty();
  })) << "badges so far: " << delegate->badgesOf(file).size();
  // However many writes and re-schedules it took, each change of the badge
  // came once, and the file went from waiting to uploading directly.
  EXPECT_EQ(delegate->badgesOf(file), (std::vector<std::string>{"wait", "upload", ""}));
  EXPECT_EQ(TestService::shared().getObject("vol", "report.txt"), "quarterly numbers");

  // A file whose every upload fails: the error badge on it and on every
  // folder up to the bucket root, once the retries are spent.
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", json::array({{{"method", "PUT"}, {"keyPattern", "^sub/fails"}, {"status", 500}, {"count", -1}}})));
  const std::string failing = mount_ + "/sub/fails.txt";
  Clock::shared().setScale(1e-9);
  write("sub/fails.txt", "never arrives");
  Clock::shared().setScale(2000.0);  // five retries, 10·n + 10 s apart
  // The walk pushes the file, then each folder up to the volumes folder.
  ASSERT_TRUE(pumpUntil([&] {
    auto seen = delegate->badgesOf(volumesFolder());
    return !seen.empty() && seen.back() == "error";
  }, 60s));
  EXPECT_EQ(delegate->badgesOf(failing).back(), "error");
  EXPECT_EQ(delegate->badgesOf(mount_ + "/sub").back(), "error");
  EXPECT_EQ(delegate->badgesOf(mount_).back(), "error");
  EXPECT_EQ(proxy.askForBadge(mount_, true), "error");

  // The service takes it again: a new write goes up and every badge clears.
  ASSERT_TRUE(TestService::shared().setKnob("s3Failures", json::array()));
  Clock::shared().setScale(1e-9);
  write("sub/fails.txt", ", after all");
  Clock::shared().setScale(50.0);
  ASSERT_TRUE(pumpUntil([&] {
    auto seen = delegate->badgesOf(mount_);
    return TestService::shared().getObject("vol", "sub/fails.txt") == "never arrives, after all" && !seen.empty() &&
           seen.back().empty();
  }, 60s));
  EXPECT_EQ(delegate->badgesOf(failing).back(), "");
  EXPECT_EQ(proxy.askForBadge(mount_ + "/sub", true), "");

  // Unmounted: the client is told, and the server keeps nothing of it.
  const std::size_t lists = delegate->watchLists.size();
  connection_->unmount();
  ASSERT_TRUE(pumpUntil([&] { return delegate->watchLists.size() > lists; }));
  EXPECT_TRUE(delegate->watchLists.back().empty());
  ASSERT_TRUE(bus_.server->drain(5s));
  EXPECT_EQ(bus_.server->snapshot().itemCount(), 0u);
}

TEST_F(LinkMountTest, AClientThatStopsAnsweringDoesNotSlowWritesThroughTheMount) {
  auto follower = bus_.runTool({QStringLiteral("follow")});
  ASSERT_TRUE(pumpUntil([&] { return follower->canReadLine(); })) << follower->readAllStandardError().toStdString();
  ASSERT_TRUE(bus_.server->drain(5s));
  ASSERT_EQ(bus_.server->clients().size(), 1u);
  ::kill(static_cast<pid_t>(follower->processId()), SIGSTOP);

  // Every write schedules an upload and pushes a badge towards the stopped
  // client; none of them may wait for it.
  Clock::shared().setScale(1e-9);
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) write("many-" + std::to_string(i) + ".txt", std::string(100, 'x'));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, 20s) << "a push that waited for the client would cost seconds per badge";
  ASSERT_TRUE(bus_.server->drain(5s)) << "the server's queue is not stuck";

  // Another client is served at once meanwhile.
  SyncClientProxy other(std::make_shared<RecordingDelegate>(), findersync::serviceName(), bus_.proxyOptions());
  other.start();
  EXPECT_EQ(other.askForBadge(mount_ + "/many-7.txt", false), "wait");
  endTool(*follower);
}

}  // namespace
}  // namespace korimo::test

// The application's side of the file-manager requests. Against the local
// test service, with a bucket mounted through FUSE, the link on a private
// session bus and the notification service mocked there: a share-link
// request sent by the command-line client puts the link on the clipboard and
// notifies; making a folder private with one object the service refuses
// tells the user how many failed; making a folder public asks first. The
// encryption requests, on plain registered volumes: the owning volume and
// folder handed to the encryption windows' hooks, the internet check, the
// lock, and the log line for a path on no volume.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/AppTestSupport.h"
#include "app/EncryptionRequestHooks.h"
#include "app/FileManagerLink.h"
#include "app/FileManagerRequests.h"
#include "app/Prompts.h"
#include "app/PrivateBus.h"
#include "backend/AccountApi.h"
#include "backend/KorimoConnection.h"
#include "engine/EngineTestSupport.h"
#include "engine/MountTestSupport.h"
#include "filemanager/ConnectionForPath.h"
#include "filemanager/LinkTestSupport.h"
#include "foundation/StderrCapture.h"
#include "platform/network/Reachability.h"
#include "support/FrozenClock.h"
#include "support/TempDir.h"
#include "support/TestService.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using findersync::FinderRequest;

// Drives the requests by three routes: the command-line tool over the bus, the server's request()
// and direct calls to FileManagerRequests. Outcomes are read where a user or the service would see
// them: the clipboard, the notification mock's log, the ACLs and the questions asked. The first
// fixture builds a chain in which each link needs the one before: bus, mock, service, server,
// mount. The encryption fixture mounts nothing; it gives registered connections a path and records
// what the hooks receive. Both replace process-wide hooks and take them back in TearDown.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the probe for the whole process and ignores the host it is asked about, so every check
// gets the same answer until TearDown removes it.
void reachable(bool yes) {
  platform::setReachabilityProbe([yes](const std::string&) {
    return yes ? platform::Reachability::reachable : platform::Reachability::unreachable;
  });
}

class FileManagerRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORIMO_REQUIRE_TEST_SERVICE();
    if (auto why = whyMountsUnavailable()) GTEST_SKIP() << *why;
    if (PrivateBus::pythonWithDbusmock().empty()) GTEST_SKIP() << "python3-dbusmock is not installed";
    bus_ = std::make_unique<PrivateBus>();
    if (bus_->address().empty()) GTEST_SKIP() << "dbus-daemon cannot be started";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    notifications_ = (dir_.path() / "notifications.log").string();
    ASSERT_TRUE(bus_->startMock({"--template", "notification_daemon", "-l", notifications_}));
    testApplication();
    // Qt opens the session bus once and keeps that connection, so the private bus address has to
    // be in the environment before this call.
    QDBusConnection session = QDBusConnection::sessionBus();
    // A started mock process does not yet own its name. A notification sent before it does would
    // be missing from the log.
    ASSERT_TRUE(pumpUntil([&] {
      return session.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")).value();
    })) << "the notification mock did not come up";

    auto& service = TestService::shared();
    ASSERT_TRUE(service.reset());
    ASSERT_TRUE(service.addAccount("share@example.org", "share-pw"));
    ASSERT_TRUE(account::login("share@example.org", "share-pw"));
    ASSERT_TRUE(service.createBucket("vol"));
    // One object on its own, and three under dir/ with one of them nested, so a folder request has
    // to walk down and its count can be told from that of a single file.
    ASSERT_TRUE(service.putObjects("vol", {{"docs/report.pdf", "%PDF"},
                                           {"dir/a.txt", "a"},
                                           {"dir/refused.txt", "r"},
                                           {"dir/inner/b.txt", "b"}}));
    reachable(true);
    // The default script holds no answers; a test that expects a question installs its own
    // presenter.
    setAlertPresenter(presenter_);

    // The program's server and link, as the program starts them.
    link_.startOn(bus_->address());
    VQFSyncServer::setSharedInstance(link_.server);
    // Root folder and handler are set before the link starts, so the first request to arrive
    // already finds them.
    link_.server->setRootMountPath(volumesFolder());
    link_.server->setRequestHandler(&FileManagerRequests::handle);
    // startLink() returns the error text; empty means that the server is up.
    ASSERT_EQ(link_.startLink(), "");

    connection_ = mountServiceBucket("vol", cleanup_);
    ASSERT_TRUE(connection_);
    mount_ = *connection_->mountPath();
    // Requests are taken once the server knows the volume.
    ASSERT_TRUE(pumpUntil([&] { return link_.server->isAcceptableRequestPath(mount_); }));
  }
  void TearDown() override {
    setAlertPresenter(nullptr);
    platform::setReachabilityProbe(nullptr);
  }

  std::string notificationsSeen() { return readFile(notifications_); }
  // Maps "bucket/key" to the ACL's name. A failed control call gives an empty object, so a polling
  // caller reads "" and tries again instead of throwing.
  json acls() { return TestService::shared().control("GET", "/acls").value_or(json::object()); }
  // Counts the PUT requests whose query mentions acl, whatever the service answered, so refused
  // changes count too.
  std::size_t aclChanges() {
    std::size_t n = 0;
    for (const json& r : TestService::shared().recordedRequests()) {
      n += r.value("method", "") == "PUT" && r.value("query", "").find("acl") != std::string::npos;
    }
    return n;
  }

  // The order of the members is the order of teardown, from the last to the first: cleanup_ goes
  // while the link and the bus still exist, and the folder with the mock's log goes after the bus.
  TempDir dir_{"korimo-requests"};
  std::unique_ptr<PrivateBus> bus_;
  std::string notifications_;
  std::shared_ptr<ScriptedPresenter> presenter_ = std::make_shared<ScriptedPresenter>(std::vector<RDLAnswer>{});
  RecordingShell shell_;
  LinkBus link_;
  MountCleanup cleanup_;
  ConnectionPtr connection_;
  std::string mount_;
};

TEST_F(FileManagerRequestsTest, AShareLinkRequestPutsTheLinkOnTheClipboardAndNotifies) {
  // A known text makes the change visible, whatever the clipboard held before.
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  auto tool = link_.runTool({QStringLiteral("request"), QStringLiteral("s3link"),
                             QString::fromStdString(mount_ + "/docs/report.pdf")});
  ASSERT_TRUE(tool->waitForFinished(20000));
  ASSERT_EQ(tool->exitCode(), 0) << tool->readAllStandardError().toStdString();

  // The tool's exit code only covers handing over the request. The link appears later, from this
  // process's event loop, so it is waited for separately.
  ASSERT_TRUE(pumpUntil([] { return QGuiApplication::clipboard()->text() != QStringLiteral("before"); }));
  const std::string link = QGuiApplication::clipboard()->text().toStdString();
  // rfind with position 0 can only match at the start, which makes this a prefix test.
  EXPECT_EQ(link.rfind("https://", 0), 0u) << link;
  EXPECT_NE(link.find("/vol/docs/report.pdf"), std::string::npos) << link;
  EXPECT_EQ(acls().value("vol/docs/report.pdf", ""), "public-read");

  ASSERT_TRUE(pumpUntil([&] { return notificationsSeen().find("Notify") != std::string::npos; }));
  const std::string seen = notificationsSeen();
  EXPECT_NE(seen.find("Link to “report.pdf” copied"), std::string::npos) << seen;
  EXPECT_NE(seen.find("download “report.pdf”"), std::string::npos) << "the name alone: " << seen;
  EXPECT_EQ(seen.find(link), std::string::npos) << "the link is not part of the texts";
}

TEST_F(FileManagerRequestsTest, MakingAFolderPrivateTellsHowManyObjectsTheServiceRefused) {
  // The pattern matches one of the three objects under dir/, and a count of -1 keeps the refusal
  // in force, so the notification has to report exactly 1.
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", json::array({{{"method", "PUT"}, {"keyPattern", "^dir/refused"}, {"status", 403}, {"count", -1}}})));
  ASSERT_TRUE(link_.server->request(FinderRequest::s3makePrivate, mount_ + "/dir"));

  ASSERT_TRUE(pumpUntil([&] { return notificationsSeen().find("is not completely private") != std::string::npos; }))
      << notificationsSeen();
  const std::string seen = notificationsSeen();
  EXPECT_NE(seen.find("“dir” is not completely private"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Objects that could not be changed: 1."), std::string::npos) << seen;
  const json now = acls();
  EXPECT_EQ(now.value("vol/dir/a.txt", ""), "private");
  EXPECT_EQ(now.value("vol/dir/inner/b.txt", ""), "private") << "the walk goes on after a failure";
  EXPECT_TRUE(presenter_->asked().empty()) << "making private asks nothing";
}

TEST_F(FileManagerRequestsTest, MakingAFolderPublicAsksFirst) {
  // Answers are used in order: No for the first request, Yes for the second.
  presenter_ = std::make_shared<ScriptedPresenter>(std::vector<RDLAnswer>{RDLAnswer::no, RDLAnswer::yes});
  setAlertPresenter(presenter_);
  // Empties the service's record of requests, so that aclChanges() counts from here.
  TestService::shared().control("DELETE", "/requests");

  FileManagerRequests::s3makePublic(mount_ + "/dir");  // answered No
  // The first question must have been asked before the second request is sent, so that each
  // request gets its intended answer.
  ASSERT_TRUE(pumpUntil([&] { return presenter_->asked().size() == 1; }));
  EXPECT_EQ(presenter_->asked()[0].message, "Make everything in “dir” public?");
  FileManagerRequests::s3makePublic(mount_ + "/dir");  // answered Yes
  ASSERT_TRUE(pumpUntil([&] {
    const json now = acls();
    return now.value("vol/dir/a.txt", "") == "public-read" && now.value("vol/dir/refused.txt", "") == "public-read" &&
           now.value("vol/dir/inner/b.txt", "") == "public-read";
  }));
  // One change for each of the three objects under dir/. Had the declined request run as well,
  // there would be more than 3.
  EXPECT_EQ(aclChanges(), 3u) << "the declined request changed nothing";

  // A single file is made public without a question.
  FileManagerRequests::s3makePublic(mount_ + "/docs/report.pdf");
  ASSERT_TRUE(pumpUntil([&] { return acls().value("vol/docs/report.pdf", "") == "public-read"; }));
  // Still the two questions about the folder; the single file added none.
  EXPECT_EQ(presenter_->asked().size(), 2u);
  EXPECT_EQ(notificationsSeen().find("not completely"), std::string::npos);
}

// The program's start-up step: the shared server on the session bus, with the
// volumes folder as its root, until the application quits.
TEST(FileManagerLinkStart, TheProgramServesTheLinkOnTheSessionBus) {
  // Uses a bus of its own and no fixture, because the start-up function itself has to set up the
  // server.
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon cannot be started";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  testApplication();
  startFileManagerLink();
  EXPECT_EQ(VQFSyncServer::sharedInstance().rootMountPath(), canonicalPath(volumesFolder()) + "/");

  // Only runs the tool here: startLink() is not called on it, so the answer below comes from the
  // server that startFileManagerLink() put on the bus.
  LinkBus tools;
  tools.startOn(bus.address());
  auto ask = tools.runTool({QStringLiteral("localize"), QStringLiteral("appName")});
  ASSERT_TRUE(ask->waitForFinished(20000));
  EXPECT_EQ(ask->exitCode(), 0) << ask->readAllStandardError().toStdString();
  EXPECT_EQ(ask->readAllStandardOutput().trimmed().toStdString(), "Korimo");

  // Quitting gives the name up.
  ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
  // The signal was delivered directly, so its handlers have finished by now and the tool can be
  // run without a wait.
  auto again = tools.runTool({QStringLiteral("localize"), QStringLiteral("appName")});
  ASSERT_TRUE(again->waitForFinished(20000));
  EXPECT_EQ(again->exitCode(), 2) << "no server any more";
}

// ---- the encryption requests ----------------------------------------------------

struct OpenedWindow {
  EncryptionWindowKind kind;
  ConnectionPtr connection;
  std::string folder;
  // Compares kind, connection and folder together, so a right folder on the wrong volume still
  // fails.
  bool operator==(const OpenedWindow&) const = default;
};

// Volumes "Disk" and "Disk 2" of one folder; the encryption hooks record.
class EncryptionRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testApplication();
    reachable(true);
    Prompts::setOkAlert([this](const std::string& message, const std::string&) { alerts_.push_back(message); });
    disk_ = subConnectionClass().connectionForOptions(bucket("disk"), false);
    disk2_ = subConnectionClass().connectionForOptions(bucket("disk2"), false);
    // One mount path is a textual prefix of the other on purpose: "/srv/volumes/Disk 2/a/b" also
    // begins with "/srv/volumes/Disk", so matching on bare text could pick the wrong volume.
    disk_->setMountPath(folder_ + "/Disk");
    disk2_->setMountPath(folder_ + "/Disk 2");
    EncryptionRequestHooks hooks;
    // The hooks capture the fixture, so TearDown clears them before it is destroyed.
    hooks.openWindow = [this](EncryptionWindowKind kind, const ConnectionPtr& c, const std::string& folder) {
      opened_.push_back({kind, c, folder});
    };
    hooks.lockFolder = [this](const ConnectionPtr& c, const std::string& folder) { locked_.emplace_back(c, folder); };
    setEncryptionRequestHooks(hooks);
  }
  void TearDown() override {
    setEncryptionRequestHooks({});
    Prompts::setOkAlert(nullptr);
    platform::setReachabilityProbe(nullptr);
    // The connections sit in process-wide lists; left there, they would still be found by path in
    // the next test.
    for (auto& c : {disk_, disk2_}) {
      removeFromMountedList(c.get());
      c->close();
    }
  }
  // SetUp and item() both build their options here, so a menu item for "disk" carries the same
  // {"remotePath": "/disk"} under which the volume was registered.
  static json bucket(const std::string& name) { return {{"remotePath", "/" + name}}; }
  static json item(const std::string& name) {
    return {{"MountFSClassName", "SubConnection"}, {"MountFSOptions", bucket(name)}};
  }

  const std::string folder_ = "/srv/volumes";
  std::vector<std::string> alerts_;
  RecordingShell shell_;
  ConnectionPtr disk_, disk2_;
  std::vector<OpenedWindow> opened_;
  std::vector<std::pair<ConnectionPtr, std::string>> locked_;
};

TEST_F(EncryptionRequestsTest, EachRequestReachesTheOwningVolumeAndFolder) {
  FileManagerRequests::encrypt(folder_ + "/Disk");
  // The mount path is cut off and the rest is the folder: "/srv/volumes/Disk 2/a/b" gives "/a/b"
  // on disk2_, while a mount path alone gives "/".
  FileManagerRequests::decrypt(folder_ + "/Disk 2/a/b");
  FileManagerRequests::unlock(folder_ + "/Disk/x");
  FileManagerRequests::lock(folder_ + "/Disk 2");
  // Menu actions name the volume by its options instead of a path, so the folder handed on is the
  // volume's root.
  FileManagerRequests::encryptMenuAction(item("disk2"));
  FileManagerRequests::lockMenuAction(item("disk"));
  FileManagerRequests::decryptMenuAction(item("unmounted"));  // nothing
  // Seven calls leave four windows, two locks and one without effect. Nothing is pumped in
  // between, so the hooks must have run before each call returned.
  EXPECT_EQ(opened_, (std::vector<OpenedWindow>{{EncryptionWindowKind::encrypt, disk_, "/"},
                                                {EncryptionWindowKind::decrypt, disk2_, "/a/b"},
                                                {EncryptionWindowKind::unlock, disk_, "/x"},
                                                {EncryptionWindowKind::encrypt, disk2_, "/"}}));
  EXPECT_EQ(locked_, (std::vector<std::pair<ConnectionPtr, std::string>>{{disk2_, "/"}, {disk_, "/"}}));
  EXPECT_TRUE(alerts_.empty());
}

TEST_F(EncryptionRequestsTest, OffTheVolumesOrOfflineNothingOpens) {
  // Has to exist before the requests, as it collects what they write to stderr until finish().
  StderrCapture log;
  FileManagerRequests::lock("/elsewhere/x");
  FileManagerRequests::encrypt(folder_);  // the folder that holds the mount points
  FileManagerRequests::s3link(folder_ + "/Disk/f");  // not a volume of the service
  const std::string lines = log.finish();
  EXPECT_NE(lines.find("not found connection for path /elsewhere/x"), std::string::npos) << lines;
  // The newline pins the end of the path. Without it, the line for "/srv/volumes/Disk/f" would
  // match as well and hide a missing one.
  EXPECT_NE(lines.find("not found connection for path " + folder_ + "\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("not found connection for path " + folder_ + "/Disk/f"), std::string::npos) << lines;

  // The path below lies on a registered volume, so only the lost connection can stop the request.
  reachable(false);
  FileManagerRequests::decrypt(folder_ + "/Disk/a");
  // Exactly one also shows that the three unmatched paths above were logged without an alert.
  ASSERT_EQ(alerts_.size(), 1u) << "the internet alert";
  EXPECT_TRUE(opened_.empty());
  EXPECT_TRUE(locked_.empty());
}

}  // namespace
}  // namespace korimo::test

// An outage of the service, as the user meets it: the S3 client fails to
// reach the server (an account host out of reach is no outage of it), the status menu's line and
// the failed tray state come up, and one notification says it, however many
// requests fail; when the server answers again the line goes and one more
// notification says so. A second outage is said again.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "app/AppTestSupport.h"
#include "app/PrivateBus.h"
#include "app/ServiceOutageNotice.h"
#include "app/StatusMenuModel.h"
#include "backend/BackendState.h"
#include "foundation/Localizer.h"
#include "foundation/StderrCapture.h"
#include "platform/http/ServiceLink.h"
#include "platform/s3/S3Client.h"
#include "support/ClosedPort.h"
#include "support/FileContents.h"
#include "support/TempDir.h"
#include "support/TestService.h"

namespace korimo::test {
namespace {

// One listing through a real S3 client at `endpoint`, with no retries.
void listAt(const std::string& endpoint) {
  auto client = platform::S3Client::make({endpoint, "us-east-1", {"AKTEST", "secret", ""}});
  ASSERT_TRUE(client.ok());
  (*client)->setMaxAttempts(1);
  (*client)->setConnectTimeout(std::chrono::seconds(5));
  (void)(*client)->listBuckets();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ServiceOutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PrivateBus::pythonWithDbusmock().empty()) GTEST_SKIP() << "python3-dbusmock is not installed";
    bus_ = std::make_unique<PrivateBus>();
    if (bus_->address().empty()) GTEST_SKIP() << "dbus-daemon cannot be started";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    log_ = (dir_.path() / "mock.log").string();
    ASSERT_TRUE(bus_->startMock({"--template", "notification_daemon", "-l", log_}));
    testApplication();
    ASSERT_TRUE(QTest::qWaitFor(
        [] {
          return QDBusConnection::sessionBus()
              .interface()
              ->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications"))
              .value();
        },
        10000));
    platform::resetServiceLinkForTesting();
  }
  void TearDown() override { platform::resetServiceLinkForTesting(); }

  // Waits until the mock has logged `n` notifications with `title`, then a
  // little longer to see that no more come.
  void expectNotified(const std::string& title, std::size_t n) {
    EXPECT_TRUE(pumpUntil([&] { return count(fileContents(log_), title) >= n; }, std::chrono::seconds(10)))
        << fileContents(log_);
    QTest::qWait(600);
    EXPECT_EQ(count(fileContents(log_), title), n) << fileContents(log_);
  }

  TempDir dir_{"korimo-outage"};
  std::unique_ptr<PrivateBus> bus_;
  std::string log_;
};

TEST_F(ServiceOutageTest, OneNoticePerOutageAndOneWhenTheServiceIsBack) {
  StatusMenuHandler handler;
  StatusMenuModel model(handler, false);
  std::vector<TrayState> icons;
  model.onIconChange = [&](TrayState state) { icons.push_back(state); };
  ServiceOutageNotice notice([&](bool outage, const std::string& server) { model.setServiceOutage(outage, server); });
  const std::string server = serviceDomain();
  const std::string down = Localizer::localizedStringForKey("service-unreachable-title");
  const std::string back = Localizer::localizedStringForKey("service-reachable-title");
  QAction* line = model.action("sysMenuServiceUnreachable");
  ASSERT_NE(line, nullptr);
  EXPECT_FALSE(line->isVisible());

  // Many requests fail at once, from several threads, on the real client.
  const std::string nowhere = "https://127.0.0.1:" + std::to_string(closedLoopbackPort());
  StderrCapture log;
  std::vector<std::thread> requests;
  for (int i = 0; i < 4; ++i) requests.emplace_back([&] { listAt(nowhere); });
  for (auto& t : requests) t.join();
  EXPECT_FALSE(platform::serviceReachable());
  ASSERT_TRUE(pumpUntil([&] { return notice.outage(); }));
  expectNotified(down, 1);
  EXPECT_TRUE(line->isVisible());
  EXPECT_NE(line->text().toStdString().find(server), std::string::npos) << line->text().toStdString();
  EXPECT_EQ(model.trayState(), TrayState::failed);
  EXPECT_NE(fileContents(log_).find(server), std::string::npos) << "the notification names the server";

  // The server answers again (any reply, an error status included).
  if (TestService::shared().available()) {
    listAt(TestService::shared().s3Endpoint());
  } else {
    // Without the test service the answer is reported as the client would.
    platform::noteServiceAnswered();
  }
  ASSERT_TRUE(pumpUntil([&] { return !notice.outage(); }));
  expectNotified(back, 1);
  EXPECT_FALSE(line->isVisible());
  EXPECT_EQ(model.trayState(), TrayState::idle);

  // A second outage is told again, once.
  for (int i = 0; i < 3; ++i) platform::noteServiceUnreachable("Connection refused");
  ASSERT_TRUE(pumpUntil([&] { return notice.outage(); }));
  expectNotified(down, 2);
  const std::string logged = log.finish();
  EXPECT_EQ(count(logged, "cannot be reached"), 2u) << logged;
  EXPECT_EQ(count(logged, "answers again"), 1u) << logged;
}

}  // namespace
}  // namespace korimo::test

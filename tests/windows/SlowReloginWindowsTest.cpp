// The account windows while a re-login waits for a slow service (the local
// test service, the real secret store): the login window and the add-bucket
// menu are built at once, not after the service answered.
#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
#include <QMenu>

#include <future>

#include "app/AppTestSupport.h"
#include "backend/AccountApi.h"
#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "platform/keychain/SecretStore.h"
#include "support/FrozenClock.h"
#include "support/TestService.h"
#include "windows/ConnectionsWindow.h"
#include "windows/LoginWindow.h"

namespace korimo {
namespace {

using test::TestService;
using namespace std::chrono_literals;

TEST(SlowReloginWindowsTest, LoginWindowAndBucketMenuDoNotWaitForIt) {
  test::testApplication();
  KORIMO_REQUIRE_TEST_SERVICE();
  auto probe = platform::SecretStore::keys(credentialsKeychainService);
  if (!probe.ok()) GTEST_SKIP() << "no usable secret store: " << probe.error().localizedDescription();
  auto& service = TestService::shared();
  ASSERT_TRUE(service.reset());
  ASSERT_TRUE(service.addAccount("slow@example.org", "slow-pw"));
  ASSERT_TRUE(account::login("slow@example.org", "slow-pw"));
  const std::string bucket = "korimo--cloud-0123abcd-4567-89ab-cdef-0123456789ab";
  // The keys are due for renewal, and the service takes its time to answer
  // the login.
  synchronizedOn(availableBucketsLock(), [&] {
    sharedCredentials().Expires = Clock::shared().now();
    availableBuckets() = {bucket};
  });
  ASSERT_TRUE(service.setKnob("slowMs", {{"iam", 3000}}));
  ASSERT_TRUE(service.control("DELETE", "/requests"));
  auto relogin = std::async(std::launch::async, [] { korimoConnectionClass().reloginIfExpired(); });
  ASSERT_TRUE(test::eventually([&] { return !service.recordedRequests().empty(); })) << "the re-login is sent";

  {
    LoginWindow window;
    EXPECT_EQ(window.findChild<QLineEdit*>(QStringLiteral("login"))->text().toStdString(), "slow@example.org");
  }
  ConnectionsWindow connections;
  connections.addRemoveAction(0);
  QList<QAction*> items = connections.addBucketMenu()->actions();
  ASSERT_EQ(items.size(), 1);
  EXPECT_EQ(items[0]->text().toStdString(), korimoConnectionClass().bucketDisplayName(bucket));
  connections.addBucketMenu()->hide();
  EXPECT_NE(relogin.wait_for(0s), std::future_status::ready) << "both were built while the re-login ran";

  relogin.get();
  EXPECT_FALSE(synchronizedOn(availableBucketsLock(), [] { return sharedCredentials().isExpired(); }))
      << "renewed once the service answered";
  EXPECT_TRUE(test::pumpUntil([] { return ConnectionsWindow::refreshesRunning() == 0; }, 30s));
}

}  // namespace
}  // namespace korimo

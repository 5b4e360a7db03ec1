// A new user's way through the windows alone, against the local test
// service: log in (the account's buckets become connections), delete one
// connection and add it again from the add menu, mount it from its settings
// pane and read a file through the volume.
#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <fstream>
#include <sstream>

#include "app/AppTestSupport.h"
#include "engine/ConnectionSettings.h"
#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "engine/ConnectionClass.h"
#include "engine/MountTestSupport.h"
#include "filemanager/VQFSyncServer.h"
#include "support/FileContents.h"
#include "support/RecordingSyncServer.h"
#include "foundation/Constants.h"
#include "platform/keychain/SecretStore.h"
#include "support/TestService.h"
#include "windows/AccountFlow.h"
#include "windows/ConnectionsWindow.h"
#include "windows/LoginWindow.h"

namespace korimo {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(FirstStartTest, LoginAddABucketAndMountItThroughTheWindows) {
  test::testApplication();
  KORIMO_REQUIRE_TEST_SERVICE();
  if (auto why = test::whyMountsUnavailable()) GTEST_SKIP() << *why;
  auto probe = platform::SecretStore::keys(credentialsKeychainService);
  if (!probe.ok()) GTEST_SKIP() << "no usable secret store: " << probe.error().localizedDescription();
  auto& service = test::TestService::shared();
  ASSERT_TRUE(service.reset());
  ASSERT_TRUE(service.addAccount("first@example.org", "first pw"));
  VQFSyncServer::setSharedInstance(std::make_shared<RecordingSyncServer>());
  auto presenter = std::make_shared<test::ScriptedPresenter>(std::vector<RDLAnswer>{RDLAnswer::yes});
  setAlertPresenter(presenter);
  setAccountInternetCheckForTesting([] { return true; });
  KorimoShellHooks hooks;
  hooks.connectionLabel = [](const ConnectionOptions& options, const std::string& className) {
    return ConnectionSettings::connectionLabel(options, className);
  };
  setKorimoShellHooks(hooks);
  test::MountCleanup cleanup;

  {
    LoginWindow login;
    login.show();
    // The window offers a stored login, and the secret store is shared
    // with the tests running beside this one: the fields are typed anew.
    login.findChild<QLineEdit*>("login")->clear();
    login.findChild<QLineEdit*>("pass")->clear();
    QTest::keyClicks(login.findChild<QLineEdit*>("login"), "first@example.org");
    QTest::keyClicks(login.findChild<QLineEdit*>("pass"), "first pw");
    login.findChild<QPushButton*>("loginBtn")->click();
    ASSERT_TRUE(test::pumpUntil([&] { return !login.isVisible(); }, 60s));
    ASSERT_EQ(login.result(), QDialog::Accepted);
  }

  // The login made the account's buckets; the plain one gets a file.
  std::string bucket;
  for (const auto& name : synchronizedOn(availableBucketsLock(), [] { return availableBuckets(); })) {
    if (IsBucketSpecial(name) == std::optional<std::string>("")) bucket = name;
  }
  ASSERT_FALSE(bucket.empty());
  ASSERT_TRUE(service.putObject(bucket, "notes.txt", "the first file"));
  const json options = {{remotePathKey, "/" + bucket}};
  const AvailableRootItem item(json{{mountClassNameKey, korimoClassName}, {mountOptionsKey, options}});

  ConnectionsWindow window;
  window.show();
  ASSERT_EQ(window.customPlugins().size(), 2u) << "both buckets are connections";
  window.selectRow(window.rowOfItem(item));
  window.addRemoveAction(1);
  ASSERT_EQ(window.rowOfItem(item), -1) << "deleted";

  window.addRemoveAction(0);
  // The bucket is in the menu at once, free again.
  QAction* free = nullptr;
  ASSERT_TRUE(test::pumpUntil([&] {
    for (QAction* action : window.addBucketMenu()->actions()) {
      if (action->property("bucketName").toString().toStdString() == bucket && action->isEnabled()) free = action;
    }
    return free != nullptr;
  }));
  window.addBucketMenu()->hide();
  free->trigger();
  ASSERT_TRUE(window.selectedItem());
  ASSERT_TRUE(window.selectedItem()->isEqual(item));

  auto* mount = window.connectionBox()->findChild<QPushButton*>(QStringLiteral("mount"));
  ASSERT_NE(mount, nullptr);
  mount->click();
  // The completion rebuilt the pane; the new one holds its button and the
  // connection cannot be deleted until the mount has ended.
  ASSERT_NE(window.currentItemViewController(), nullptr);
  EXPECT_FALSE(window.currentItemViewController()->mount->isEnabled());
  EXPECT_FALSE(window.isSegmentEnabled(1));
  ASSERT_TRUE(test::pumpUntil([&] { return korimoConnectionClass().isMounted(options); }, 60s));
  for (const auto& c : korimoConnectionClass().mountedConnections()) cleanup.add(c);
  auto path = mountPathOfConnection(json{{mountClassNameKey, korimoClassName}, {mountOptionsKey, options}});
  ASSERT_TRUE(path);
  std::string content;
  ASSERT_TRUE(test::pumpUntil([&] {
    content = test::fileContents(*path + "/notes.txt");
    return !content.empty();
  }, 30s));
  EXPECT_EQ(content, "the first file");
  EXPECT_EQ(presenter->asked().size(), 1u) << "only the question before the deletion";
  // The row is drawn as mounted once the list follows.
  ASSERT_TRUE(test::pumpUntil([&] { return window.selectedItem() && !window.selectedItem()->disabled(); }));
  ASSERT_TRUE(test::pumpUntil([&] {
    auto* pane = window.currentItemViewController();
    return pane && pane->mount->isEnabled() && window.isSegmentEnabled(1);
  }, 30s)) << "free again once the mount has ended";

  EXPECT_TRUE(test::pumpUntil([] { return ConnectionsWindow::refreshesRunning() == 0; }, 60s));
  setAccountInternetCheckForTesting({});
  setAlertPresenter(nullptr);
  setKorimoShellHooks({});
}

}  // namespace
}  // namespace korimo

// A test that mounts the test remote for real, once through the FUSE layer
// and once through the HVD library, and leaves no mount behind.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/ConnectionRegistry.h"
#include "engine/EngineGlobals.h"
#include "engine/EngineTestSupport.h"
#include "engine/MountTestSupport.h"
#include "engine/baseConnection.h"
#include "filemanager/VQFSyncServer.h"
#include "support/RecordingSyncServer.h"
#include "foundation/UserDefaults.h"
#include "platform/mounts/MountTable.h"
#include "support/FrozenClock.h"
#include "support/MountRoute.h"
#include "support/TestRemoteConnection.h"

namespace korimo::test {

class RouteMountTest : public ::testing::TestWithParam<Route> {
 protected:
  // `clockScale`: how fast engine time runs during the test.
  explicit RouteMountTest(double clockScale = 5.0) : clockScale_(clockScale) {}

  void SetUp() override {
    if (auto why = whyMountsUnavailable()) GTEST_SKIP() << *why;
    Clock::shared().setScale(clockScale_);
    server_ = std::make_shared<RecordingSyncServer>();
    VQFSyncServer::setSharedInstance(server_);
    standardUserDefaults().setBool(GetParam() == Route::hvd, forceHVDMountKey);
    baseConnectionClass().classSetup();
    setOsxfuseUsable(GetParam() == Route::fuse);
    connection_ = std::dynamic_pointer_cast<TestRemoteConnection>(
        testRemoteConnectionClass().connectionForOptions(options(), false));
    ASSERT_TRUE(connection_);
    cleanup_.add(connection_);
  }
  void TearDown() override {
    Clock::shared().setScale(1.0);
    reopenMounting();  // a test that closed it
  }

  static ConnectionOptions options() { return {{"remotePath", "/bucket"}}; }

  // Mounts through the class and waits until the kernel has the volume.
  std::string mountAndWait(bool viaUI = true) {
    EXPECT_TRUE(testRemoteConnectionClass().mount(options(), viaUI));
    auto path = connection_->mountPath();
    EXPECT_TRUE(path);
    if (!path) return {};
    EXPECT_TRUE(eventually([&] { return platform::isMountPoint(*path); })) << *path;
    return *path;
  }

  RecordingShell shell_;
  MountCleanup cleanup_;  // declared after the shell: runs first
  std::shared_ptr<RecordingSyncServer> server_;
  std::shared_ptr<TestRemoteConnection> connection_;

 private:
  const double clockScale_;
};

}  // namespace korimo::test

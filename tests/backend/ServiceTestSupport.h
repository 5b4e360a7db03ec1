// Support for tests of the service connection against the local test
// service: fixed keys the S3 side accepts, the options of a connection, and
// a fixture that mounts a bucket through a real login on either route.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "backend/AccountApi.h"
#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "engine/EngineGlobals.h"
#include "engine/EngineTestSupport.h"
#include "engine/MountTestSupport.h"
#include "filemanager/VQFSyncServer.h"
#include "foundation/UserDefaults.h"
#include "support/FrozenClock.h"
#include "support/RecordingSyncServer.h"
#include "support/TestService.h"

namespace korimo::test {

inline ConnectionOptions remote(const std::string& path) { return {{"remotePath", path}}; }

// Keys the S3 side accepts, valid for an hour.
inline void logInWithFixedKeys() {
  synchronizedOn(availableBucketsLock(), [] {
    auto& c = sharedCredentials();
    c.AccessKeyId = "S3RVER";
    c.SecretAccessKey = "S3RVER";
    c.Expires = Clock::shared().now() + std::chrono::hours(1);
  });
}

enum class Route { fuse, hvd };

inline std::string routeName(const ::testing::TestParamInfo<Route>& param) {
  return param.param == Route::fuse ? "Fuse" : "Hvd";
}

// A real login and the bucket "vol" (with hello.txt) on the test service; the
// process clock runs 5 times faster. mountVolume() mounts the bucket on the
// route of the parameter; every mount goes at the end of the test.
class ServiceMountTest : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    KORIMO_REQUIRE_TEST_SERVICE();
    if (auto why = whyMountsUnavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(TestService::shared().reset());
    // A real login, so that the service can later refuse its keys.
    ASSERT_TRUE(TestService::shared().addAccount("mount@example.org", "mount-pw"));
    ASSERT_TRUE(account::login("mount@example.org", "mount-pw"));
    ASSERT_TRUE(TestService::shared().createBucket("vol"));
    ASSERT_TRUE(TestService::shared().putObject("vol", "hello.txt", "hello from the service"));
    Clock::shared().setScale(5.0);
    server_ = std::make_shared<RecordingSyncServer>();
    VQFSyncServer::setSharedInstance(server_);
    standardUserDefaults().setBool(GetParam() == Route::hvd, forceHVDMountKey);
    baseConnectionClass().classSetup();
    setOsxfuseUsable(GetParam() == Route::fuse);
  }
  void TearDown() override { Clock::shared().setScale(1.0); }

  // Mounts the bucket "vol" and answers its connection; null (with a failed
  // assertion) when it did not come up.
  ConnectionPtr mountVolume() {
    const auto options = remote("/vol");
    auto status = korimoConnectionClass().mountChecked(options);
    auto connection = korimoConnectionClass().connectionForOptions(options, false);
    if (connection) cleanup_.add(connection);
    EXPECT_TRUE(status) << (status ? "" : status.error().localizedDescription());
    if (!status || !connection) return nullptr;
    auto mountPath = connection->mountPath();
    EXPECT_TRUE(mountPath && eventually([&] { return platform::isMountPoint(*mountPath); }));
    if (!mountPath || !platform::isMountPoint(*mountPath)) return nullptr;
    return connection;
  }

  RecordingShell shell_;
  MountCleanup cleanup_;
  std::shared_ptr<RecordingSyncServer> server_;
};

}  // namespace korimo::test

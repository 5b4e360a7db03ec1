// A test that mounts a bucket of the local test service through the service
// connection (logged in with a real account, so that the service can refuse
// its keys later), once through the FUSE layer and once through the HVD
// library, and leaves no mount behind. The engine clock runs `clockScale` times
// faster, so the quiet time before an upload passes in a fraction of a
// second; a test that must act inside it freezes the clock (FrozenClock),
// and meanwhile runs nothing that waits on that clock (a download, a move on
// the service).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/AccountApi.h"
#include "backend/KorimoConnection.h"
#include "engine/EngineGlobals.h"
#include "engine/EngineTestSupport.h"
#include "engine/MountTestSupport.h"
#include "engine/RouteMountTest.h"
#include "filemanager/VQFSyncServer.h"
#include "foundation/UserDefaults.h"
#include "platform/mounts/MountTable.h"
#include "platform/s3/S3Client.h"
#include "support/FrozenClock.h"
#include "support/RecordingSyncServer.h"
#include "support/TestService.h"

namespace korimo::test {

class ServiceMountTest : public ::testing::TestWithParam<Route> {
 protected:
  static constexpr const char* bucket = "vol";

  explicit ServiceMountTest(double clockScale = 5.0) : clockScale_(clockScale) {}

  void SetUp() override {
    KORIMO_REQUIRE_TEST_SERVICE();
    if (auto why = whyMountsUnavailable()) GTEST_SKIP() << *why;
    auto& service = TestService::shared();
    ASSERT_TRUE(service.reset());
    ASSERT_TRUE(service.addAccount("mount@example.org", "mount-pw"));
    ASSERT_TRUE(account::login("mount@example.org", "mount-pw"));
    ASSERT_TRUE(service.createBucket(bucket));
    Clock::shared().setScale(clockScale_);
    server_ = std::make_shared<RecordingSyncServer>();
    VQFSyncServer::setSharedInstance(server_);
    standardUserDefaults().setBool(GetParam() == Route::hvd, forceHVDMountKey);
    baseConnectionClass().classSetup();
    setOsxfuseUsable(GetParam() == Route::fuse);
  }
  void TearDown() override { Clock::shared().setScale(1.0); }

  // A folder rename whose answer the test takes from the move's first
  // attempt (an error it finds): the engine clock runs at its real pace
  // meanwhile, so that the attempt has the whole second a folder's rename
  // waits for it. Answers rename's result with errno kept.
  int renameInRealTime(const std::string& from, const std::string& to) {
    Clock::shared().setScale(1.0);
    const int renamed = ::rename(from.c_str(), to.c_str());
    const int error = errno;
    Clock::shared().setScale(clockScale_);
    errno = error;
    return renamed;
  }

  static ConnectionOptions options() { return {{"remotePath", std::string("/") + bucket}}; }

  // Mounts the bucket and waits until the kernel has the volume; answers
  // the mount point (empty on failure, with the test failed).
  std::string mountAndWait() {
    auto status = korimoConnectionClass().mountChecked(options());
    connection_ = std::dynamic_pointer_cast<KorimoConnection>(
        korimoConnectionClass().connectionForOptions(options(), false));
    EXPECT_TRUE(connection_);
    if (!connection_) return {};
    cleanup_.add(connection_);
    EXPECT_TRUE(status) << status.error();
    auto path = connection_->mountPath();
    EXPECT_TRUE(path);
    if (!status || !path) return {};
    EXPECT_TRUE(eventually([&] { return platform::isMountPoint(*path); })) << *path;
    return *path;
  }

  // ---- the bucket as the service has it (volume paths "/a/b") -------------
  static std::string keyOf(const std::string& path) { return path.substr(1); }
  static void putObject(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(TestService::shared().putObject(bucket, keyOf(path), bytes)) << path;
  }
  static void putFolder(const std::string& path) { putObject(path + "/", ""); }
  static std::optional<std::string> object(const std::string& path) {
    return TestService::shared().getObject(bucket, keyOf(path));
  }
  static bool hasObject(const std::string& path) {
    auto keys = TestService::shared().listKeys(bucket, keyOf(path));
    return std::find(keys.begin(), keys.end(), keyOf(path)) != keys.end();
  }

  // Whether no upload of the volume is due or running.
  bool uploadsQuiet() const {
    return connection_->uploadQueue->operationCount() == 0 && connection_->waitingUploads.count() == 0;
  }

  RecordingShell shell_;
  MountCleanup cleanup_;  // declared after the shell: runs first
  std::shared_ptr<RecordingSyncServer> server_;
  // Every S3 client the connection makes from now on sends files from
  // 1 MiB up in parts of 1 MiB, with `tune` applied to it; answers once the
  // bucket's adapter uses one (an adapter a request was still making with
  // the old maker is dropped again).
  bool sendFilesInSmallParts(std::function<void(platform::S3Client&)> tune = {}) {
    auto made = std::make_shared<std::vector<std::shared_ptr<platform::S3Api>>>();
    auto madeLock = std::make_shared<std::mutex>();
    connection_->setS3ClientFactory(
        [made, madeLock, tune](const platform::S3ClientConfig& config) -> Result<std::shared_ptr<platform::S3Api>> {
          auto client = platform::S3Client::make(config);
          if (!client) return client.error();
          client.value()->setMultipartThreshold(1ull << 20, 1ull << 20);
          if (tune) tune(*client.value());
          std::lock_guard<std::mutex> hold(*madeLock);
          made->push_back(client.value());
          return std::shared_ptr<platform::S3Api>(client.value());
        });
    return eventually([&] {
      connection_->dropBucketConnections();
      auto adapter = connection_->bucketConnection(bucket);
      if (!adapter) return false;
      std::shared_ptr<platform::S3Api> client = adapter.value()->s3Client();
      std::lock_guard<std::mutex> hold(*madeLock);
      return std::find(made->begin(), made->end(), client) != made->end();
    });
  }

  std::shared_ptr<KorimoConnection> connection_;

 private:
  const double clockScale_;
};

}  // namespace korimo::test

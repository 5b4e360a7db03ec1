// Support for the folder-encryption tests: a service connection class whose
// encryption switch answers true (tests only: nothing a user can reach turns
// it on), and a fixture that mounts a bucket of the local test service
// through it, with a recording shell, a recording badge server and the
// test process's own scope of the secret store.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "engine/ConnectionRegistry.h"
#include "engine/EngineGlobals.h"
#include "engine/EngineTestSupport.h"
#include "engine/MountTestSupport.h"
#include "engine/crypt/CCrypto.h"
#include "filemanager/VQFSyncServer.h"
#include "support/FileContents.h"
#include "support/RecordingSyncServer.h"
#include "foundation/UserDefaults.h"
#include "platform/keychain/SecretStore.h"
#include "support/FrozenClock.h"
#include "support/TestService.h"
#include "support/RandomBytes.h"

namespace korimo::test {

inline constexpr const char* encryptingClassName = "EncryptingKorimoConnection";

class EncryptingServiceClass;
const EncryptingServiceClass& encryptingServiceClass();

// The service connection with folder encryption switched on.
class EncryptingServiceConnection : public KorimoConnection {
 public:
  EncryptingServiceConnection(const ConnectionOptions& options, std::string basePath)
      : KorimoConnection(options, std::move(basePath)) {}
  bool encryptionEnabled() const override { return true; }
  const ConnectionClass& connectionClass() const override;
};

class EncryptingServiceClass : public KorimoConnectionClass {
 public:
  std::string className() const override { return encryptingClassName; }
  const ConnectionClass* superclass() const override { return &korimoConnectionClass(); }

 protected:
  std::shared_ptr<KorimoConnection> newConnection(const ConnectionOptions& options,
                                                  std::string basePath) const override {
    return std::make_shared<EncryptingServiceConnection>(options, std::move(basePath));
  }
};

inline const EncryptingServiceClass& encryptingServiceClass() {
  static const auto* cls = [] {
    auto* made = new EncryptingServiceClass();
    registerConnectionClass(*made);
    return made;
  }();
  return *cls;
}

inline const ConnectionClass& EncryptingServiceConnection::connectionClass() const { return encryptingServiceClass(); }

inline bool writeWhole(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

// A bucket "vault" of the test service mounted (FUSE layer) through a
// connection of `cls` (the encrypting class unless told otherwise).
class ServiceVolumeTest : public ::testing::Test {
 protected:
  static constexpr const char* bucket = "vault";

  void SetUp() override {
    KORIMO_REQUIRE_TEST_SERVICE();
    if (auto why = whyMountsUnavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(TestService::shared().reset());
    // Connections of an earlier test in this process (closed by now) must
    // not answer for this one's.
    synchronizedOn(registryLock(), [] {
      mountedConnectionList().clear();
      knownConnectionList().clear();
    });
    // Nor folder passwords it saved (a mount unlocks with them).
    if (auto saved = platform::SecretStore::keys(std::string("/") + bucket)) {
      for (const auto& key : saved.value()) (void)platform::SecretStore::remove(std::string("/") + bucket, key);
    }
    synchronizedOn(availableBucketsLock(), [] {
      auto& c = sharedCredentials();
      c.AccessKeyId = "S3RVER";
      c.SecretAccessKey = "S3RVER";
      c.Expires = Clock::shared().now() + std::chrono::hours(1);
    });
    ASSERT_TRUE(TestService::shared().createBucket(bucket));
    Clock::shared().setScale(5.0);
    server_ = std::make_shared<RecordingSyncServer>();
    VQFSyncServer::setSharedInstance(server_);
    standardUserDefaults().setBool(false, forceHVDMountKey);
    baseConnectionClass().classSetup();
    setOsxfuseUsable(true);
  }
  void TearDown() override { Clock::shared().setScale(1.0); }

  static ConnectionOptions options() { return {{"remotePath", std::string("/") + bucket}}; }

  // Skips the test when the secret store cannot be used here.
  bool secretStoreUsable() {
    auto probe = platform::SecretStore::keys("/" + std::string(bucket));
    if (!probe) secretStoreWhy_ = probe.error().localizedDescription();
    return probe.ok();
  }

  // Mounts through `cls` and answers the mount point ("" on failure).
  std::string mount(const KorimoConnectionClass& cls = encryptingServiceClass()) {
    const bool mounted = cls.mountWithOptions(options(), true);
    connection_ = std::dynamic_pointer_cast<KorimoConnection>(cls.connectionForOptions(options(), false));
    if (connection_) cleanup_.add(connection_);
    EXPECT_TRUE(mounted);
    if (!mounted || !connection_) return {};
    auto path = connection_->mountPath();
    if (!path) return {};
    EXPECT_TRUE(eventually([&] { return platform::isMountPoint(*path); })) << *path;
    root_ = *path;
    return *path;
  }

  // Takes the volume down and mounts it again with a new connection object
  // (as after a restart of the program).
  std::string remount() {
    connection_->close();
    synchronizedOn(registryLock(), [] {
      mountedConnectionList().clear();
      knownConnectionList().clear();
    });
    return mount();
  }

  // Objects put straight on the service.
  void put(const std::map<std::string, std::string>& objects) {
    for (const auto& [key, bytes] : objects) ASSERT_TRUE(TestService::shared().putObject(bucket, key, bytes)) << key;
  }
  std::vector<std::string> keys(const std::string& prefix = "") { return TestService::shared().listKeys(bucket, prefix); }
  std::optional<std::string> object(const std::string& key) { return TestService::shared().getObject(bucket, key); }

  // The content of every listed file below the mounted folder, by relative
  // path, read through the mount.
  std::map<std::string, std::string> filesThroughMount(const std::string& folder) {
    std::map<std::string, std::string> files;
    namespace fs = std::filesystem;
    const fs::path base = fs::path(root_) / folder;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      auto bytes = test::readWholeFile(it->path());
      files[fs::relative(it->path(), base).string()] = bytes.value_or("<unreadable>");
    }
    EXPECT_FALSE(ec) << ec.message();
    return files;
  }

  // Moves the process clock on until the service holds `bytes` at `key` and
  // the upload queue is idle again.
  bool uploadedAs(const std::string& key, const std::string& bytes) {
    return eventually(
        [&] {
          Clock::shared().advance(std::chrono::seconds(5));
          return object(key) == bytes && connection_->uploadQueue->operationCount() == 0;
        },
        std::chrono::seconds(30));
  }

  RecordingShell shell_;
  MountCleanup cleanup_;  // declared after the shell: runs first
  std::shared_ptr<RecordingSyncServer> server_;
  std::shared_ptr<KorimoConnection> connection_;
  std::string root_;
  std::string secretStoreWhy_;
};

#define KORIMO_REQUIRE_SECRET_STORE()                                                  \
  do {                                                                                 \
    if (!secretStoreUsable()) GTEST_SKIP() << "no usable secret store: " << secretStoreWhy_; \
  } while (0)

}  // namespace korimo::test

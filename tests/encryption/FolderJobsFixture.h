// The fixture of the folder-job tests: the vault of the test service
// mounted through the encrypting connection, with the start sequence, the
// jobs and what they leave on the service and in the notifications at hand.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "encryption/EncryptionStart.h"
#include "encryption/EncryptionTestSupport.h"
#include "encryption/RecordingStartClient.h"
#include "engine/AppDelegateServices.h"
#include "engine/CacheConstants.h"
#include "foundation/Constants.h"
#include "foundation/Localizer.h"
#include "foundation/PathHelpers.h"
#include "platform/s3/S3Client.h"

namespace korimo::test {

class FolderJobsTest : public ServiceVolumeTest {
 protected:
  void SetUp() override {
    ServiceVolumeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
  }

  // Mounts and makes multipart uploads start at 5 MiB.
  void mountVault() {
    ASSERT_FALSE(mount().empty());
    auto adapter = connection_->bucketConnection(bucket);
    ASSERT_TRUE(adapter) << adapter.error();
    adapter.value()->s3Client()->setMultipartThreshold(5ull << 20, 5ull << 20);
  }

  // Encrypts `folder` through the start sequence; answers its last event.
  // `beforeJob` runs on the sequence's thread once the checks are over and
  // the marker is uploaded, right before the job.
  // `onProgress`, when set, sees every progress call of the job.
  std::string encrypt(const std::string& folder, const EncryptionChoices& choices, const std::string& hint = "",
                      int stopAtFile = -1, std::function<void()> beforeJob = {},
                      CryptProgressBlock onProgress = {}) {
    auto client = std::make_shared<RecordingStartClient>();
    client->stopAtFile = stopAtFile;
    client->beforeJob = std::move(beforeJob);
    client->onProgress = std::move(onProgress);
    auto marker = writeNewMarker(connection_, choices.password, choices.encryptNames, hint);
    if (!marker) return "no marker";
    prepareEncryption(connection_, folder, marker.value(), choices, client);
    return client->waitForEnd();
  }

  CryptJobReport decrypt(const std::string& folder, const std::string& password, CryptProgressBlock progress = {}) {
    FolderKey key = connection_->checkFolderPassword(folder, password);
    EXPECT_TRUE(key);
    if (!key) return {};
    return connection_->decryptFolder(folder, key.crypto, key.namesEncrypted, std::move(progress));
  }

  // Server objects below a prefix (key -> bytes).
  std::map<std::string, std::string> stored(const std::string& prefix) {
    std::map<std::string, std::string> objects;
    for (const auto& key : keys(prefix)) objects[key] = object(key).value_or("<missing>");
    return objects;
  }

  std::size_t workingCopiesLeft() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(appDelegate().uploadsFolderPath(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }

  bool notified(const std::string& titleKey) {
    // Looked up before the shell's lock: a leaf lock takes nothing.
    const std::string title = Localizer::localizedStringForKey(titleKey);
    std::lock_guard g(shell_.shell->mu);
    for (const auto& [t, detail] : shell_.shell->notifications) {
      if (t == title) return true;
    }
    return false;
  }

  std::size_t notificationCount() {
    std::lock_guard g(shell_.shell->mu);
    return shell_.shell->notifications.size();
  }
  // The titles of the notifications shown since there were `count`.
  std::vector<std::string> titlesSince(std::size_t count) {
    std::lock_guard g(shell_.shell->mu);
    std::vector<std::string> titles;
    for (std::size_t i = count; i < shell_.shell->notifications.size(); ++i) {
      titles.push_back(shell_.shell->notifications[i].first);
    }
    return titles;
  }

  // The detail of the last notification titled by `titleKey` ("" when none).
  std::string lastDetail(const std::string& titleKey) {
    // Looked up before the shell's lock: a leaf lock takes nothing.
    const std::string title = Localizer::localizedStringForKey(titleKey);
    std::lock_guard g(shell_.shell->mu);
    std::string found;
    for (const auto& [t, detail] : shell_.shell->notifications) {
      if (t == title) found = detail;
    }
    return found;
  }

  // The detail of the last notification that names the folder `name` ("" when none).
  std::string lastDetailFor(const std::string& name) {
    std::lock_guard g(shell_.shell->mu);
    std::string found;
    for (const auto& [t, detail] : shell_.shell->notifications) {
      if (detail.find("“" + name + "”") != std::string::npos) found = detail;
    }
    return found;
  }

  // The content of every object below `folder` on the service, encrypted
  // ones decrypted with `crypto` (the marker aside): each file must be
  // there exactly once, in one form or the other.
  std::multiset<std::string> contents(const std::string& folder, CCrypto& crypto) {
    std::multiset<std::string> all;
    for (const auto& [key, bytes] : stored(folder + "/")) {
      if (lastPathComponent(key) == encryptedFolderMarkerName) continue;
      const std::string ext = pathExtension(key);
      if (ext == encryptedFileExtension || ext == encryptedNameFileExtension) {
        auto plain = crypto.decryptData(bytes);
        all.insert(plain ? plain.value() : "<undecryptable " + key + ">");
      } else {
        all.insert(bytes);
      }
    }
    return all;
  }

  // Files at two depths below a folder, put in "docs" and in "named".
  const std::map<std::string, std::string> nestedFiles{
      {"a.txt", "alpha"}, {"sub/b.txt", "bravo"}, {"sub/deep/c.txt", "charlie"}};
  void putNestedFilesAndMount() {
    for (const char* folder : {"docs", "named"}) {
      for (const auto& [name, bytes] : nestedFiles) put({{std::string(folder) + "/" + name, bytes}});
    }
    mountVault();
  }

  // Listings whose prefix matches `prefixPattern` answer 500 from now on
  // (none with nullptr).
  void failListings(const char* prefixPattern) {
    ASSERT_TRUE(TestService::shared().setKnob(
        "s3Failures", prefixPattern == nullptr
                          ? nlohmann::json(nullptr)
                          : nlohmann::json::array({{{"method", "GET"}, {"prefixPattern", prefixPattern},
                                                    {"status", 500}, {"count", -1}}})));
    // Listings the connection holds are too old to be used without asking.
    Clock::shared().advance(std::chrono::minutes(3));
  }

  // Every file below the folder, as the mount shows it, equals `expected`
  // (relative shown path -> bytes).
  bool mountShows(const std::string& folder, const std::map<std::string, std::string>& expected) {
    return eventually([&] { return filesThroughMount(folder) == expected; }, std::chrono::seconds(10));
  }
};

}  // namespace korimo::test

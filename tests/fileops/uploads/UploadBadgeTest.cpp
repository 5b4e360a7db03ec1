// The file manager's badges around a failed upload: the error badge after
// the last retry, cleared by a later successful upload or by removing the
// file. Badges are only sent for a connection with a mount point (a volume
// the file manager can show), so the connection is given one, as a mount
// gives it; the badge sets are replayed from the recording server's calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/EngineTestSupport.h"
#include "engine/cache/cacheObj.h"
#include "filemanager/VQFSyncServer.h"
#include "support/RecordingSyncServer.h"
#include "foundation/PathHelpers.h"
#include "platform/network/Reachability.h"
#include "support/FrozenClock.h"
#include "support/TempDir.h"
#include "support/TestRemoteConnection.h"

namespace korimo::test {
namespace {

using BadgeSets = std::map<std::string, std::set<std::string>>;  // "Upload", "Wait", ... -> full paths

// The sets the server holds after `calls`: an added transfer badge leaves
// the other three transfer sets.
BadgeSets replay(const std::vector<std::string>& calls) {
  static const std::set<std::string> transfer{"Upload", "Wait", "Download", "Error"};
  BadgeSets sets;
  for (const std::string& call : calls) {
    const auto space = call.find(' ');
    const std::string verb = call.substr(0, space);
    const std::string path = call.substr(space + 1);
    if (!verb.ends_with("Path") || verb.size() < 8) continue;
    const std::string kind = verb.substr(3, verb.size() - 7);
    if (verb.starts_with("add")) {
      if (transfer.count(kind)) {
        for (const std::string& other : transfer) sets[other].erase(path);
      }
      sets[kind].insert(path);
    } else if (verb.starts_with("del")) {
      sets[kind].erase(path);
    }
  }
  return sets;
}

class UploadBadge : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_shared<RecordingSyncServer>();
    VQFSyncServer::setSharedInstance(server_);
    c_ = TestRemoteConnection::make("/bucket");
    mount_ = (volumes_.path() / "bucket").string();
    c_->setMountPath(mount_);
    platform::setReachabilityProbe([](const std::string&) { return platform::Reachability::reachable; });
  }
  void TearDown() override {
    platform::setReachabilityProbe(nullptr);
    c_->stopUploads.store(true);
    c_->uploadQueue->waitUntilAllOperationsAreFinished(std::chrono::seconds(20));
    Clock::shared().setScale(1.0);
  }
  bool uploadUntil(const std::function<bool()>& done) {
    return eventually([&] {
      Clock::shared().advance(std::chrono::seconds(25));
      c_->pumpWaitingUploads();
      return done();
    });
  }
  // Writes `path` and lets every upload attempt of it fail.
  std::shared_ptr<cacheObj> failForGood(const std::string& path) {
    Clock::shared().setScale(20);
    c_->setFailure(RemoteCall::upload, posixError(ECONNRESET));
    EXPECT_EQ(c_->writeFile(path, nullptr, "never", 5, 0, nullptr), 5);
    auto entry = c_->cachedFile(path);
    Clock::shared().setScale(4000);
    EXPECT_TRUE(uploadUntil([&] { return entry->state() == cacheObjState::uploadError; }));
    EXPECT_TRUE(eventually([&] { return c_->uploadQueue->operationCount() == 0; }));
    c_->clearFailures();
    Clock::shared().setScale(20);
    return entry;
  }
  std::size_t callsOf(const std::string& call) {
    std::size_t n = 0;
    for (const std::string& c : server_->calls()) n += c == call;
    return n;
  }
  std::string full(const std::string& path) { return appendingPathComponent(mount_, path); }
  bool noBadges() {
    for (const auto& [kind, paths] : replay(server_->calls())) {
      if (!paths.empty()) return false;
    }
    return true;
  }

  RecordingShell shell_;
  TempDir volumes_{"korimo-volumes"};
  std::string mount_;
  std::shared_ptr<RecordingSyncServer> server_;
  std::shared_ptr<TestRemoteConnection> c_;
};

TEST_F(UploadBadge, FailedUploadShowsTheErrorBadgeUntilALaterUploadSucceeds) {
  auto entry = failForGood("/f.bin");
  BadgeSets sets = replay(server_->calls());
  EXPECT_EQ(sets["Error"], std::set<std::string>{full("/f.bin")});
  EXPECT_TRUE(sets["Upload"].empty());
  EXPECT_TRUE(sets["Wait"].empty());
  EXPECT_EQ(callsOf("addErrorPath " + full("/f.bin")), 1u) << "one badge for the final failure, none per retry";
  {
    std::lock_guard hold(shell_.shell->mu);
    EXPECT_EQ(shell_.shell->notifications.size(), 1u);
  }

  // A new write and its successful upload clear every badge of the file.
  ASSERT_EQ(c_->writeFile(std::string("/f.bin"), nullptr, "!", 1, 5, nullptr), 1);
  ASSERT_TRUE(uploadUntil([&] {
    auto now = c_->fileContents("/f.bin");
    return now && *now == "never!" && c_->uploadQueue->operationCount() == 0 && c_->waitingUploads.count() == 0;
  }));
  EXPECT_TRUE(eventually([&] { return noBadges(); }));
  EXPECT_EQ(entry->state(), cacheObjState::none);
}

TEST_F(UploadBadge, RemovingAFailedFileClearsItsBadge) {
  auto entry = failForGood("/gone.bin");
  ASSERT_EQ(replay(server_->calls())["Error"], std::set<std::string>{full("/gone.bin")});
  const Status removed = c_->removeItem(std::string("/gone.bin"));
  EXPECT_TRUE(removed) << (removed ? Error{} : removed.error());
  EXPECT_TRUE(noBadges());
  EXPECT_FALSE(c_->cachedFile("/gone.bin"));
}

}  // namespace
}  // namespace korimo::test

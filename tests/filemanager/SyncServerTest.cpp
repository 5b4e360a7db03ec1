// The file-manager server without a bus: the badge rule and the menu bits as
// tables over a fixed set of paths, the add / del family with its pushes
// (what a change pushes, for which folders), the bound on what is kept
// (volumes that are mounted, clients that registered), the owning
// connection of a path and the paths a request may name.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "engine/EngineTestSupport.h"
#include "filemanager/ConnectionForPath.h"
#include "filemanager/VQFSyncServer.h"
#include "foundation/StderrCapture.h"
#include "support/FrozenClock.h"

namespace korimo::test {
namespace {

using namespace std::chrono_literals;
using findersync::FinderRequest;

// Records the pushes in order.
class RecordingPushes : public SyncServerPushes {
 public:
  void updateDirectoryWatchList(const std::vector<std::string>& mountPaths,
                                const std::optional<std::string>& client) override {
    std::lock_guard<std::mutex> g(mu);
    std::string line = "watch" + (client ? "(" + *client + ")" : std::string());
    for (const auto& p : mountPaths) line += " " + p;
    lines.push_back(line);
  }
  void setBadge(const std::string& badge, const std::string& path) override {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back("badge " + (badge.empty() ? std::string("-") : badge) + " " + path);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(mu);
    auto out = std::move(lines);
    lines.clear();
    return out;
  }
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
};

// Volumes "Disk" and "Disk 2" of the folder /v.
class SyncServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_->setRootMountPath("/v");
    server_->setPushes(pushes_);
    server_->mounted("/v/Disk");
    server_->mounted("/v/Disk 2");
    server_->registerClient(":1.7");
    settle();
    pushes_->take();
  }
  void settle() { ASSERT_TRUE(server_->drain(5s)); }
  std::vector<std::string> pushesOf(const std::function<void()>& change) {
    change();
    settle();
    return pushes_->take();
  }

  std::shared_ptr<VQFSyncServer> server_ = std::make_shared<VQFSyncServer>();
  std::shared_ptr<RecordingPushes> pushes_ = std::make_shared<RecordingPushes>();
};

TEST_F(SyncServerTest, BadgeRule) {
  const MountPathRef disk = "/v/Disk";
  server_->addErrorPath(disk, "/a/b/failed.bin");
  server_->addLockedPath(disk, "/a/b");  // error wins over lock
  server_->addUploadPath(disk, "/up/file");
  server_->addWaitPath(disk, "/w/waiting.txt");
  server_->addDownloadPath(disk, "/w/loading.txt");
  server_->addLockedPath(disk, "/locked");
  server_->addEncryptedPath(disk, "/open");
  server_->addEncryptingPath(disk, "/busy");
  server_->addDecryptingPath(disk, "/undo");
  settle();

  struct Case {
    const char* path;
    bool isFolder;
    const char* badge;
  };
  const Case cases[] = {
      {"/v/Disk/a/b/failed.bin", false, "error"},
      {"/v/Disk/a/b", true, "error"},  // in errorPaths and lockedPaths: transfer first
      {"/v/Disk/a", true, "error"},
      {"/v/Disk", true, "error"},
      {"/v/Disk 2", true, ""},  // a prefix of the text, not a folder above
      {"/v/Disk/a/bc", true, ""},
      {"/v/Disk/up", true, "upload"},
      {"/v/Disk/w/waiting.txt", false, "wait"},
      {"/v/Disk/w/loading.txt", false, "download"},
      {"/v/Disk/w", true, ""},  // waiting and downloading mark the item only
      {"/v/Disk/locked", true, "lock"},
      {"/v/Disk/locked/sub", true, "lock"},
      {"/v/Disk/locked/file.txt", false, ""},
      {"/v/Disk/open/sub", true, "unlock"},
      {"/v/Disk/busy", true, "upload"},
      {"/v/Disk/busy/sub", true, "upload"},
      {"/v/Disk/busy/file", false, ""},
      {"/v/Disk/undo", true, "upload"},
      {"/v/Disk/elsewhere", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server_->askForBadge(c.path, c.isFolder), c.badge) << c.path << (c.isFolder ? " (folder)" : "");
  }
}

TEST(PathSetsTest, MenuBitsFromTheSets) {
  // `service`: the path's volume belongs to the storage service.
  PathSets sets;
  sets.watchPaths = {"/v/Disk"};
  sets[BadgeSet::encrypted] = {"/v/Disk/open", "/v/Disk/open/nested"};
  sets[BadgeSet::locked] = {"/v/Disk/shut"};
  sets[BadgeSet::decrypting] = {"/v/Disk/open/undo"};
  sets[BadgeSet::encrypting] = {"/v/Disk/busy"};
  using namespace findersync;
  struct Case {
    const char* path;
    bool service;
    std::uint64_t flags;
  };
  const Case cases[] = {
      {"/v/Disk/open", true, encryptedFolder | onBucketVolume},
      {"/v/Disk/open/file", true, insideProtectedFolder},
      {"/v/Disk/open/nested", true, encryptedFolder | insideProtectedFolder},
      {"/v/Disk/open/undo/x", true, insideProtectedFolder},  // exactly 8 inside a decrypting folder
      {"/v/Disk/busy", true, insideProtectedFolder},
      {"/v/Disk/shut", true, lockedFolder | onBucketVolume},
      {"/v/Disk/shut/f", false, insideProtectedFolder},
      {"/v/Disk/plain", true, onBucketVolume},
      {"/v/Disk/plain", false, 0},
      {"/v/Disk", true, 0},  // the mount point itself is not inside its volume
      {"/v/Disk 2/x", true, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(sets.menuFlags(c.path, c.service), c.flags) << c.path;
}

TEST_F(SyncServerTest, EachChangePushesItsBadgeAndTheFoldersAboveItWhenItShould) {
  const MountPathRef disk = "/v/Disk";
  // An upload marks the folders above it: the parent walk goes up to the
  // mount point and then the folder that holds the mount points.
  EXPECT_EQ(pushesOf([&] { server_->addWaitPath(disk, "/d/f"); }),
            (std::vector<std::string>{"badge wait /v/Disk/d/f"}));
  EXPECT_EQ(pushesOf([&] { server_->addUploadPath(disk, "/d/f"); }),
            (std::vector<std::string>{"badge upload /v/Disk/d/f", "badge upload /v/Disk/d", "badge upload /v/Disk",
                                      "badge upload /v"}));
  EXPECT_EQ(server_->snapshot()[BadgeSet::waiting].size(), 0u) << "an added transfer badge leaves the other sets";
  EXPECT_EQ(pushesOf([&] { server_->addDownloadPath(disk, "/d/f"); }),
            (std::vector<std::string>{"badge download /v/Disk/d/f"}));
  EXPECT_TRUE(server_->snapshot()[BadgeSet::uploading].empty());
  EXPECT_EQ(pushesOf([&] { server_->delDownloadPath(disk, "/d/f"); }),
            (std::vector<std::string>{"badge - /v/Disk/d/f"}));
  // The file's badge went with the download; the folders above still show
  // the upload and are cleared.
  EXPECT_EQ(pushesOf([&] { server_->delUploadPath(disk, "/d/f"); }),
            (std::vector<std::string>{"badge - /v/Disk/d", "badge - /v/Disk", "badge - /v"}));
  EXPECT_TRUE(pushesOf([&] { server_->delUploadPath(disk, "/d/f"); }).empty())
      << "a remove that finds nothing changes no badge";
  EXPECT_TRUE(pushesOf([&] { server_->addUploadPath(std::nullopt, "/d/f"); }).empty()) << "not mounted: nothing";
  EXPECT_EQ(server_->snapshot().itemCount(), 0u);

  // One entry for the precomposed and the decomposed form of a name.
  server_->addErrorPath(disk, "/caf\xC3\xA9");
  server_->addErrorPath(disk, "/cafe\xCC\x81");
  settle();
  EXPECT_EQ(server_->snapshot()[BadgeSet::error].size(), 1u);
  EXPECT_EQ(server_->askForBadge("/v/Disk/caf\xC3\xA9", false), "error");
}

// One write of a file re-schedules its upload many times, and a second file
// in the same folder marks the same folders again: each badge goes out once,
// when it changes.
TEST_F(SyncServerTest, ABadgeIsPushedOnlyWhenItChanges) {
  const MountPathRef disk = "/v/Disk";
  EXPECT_EQ(pushesOf([&] {
              for (int i = 0; i < 14; ++i) server_->addWaitPath(disk, "/d/f");
            }),
            (std::vector<std::string>{"badge wait /v/Disk/d/f"}));
  EXPECT_EQ(pushesOf([&] {
              server_->addUploadPath(disk, "/d/f");
              server_->addUploadPath(disk, "/d/f");
              server_->addUploadPath(disk, "/d/g");
            }),
            (std::vector<std::string>{"badge upload /v/Disk/d/f", "badge upload /v/Disk/d", "badge upload /v/Disk",
                                      "badge upload /v", "badge upload /v/Disk/d/g"}));
  // The folders keep their badge while one upload is left.
  EXPECT_EQ(pushesOf([&] { server_->delUploadPath(disk, "/d/f"); }), (std::vector<std::string>{"badge - /v/Disk/d/f"}));
  EXPECT_EQ(pushesOf([&] { server_->addErrorPath(disk, "/d/g"); }),
            (std::vector<std::string>{"badge error /v/Disk/d/g", "badge error /v/Disk/d", "badge error /v/Disk",
                                      "badge error /v"}));

  // A client that comes after the last one left asks for what it shows; the
  // next change is pushed to it even when it repeats an earlier badge.
  server_->clientGone(":1.7");
  server_->registerClient(":1.8");
  settle();
  pushes_->take();
  EXPECT_EQ(pushesOf([&] { server_->addErrorPath(disk, "/d/g"); }),
            (std::vector<std::string>{"badge error /v/Disk/d/g", "badge error /v/Disk/d", "badge error /v/Disk",
                                      "badge error /v"}));
  // After an unmount and a new mount, the volume's badges start afresh.
  server_->unmounted("/v/Disk");
  server_->mounted("/v/Disk");
  settle();
  pushes_->take();
  EXPECT_EQ(pushesOf([&] { server_->addWaitPath(disk, "/d/f"); }), (std::vector<std::string>{"badge wait /v/Disk/d/f"}));
}

TEST_F(SyncServerTest, SetsHoldOnlyMountedVolumesAndPushesGoOnlyToRegisteredClients) {
  const MountPathRef disk = "/v/Disk", disk2 = "/v/Disk 2";
  server_->addErrorPath(disk, "/x/failed");
  server_->addLockedPath(disk, "/");
  server_->addWaitPath(disk2, "/kept");
  server_->addWaitPath(std::string("/v/Elsewhere"), "/never");  // no such volume
  settle();
  EXPECT_EQ(server_->snapshot().itemCount(), 3u);
  pushes_->take();

  // Unmounting Disk drops Disk and everything below it, not Disk 2's.
  EXPECT_EQ(pushesOf([&] { server_->unmounted("/v/Disk"); }), (std::vector<std::string>{"watch /v/Disk 2"}));
  PathSets left = server_->snapshot();
  EXPECT_EQ(left.itemCount(), 1u);
  EXPECT_EQ(left[BadgeSet::waiting].count("/v/Disk 2/kept"), 1u);
  server_->addErrorPath(disk, "/late");  // an upload that ends after the unmount
  settle();
  EXPECT_EQ(server_->snapshot().itemCount(), 1u);

  // A second registration of the same client: one entry, its own watch list.
  EXPECT_EQ(pushesOf([&] { server_->registerClient(":1.7"); }), (std::vector<std::string>{"watch(:1.7) /v/Disk 2"}));
  EXPECT_EQ(server_->clients(), (std::set<std::string>{":1.7"}));
  // Once the client is gone, changes push nothing.
  server_->clientGone(":1.7");
  EXPECT_TRUE(pushesOf([&] { server_->addUploadPath(disk2, "/kept"); }).empty());
  EXPECT_TRUE(server_->clients().empty());
}

// The watch list goes out when it changes, not on every change of the
// machine's mount table; a file goes from waiting to uploading directly.
TEST_F(SyncServerTest, TheWatchListIsPushedOnlyWhenItChanges) {
  EXPECT_TRUE(pushesOf([&] { server_->mounted("/v/Disk"); }).empty()) << "mounted already";
  EXPECT_TRUE(pushesOf([&] { server_->unmounted("/tmp/other-tmpfs"); }).empty()) << "not ours";
  EXPECT_EQ(pushesOf([&] { server_->unmounted("/v/Disk 2"); }), (std::vector<std::string>{"watch /v/Disk"}));
  EXPECT_TRUE(pushesOf([&] { server_->unmounted("/v/Disk 2"); }).empty()) << "gone already";
  EXPECT_EQ(pushesOf([&] { server_->mounted("/v/Disk 2"); }), (std::vector<std::string>{"watch /v/Disk /v/Disk 2"}));

  const MountPathRef disk = "/v/Disk";
  EXPECT_EQ(pushesOf([&] { server_->addWaitPath(disk, "/f.txt"); }),
            (std::vector<std::string>{"badge wait /v/Disk/f.txt"}));
  // The upload's start, in the engine's order.
  EXPECT_EQ(pushesOf([&] {
              server_->addUploadPath(disk, "/f.txt");
              server_->delWaitPath(disk, "/f.txt");
            }),
            (std::vector<std::string>{"badge upload /v/Disk/f.txt", "badge upload /v/Disk", "badge upload /v"}));
}

// Two volumes of one folder, "Disk" and "Disk 2", as registered connections.
class OwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = subConnectionClass().connectionForOptions(bucket("disk"), false);
    disk2_ = subConnectionClass().connectionForOptions(bucket("disk2"), false);
    disk_->setMountPath("/v/Disk");
    // The second volume's mount path in decomposed form.
    disk2_->setMountPath("/v/Disk 2/Cafe\xCC\x81");
  }
  void TearDown() override {
    for (auto& c : {disk_, disk2_}) {
      removeFromMountedList(c.get());
      c->close();
    }
  }
  static nlohmann::json bucket(const std::string& name) { return {{"remotePath", "/" + name}}; }
  ConnectionPtr disk_, disk2_;
};

TEST_F(OwnerTest, TheOwningVolumeOfAPath) {
  struct Case {
    const char* path;
    const ConnectionPtr* owner;
    const char* relative;
  };
  const Case cases[] = {
      {"/v/Disk", &disk_, ""},
      {"/v/Disk/a/b.txt", &disk_, "/a/b.txt"},
      {"/v/Disk 2/Caf\xC3\xA9/x", &disk2_, "/x"},  // precomposed path, decomposed mount
      {"/v/Disk 2/Caf\xC3\xA9", &disk2_, ""},
      {"/v/Disk 2", nullptr, ""},
      {"/v", nullptr, ""},
      {"/v/Disk2/a", nullptr, ""},
  };
  for (const Case& c : cases) {
    ConnectionPtr found = connectionForPath(c.path);
    EXPECT_EQ(found, c.owner ? *c.owner : nullptr) << c.path;
    if (found) {
      EXPECT_EQ(relativePathInVolume(c.path, *found->mountPath()), c.relative) << c.path;
    }
  }
}

TEST_F(SyncServerTest, RequestsNameOnlyPathsOnMountedVolumes) {
  struct Case {
    std::string path;
    bool accepted;
  };
  const Case cases[] = {
      {"/v/Disk/report.pdf", true},
      {"/v/Disk", true},
      {"/v/Disk 2/a b/c", true},
      {"/v/Disk/../Disk/x", false},
      {"/v/Disk/./x", false},
      {"/v/Disk/..", false},
      {"/v/Disk/a/..", false},
      {"/v/Disk2/x", false},
      {"/etc/passwd", false},
      {"v/Disk/x", false},
      {"", false},
      {std::string("/v/Disk/x\0y", 11), false},
      {"/v/Disk/\xFF", false},
  };
  std::vector<std::pair<FinderRequest, std::string>> handled;
  std::mutex mu;
  EXPECT_FALSE(server_->request(FinderRequest::s3link, "/v/Disk/a")) << "no handler: refused";
  server_->setRequestHandler([&](FinderRequest r, const std::string& p) {
    std::lock_guard<std::mutex> g(mu);
    handled.emplace_back(r, p);
  });
  std::size_t accepted = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(server_->request(FinderRequest::s3makePublic, c.path), c.accepted) << c.path;
    accepted += c.accepted;
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(mu);
    return handled.size() == accepted;
  }));
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(handled.front(), std::make_pair(FinderRequest::s3makePublic, std::string("/v/Disk/report.pdf")));
}

// A refused request's log line quotes a long path by its ends only, so
// requests naming huge paths cannot fill the log.
TEST_F(SyncServerTest, ARefusedRequestLogsALongPathShortened) {
  const std::string name = "/etc/" + std::string(120000, 'x') + "\xC3\xA9" + std::string(94, 'y') + "\n";
  StderrCapture log;
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(server_->request(FinderRequest::s3link, name));
  const std::string logged = log.finish();
  EXPECT_LT(logged.size(), 40u * 400u) << "40 refusals";
  EXPECT_NE(logged.find("/etc/xxxx"), std::string::npos) << logged.substr(0, 400);
  EXPECT_NE(logged.find("\xC3\xA9" + std::string(94, 'y') + "\\x0a"), std::string::npos)
      << "the end, whole characters and escaped: " << logged.substr(0, 400);
  EXPECT_NE(logged.find(" bytes)"), std::string::npos);
}

}  // namespace
}  // namespace korimo::test

// The service connection against the local test service: listings, object
// operations, special buckets, key renewal, and a real mount of a bucket on
// both routes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "backend/AccountApi.h"
#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "backend/ServiceMountTest.h"
#include "engine/EngineGlobals.h"
#include "engine/EngineTestSupport.h"
#include "engine/MountTestSupport.h"
#include "filemanager/VQFSyncServer.h"
#include "foundation/StderrCapture.h"
#include "support/FileContents.h"
#include "support/RecordingSyncServer.h"
#include "foundation/UserDefaults.h"
#include "support/FrozenClock.h"
#include "support/TempDir.h"
#include "support/TestService.h"
#include "support/RemoteOptions.h"
#include "backend/ServiceTestSupport.h"

namespace korimo {
namespace {

using test::TestService;

using test::remote;

// Keys the S3 side accepts, valid for an hour.
using test::logInWithFixedKeys;

std::vector<std::string> names(const std::shared_ptr<KorimoDirectoryContent>& listing) {
  auto all = listing->names();
  std::sort(all.begin(), all.end());
  return all;
}

bool hasKey(const std::string& bucket, const std::string& key) {
  auto keys = TestService::shared().listKeys(bucket, key);
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

class KorimoServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORIMO_REQUIRE_TEST_SERVICE();
    ASSERT_TRUE(TestService::shared().reset());
    logInWithFixedKeys();
    auto& s = TestService::shared();
    ASSERT_TRUE(s.createBucket("data"));
    ASSERT_TRUE(s.putObject("data", "a.txt", "alpha"));
    ASSERT_TRUE(s.putObject("data", "dir/b.txt", "bravo"));
    ASSERT_TRUE(s.putObject("data", "dir/sub/c.txt", "charlie"));
    ASSERT_TRUE(s.putObject("data", "dir/sub2/d.txt", "delta"));
    ASSERT_TRUE(s.putObject("data", "dir/sub2/deeper/e.txt", "echo"));
  }
  void TearDown() override {
    for (auto& c : made_) c->close();
  }
  std::shared_ptr<KorimoConnection> connection(const std::string& path) {
    auto c = KorimoConnection::make(remote(path));
    if (c) made_.push_back(c);
    return c;
  }
  std::vector<std::shared_ptr<KorimoConnection>> made_;
};

TEST_F(KorimoServiceTest, ListsBucketsFoldersAndNarrowedFolders) {
  auto root = connection("/");
  auto buckets = root->listDirectory("/");
  ASSERT_TRUE(buckets) << buckets.error();
  EXPECT_EQ(names(*buckets), std::vector<std::string>{"data"});
  EXPECT_TRUE(synchronizedOn(root->bucketsLock, [&] { return root->buckets.count("data") == 1; }));
  auto inBucket = root->listDirectory("/data/dir");
  ASSERT_TRUE(inBucket) << inBucket.error();
  EXPECT_EQ(names(*inBucket), (std::vector<std::string>{"b.txt", "sub", "sub2"}));

  auto data = connection("/data");
  auto top = data->listDirectory("/");
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(names(*top), (std::vector<std::string>{"a.txt", "dir"}));
  auto a = std::dynamic_pointer_cast<KorimoFileAttributes>((*top)->entry("a.txt"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->entry()->realPath, "/a.txt");
  EXPECT_EQ(a->entry()->fileSize, 5u);
  EXPECT_EQ(a->attributes().size, 5u);

  auto narrowed = connection("/data/dir");
  EXPECT_TRUE(narrowed->checkRemotePath());
  auto inside = narrowed->listDirectory("/");
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(names(*inside), (std::vector<std::string>{"b.txt", "sub", "sub2"}));
  auto sub = std::dynamic_pointer_cast<KorimoFileAttributes>((*inside)->entry("sub"));
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->entry()->realPath, "/dir/sub");

  EXPECT_FALSE(connection("/data/missing")->checkRemotePath());
  auto fs = data->remoteFileSystemAttributes("/");
  ASSERT_TRUE(fs) << fs.error();
  EXPECT_EQ((*fs)->attributes().freeSize, 9223372036854775807ULL);

  // One region lookup per bucket and connection: the adapter is kept.
  EXPECT_EQ(data->bucketConnectionCount(), 1u);
}

// The check before a volume mounts reads one page of its bucket, not the
// whole listing: pages after the first that never come (a big bucket on a
// slow service) fail no mount. A bucket that is not there still fails.
TEST_F(KorimoServiceTest, TheMountCheckReadsOnePageOfTheBucket) {
  auto& s = TestService::shared();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(s.putObject("data", "top" + std::to_string(i), "x"));
  ASSERT_TRUE(s.setKnob("s3ListPageSize", 2));
  auto data = connection("/data");
  ASSERT_TRUE(data->bucketConnection("data"));  // the bucket's region is known before the hold
  ASSERT_TRUE(s.setKnob("s3Hold", {{"method", "GET"}, {"keyPattern", "^$"}, {"after", 1}}));
  const auto started = std::chrono::steady_clock::now();
  Status checked = data->checkRemotePath();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(s.setKnob("s3Hold", nullptr));
  EXPECT_TRUE(checked) << checked.error();
  EXPECT_LT(took, std::chrono::seconds(20)) << "the check waited for pages after the first";
  EXPECT_FALSE(connection("/nosuchbucket")->checkRemotePath());
}

TEST_F(KorimoServiceTest, ObjectOperations) {
  auto data = connection("/data");
  test::TempDir dir;
  const auto local = (dir.path() / "up.bin").string();
  std::ofstream(local, std::ios::binary) << "uploaded bytes";
  auto up = data->remoteUpload(local, "/dir/up.bin", nullptr);
  ASSERT_TRUE(up) << up.error();
  ASSERT_TRUE(*up);
  EXPECT_EQ((*up)->attributes().size, 14u);
  EXPECT_EQ(TestService::shared().getObject("data", "dir/up.bin"), "uploaded bytes");

  const auto down = (dir.path() / "down.bin").string();
  std::ofstream(down) << "old content that is longer";
  ASSERT_TRUE(data->remoteDownload("/dir/b.txt", down, nullptr));
  EXPECT_EQ(test::fileContents(down), "bravo");

  auto made = data->remoteCreateDirectory("/dir/new", std::nullopt);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(hasKey("data", "dir/new/"));
  auto again = data->remoteCreateDirectory("/dir/sub", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);  // exists already

  // Names whose listing key differs from the real name (composed accent,
  // control character) keep their real names at the destination.
  ASSERT_TRUE(TestService::shared().putObject("data", "dir/caf\xc3\xa9.txt", "nfc"));
  ASSERT_TRUE(TestService::shared().putObject("data", "dir/sub/tab\tname.txt", "tab"));
  data->invalidateRemovedItem("/dir");

  // A folder with sub-folders moves object by object.
  auto moved = data->remoteMoveItem("/dir", "/moved");
  ASSERT_TRUE(moved) << moved.error();
  auto keys = TestService::shared().listKeys("data", "");
  for (const char* key : {"moved/b.txt", "moved/sub/c.txt", "moved/sub2/d.txt", "moved/sub2/deeper/e.txt",
                          "moved/up.bin", "moved/new/", "moved/caf\xc3\xa9.txt", "moved/sub/tab\tname.txt"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
  }
  for (const auto& key : keys) EXPECT_FALSE(key.starts_with("dir/")) << key;

  ASSERT_TRUE(data->remoteRemoveItem("/a.txt"));
  EXPECT_FALSE(hasKey("data", "a.txt"));
  // A missing object is told as such: a removal takes it as done.
  EXPECT_EQ(data->remoteRemoveItem("/never.txt").error().code, ENOENT);
  EXPECT_EQ(connection("/")->remoteMoveItem("/data/moved", "/other").error().code, EXDEV);
}

// Every primitive answers ENOENT for an object that is not there, whether
// no listing ever showed it or it went away after it was listed (the
// service then answers each request in its own way: 404 NoSuchKey to a
// download and a copy, 204 to a removal).
TEST_F(KorimoServiceTest, MissingObjectsAnswerNotFound) {
  auto data = connection("/data");
  test::TempDir dir;
  const auto local = (dir.path() / "local.bin").string();
  std::ofstream(local, std::ios::binary) << "bytes";
  auto code = [](const auto& answer) { return answer ? 0 : answer.error().code; };

  EXPECT_EQ(code(data->remoteRemoveItem("/never.txt")), ENOENT);
  EXPECT_EQ(code(data->remoteRemoveDirectory("/never")), ENOENT);
  EXPECT_EQ(code(data->remoteMoveItem("/never.txt", "/moved.txt")), ENOENT);
  EXPECT_EQ(code(data->remoteDownload("/never.txt", local, nullptr)), ENOENT);
  EXPECT_EQ(code(data->remoteUpload(local, "/nowhere/new.txt", nullptr)), ENOENT);
  EXPECT_EQ(code(data->remoteCreateDirectory("/nowhere/new", std::nullopt)), ENOENT);
  EXPECT_EQ(code(data->listDirectory("/nowhere")), ENOENT);
  EXPECT_EQ(code(data->remoteMoveItem("/dir/b.txt", "/nowhere/b.txt")), ENOENT);
  EXPECT_EQ(TestService::shared().getObject("data", "dir/b.txt"), "bravo");

  // Listed, then removed by someone else.
  ASSERT_TRUE(data->listDirectory("/dir"));
  ASSERT_TRUE(data->entryForPath("/dir/b.txt"));
  ASSERT_TRUE(TestService::shared().control("DELETE", "/objects/data/dir/b.txt"));
  EXPECT_EQ(code(data->remoteDownload("/dir/b.txt", local, nullptr)), ENOENT);
  EXPECT_EQ(code(data->remoteMoveItem("/dir/b.txt", "/b.txt")), ENOENT);
  EXPECT_FALSE(hasKey("data", "b.txt"));
  EXPECT_TRUE(data->remoteRemoveItem("/dir/b.txt"));

  // A folder whose child went away after the listing still moves.
  ASSERT_TRUE(data->listDirectory("/dir/sub2"));
  ASSERT_TRUE(TestService::shared().control("DELETE", "/objects/data/dir/sub2/d.txt"));
  auto moved = data->remoteMoveItem("/dir/sub2", "/sub2");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(TestService::shared().getObject("data", "sub2/deeper/e.txt"), "echo");

  // Other failures stay EIO and say why.
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", nlohmann::json::array({{{"method", "DELETE"}, {"keyPattern", "a.txt"}, {"status", 403}, {"count", -1}}})));
  auto refused = data->remoteRemoveItem("/a.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EIO);
  EXPECT_NE(errorReason(refused.error()).find("Injected failure"), std::string::npos) << refused.error();
}

TEST_F(KorimoServiceTest, DownloadsResumeOnlyWhileTheyGetFurther) {
  std::string object(1000, 'x');
  for (std::size_t i = 0; i < object.size(); ++i) object[i] = static_cast<char>('0' + i % 10);
  ASSERT_TRUE(TestService::shared().putObject("data", "big.bin", object));
  auto data = connection("/data");
  test::TempDir dir;
  const auto local = (dir.path() / "big.bin").string();
  auto contents = [&] { return test::fileContents(local); };

  // The connection drops once after 300 bytes: the next attempt gets it all.
  ASSERT_TRUE(TestService::shared().setKnob("dropAfterBytes", {{"bytes", 300}, {"count", 1}, {"keyPattern", "big"}}));
  auto once = data->remoteDownload("/big.bin", local, nullptr);
  ASSERT_TRUE(once) << once.error();
  EXPECT_EQ(contents(), object);

  // It drops after 300 bytes every time: no attempt gets further, EIO.
  ASSERT_TRUE(TestService::shared().setKnob("dropAfterBytes", {{"bytes", 300}, {"count", -1}, {"keyPattern", "big"}}));
  EXPECT_EQ(data->remoteDownload("/big.bin", local, nullptr).error().code, EIO);

  // A progress block that says stop ends the download with EIO.
  ASSERT_TRUE(TestService::shared().setKnob("dropAfterBytes", nullptr));
  EXPECT_EQ(data->remoteDownload("/big.bin", local, [](std::int64_t, std::int64_t) { return false; }).error().code,
            EIO);
}

// A request that fails for good writes one log line that names it and the
// service's answer, whatever the client made of the error.
TEST_F(KorimoServiceTest, EachFailedRequestLogsWhatFailed) {
  auto data = connection("/data");
  test::TempDir dir;
  const auto local = (dir.path() / "down.bin").string();
  using json = nlohmann::json;
  struct Case {
    json rule;
    std::string expected;
  } cases[] = {
      {{{"method", "GET"}, {"keyPattern", "dir/b"}, {"status", 403}, {"code", "AccessDenied"},
        {"message", "Not for you"}},
       "S3 request failed: GET data/dir/b.txt: HTTP 403 AccessDenied: Not for you"},
      // A status the client tries again: one line after the last attempt.
      {{{"method", "GET"}, {"keyPattern", "dir/b"}, {"status", 503}, {"count", -1}},
       "S3 request failed: GET data/dir/b.txt: HTTP 503 SlowDown: "},
      // An error page without an S3 error document.
      {{{"method", "GET"}, {"keyPattern", "dir/b"}, {"status", 404}, {"html", true}},
       "S3 request failed: GET data/dir/b.txt: HTTP 404 (no error message)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(TestService::shared().setKnob("s3Failures", json::array({c.rule})));
    test::StderrCapture log;
    EXPECT_FALSE(data->remoteDownload("/dir/b.txt", local, nullptr));
    const std::string lines = log.finish();
    EXPECT_NE(lines.find(c.expected), std::string::npos) << lines;
    EXPECT_EQ(lines.find("S3 request failed"), lines.rfind("S3 request failed")) << "one line: " << lines;
    EXPECT_EQ(lines.find("(messge)"), std::string::npos) << lines;
  }
}

TEST_F(KorimoServiceTest, FolderVisibilityReachesEveryObjectBelow) {
  ASSERT_TRUE(TestService::shared().putObject("data", "dir/sub/caf\xc3\xa9.txt", "nfc"));
  ASSERT_TRUE(TestService::shared().putObject("data", "dir/sub/refused.txt", "r"));
  // One object refuses the change: the rest is still done, the one is named.
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", nlohmann::json::array({{{"method", "PUT"}, {"keyPattern", "refused"}, {"status", 403}, {"count", -1}}})));
  auto data = connection("/data");
  std::promise<std::vector<std::string>> finished;
  EXPECT_FALSE(data->makePublic("/dir", [&](const std::vector<std::string>& failed) { finished.set_value(failed); }));
  auto future = finished.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(future.get(), std::vector<std::string>{"/dir/sub/refused.txt"});
  ASSERT_TRUE(TestService::shared().setKnob("s3Failures", nullptr));
  auto acls = TestService::shared().control("GET", "/acls");
  ASSERT_TRUE(acls);
  for (const char* key : {"data/dir/b.txt", "data/dir/sub/c.txt", "data/dir/sub2/d.txt", "data/dir/sub2/deeper/e.txt",
                          "data/dir/sub/caf\xc3\xa9.txt"}) {
    ASSERT_TRUE(acls->contains(key)) << key << " " << *acls;
    EXPECT_EQ((*acls)[key], "public-read") << key;
  }
  EXPECT_FALSE(acls->contains("data/a.txt"));

  ASSERT_TRUE(TestService::shared().putObject("data", "dir/with space.txt", "x"));
  data->invalidateRemovedItem("/dir");
  auto link = data->publicLink("/dir/with space.txt");
  ASSERT_TRUE(link);
  EXPECT_NE(link->find("/data/dir/with%20space.txt"), std::string::npos) << *link;
  EXPECT_TRUE(data->makePrivate("/dir/b.txt"));
  acls = TestService::shared().control("GET", "/acls");
  EXPECT_EQ((*acls)["data/dir/b.txt"], "private");
}

// Names the volume spells differently from the service (a composed accent
// shown decomposed): saving an existing file writes its own object. A key
// the volume does not show (a control character) is neither saved over nor
// made public with its folder, and moves with it.
TEST_F(KorimoServiceTest, ObjectsKeepTheirOwnKeysWhateverTheVolumeShows) {
  auto& service = TestService::shared();
  ASSERT_TRUE(service.putObject("data", "names/caf\xc3\xa9.txt", "nfc"));  // composed é
  ASSERT_TRUE(service.putObject("data", "names/a\x01" "b", "control"));
  ASSERT_TRUE(service.putObject("data", "names/ab", "plain"));
  auto data = connection("/data");
  test::TempDir dir;
  const auto local = (dir.path() / "edit").string();
  std::ofstream(local, std::ios::binary) << "edited";
  // The volume path of the existing file, decomposed as the volume shows it.
  auto up = data->remoteUpload(local, "/names/cafe\xcc\x81.txt", nullptr);
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(service.getObject("data", "names/caf\xc3\xa9.txt"), "edited");
  EXPECT_FALSE(service.getObject("data", "names/cafe\xcc\x81.txt").has_value());
  EXPECT_EQ(service.getObject("data", "names/ab"), "plain");

  data->invalidateRemovedItem("/names");
  std::promise<std::vector<std::string>> finished;
  EXPECT_FALSE(data->makePublic("/names", [&](const std::vector<std::string>& failed) { finished.set_value(failed); }));
  auto future = finished.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(future.get().empty());
  auto acls = service.control("GET", "/acls");
  ASSERT_TRUE(acls);
  EXPECT_TRUE((*acls)["data/names/a\x01" "b"].is_null()) << *acls;
  EXPECT_EQ((*acls)["data/names/ab"], "public-read") << *acls;

  auto moved = data->remoteMoveItem("/names", "/renamed");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(service.getObject("data", "renamed/a\x01" "b"), "control");
  EXPECT_EQ(service.getObject("data", "renamed/ab"), "plain");
  EXPECT_TRUE(service.listKeys("data", "names/").empty());

  // A link is made only for a file: never for a folder or the bucket.
  EXPECT_FALSE(data->publicLink("/renamed").has_value());
  EXPECT_FALSE(data->publicLink("/").has_value());
  acls = service.control("GET", "/acls");
  EXPECT_FALSE(acls->contains("data")) << *acls;
}

TEST_F(KorimoServiceTest, SpecialBucketsAreCreatedOnce) {
  auto first = korimoConnectionClass().fetchAvailableBuckets();
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(IsBucketSpecial((*first)[0]), "");
  EXPECT_EQ(IsBucketSpecial((*first)[1]), "immutable");
  EXPECT_EQ((*first)[0].substr(14), (*first)[1].substr(23));  // one UUID for both
  auto compliance = TestService::shared().control("GET", "/compliance");
  ASSERT_TRUE(compliance);
  ASSERT_TRUE(compliance->contains((*first)[1])) << *compliance;
  EXPECT_NE((*compliance)[(*first)[1]].dump().find("365"), std::string::npos);

  auto second = korimoConnectionClass().fetchAvailableBuckets();
  ASSERT_TRUE(second) << second.error();
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(*second), sorted(*first));
}

// A bucket made through the test service's control API: the service keeps
// no owners and says so; only a bucket named as an account's special one is
// offered by the client (taken in place of making a new one).
TEST_F(KorimoServiceTest, ABucketOfTheControlApiIsOfferedOnlyWhenNamedAsASpecialOne) {
  auto& s = TestService::shared();
  const std::string special = "korimo--cloud-0b6f3c2e-5a1d-4e8f-9c7b-2d4a6e8f0a1c";
  auto photos = s.control("POST", "/buckets", {{"name", "photos"}});
  ASSERT_TRUE(photos);
  EXPECT_TRUE((*photos)["owner"].is_null()) << *photos;
  EXPECT_EQ((*photos)["listedTo"], "every account") << *photos;
  EXPECT_EQ((*photos)["offeredByTheClient"], false) << *photos;
  auto ours = s.control("POST", "/buckets", {{"name", special}});
  ASSERT_TRUE(ours);
  EXPECT_EQ((*ours)["offeredByTheClient"], true) << *ours;

  auto offered = korimoConnectionClass().fetchAvailableBuckets();
  ASSERT_TRUE(offered) << offered.error();
  EXPECT_EQ(std::count(offered->begin(), offered->end(), "photos"), 0);
  EXPECT_EQ(std::count(offered->begin(), offered->end(), special), 1);
  EXPECT_EQ(offered->size(), 2u) << "the immutable one is made beside it";
}

TEST_F(KorimoServiceTest, ExpiredKeysAreRenewedMidWork) {
  auto& s = TestService::shared();
  ASSERT_TRUE(s.addAccount("user@example.org", "secret-pw"));
  ASSERT_TRUE(account::login("user@example.org", "secret-pw")) << "login";
  const std::string firstKey = synchronizedOn(availableBucketsLock(), [] { return *sharedCredentials().AccessKeyId; });
  auto data = connection("/data");
  ASSERT_TRUE(data->listDirectory("/"));
  ASSERT_EQ(data->bucketConnectionCount(), 1u);

  // The service now refuses every key issued so far, though the client
  // still thinks they are good for an hour.
  ASSERT_TRUE(s.control("POST", "/expire-keys", nlohmann::json::object()));
  auto listing = data->listDirectory("/dir");
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(names(*listing), (std::vector<std::string>{"b.txt", "sub", "sub2"}));
  const std::string secondKey = synchronizedOn(availableBucketsLock(), [] { return *sharedCredentials().AccessKeyId; });
  EXPECT_NE(secondKey, firstKey);

  // A refused re-login ends in the service's error, not in a loop.
  ASSERT_TRUE(s.control("POST", "/expire-keys", nlohmann::json::object()));
  ASSERT_TRUE(s.setKnob("wrongPassword", true));
  auto refused = data->listDirectory("/dir");
  EXPECT_FALSE(refused);
}

TEST_F(KorimoServiceTest, LogoutDropsEveryAdapter) {
  auto data = korimoConnectionClass().connectionForOptions(remote("/data"), true);
  auto* korimo = dynamic_cast<KorimoConnection*>(data.get());
  ASSERT_TRUE(korimo);
  ASSERT_TRUE(korimo->listDirectory("/"));
  ASSERT_EQ(korimo->bucketConnectionCount(), 1u);
  korimoConnectionClass().logout();
  EXPECT_EQ(korimo->bucketConnectionCount(), 0u);
  EXPECT_EQ(korimo->bucketConnection("data").error().code, EIO);
  korimoConnectionClass().removeConnection(remote("/data"));
  data->close();
}

// ---- a real mount of a bucket --------------------------------------------------

using test::Route;

class KorimoMountTest : public test::ServiceMountTest {};

TEST_P(KorimoMountTest, FilesReachTheServiceAndBack) {
  putObject("/hello.txt", "hello from the service");
  const std::string mountPath = mountAndWait();
  ASSERT_FALSE(mountPath.empty());
  namespace fs = std::filesystem;
  const fs::path root(mountPath);

  EXPECT_EQ(test::fileContents(root / "hello.txt"), "hello from the service");

  std::string payload(200000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  {
    std::ofstream out(root / "copied.bin", std::ios::binary);
    out << payload;
  }
  EXPECT_TRUE(test::eventually([&] { return TestService::shared().getObject("vol", "copied.bin") == payload; },
                               std::chrono::seconds(30)));

  // The service refuses the keys in the middle of the mount: the client
  // logs in again and the next operations go on.
  auto currentKey = [] { return synchronizedOn(availableBucketsLock(), [] { return sharedCredentials().AccessKeyId; }); };
  const auto keyBefore = currentKey();
  ASSERT_TRUE(TestService::shared().control("POST", "/expire-keys", nlohmann::json::object()));
  std::error_code ec;
  ASSERT_TRUE(fs::create_directory(root / "folder", ec)) << ec.message();
  EXPECT_TRUE(hasKey("vol", "folder/"));
  fs::rename(root / "hello.txt", root / "folder" / "renamed.txt", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(TestService::shared().getObject("vol", "folder/renamed.txt"), "hello from the service");
  EXPECT_FALSE(hasKey("vol", "hello.txt"));
  ASSERT_TRUE(fs::remove(root / "folder" / "renamed.txt", ec)) << ec.message();
  EXPECT_FALSE(hasKey("vol", "folder/renamed.txt"));
  EXPECT_NE(currentKey(), keyBefore);
}

TEST_P(KorimoMountTest, ARemovedConnectionLeavesNoFolderBehind) {
  putObject("/hello.txt", "hello from the service");
  const std::string path = mountAndWait();
  ASSERT_FALSE(path.empty());

  korimoConnectionClass().removeConnection(options());
  // While the volume is going its folder may answer ENOTCONN for a moment:
  // that is "still there", not an end of the test.
  EXPECT_TRUE(test::eventually(
      [&] {
        std::error_code ec;
        return !std::filesystem::exists(path, ec) && !ec;
      },
      std::chrono::seconds(20)))
      << path << " is still there";

  // Added again, the bucket mounts under its own name, not "vol 1", and
  // stays mounted.
  ASSERT_EQ(mountAndWait(), path);
  EXPECT_EQ(test::fileContents(std::filesystem::path(path) / "hello.txt"), "hello from the service");
  EXPECT_TRUE(platform::isMountPoint(path));
}

INSTANTIATE_TEST_SUITE_P(Routes, KorimoMountTest, ::testing::Values(Route::fuse, Route::hvd), test::routeName);

}  // namespace
}  // namespace korimo

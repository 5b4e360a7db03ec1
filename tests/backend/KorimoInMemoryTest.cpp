// The service connection's retry paths with its buckets in the in-memory
// object store: a refused key renewed by one login and the call run again
// (the login itself goes to the local test service's account API), a
// refusal after the new login or a failed login answered without a loop,
// concurrent refusals sharing one login, a download cut midway taken up
// again from where it was while it gets further, ranged reads with their
// errors, and downloads and ranged reads tied to one version of the object
// while another client replaces it.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>

#include "backend/AccountApi.h"
#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "engine/cache/VersionPin.h"
#include "engine/cache/cacheObj.h"
#include "support/FaultyS3.h"
#include "support/FrozenClock.h"
#include "support/InMemoryS3.h"
#include "support/RandomBytes.h"
#include "support/StatusAssertions.h"
#include "support/TempDir.h"
#include "support/TestService.h"

namespace korimo {
namespace {

using namespace std::chrono_literals;
using test::S3Call;
using test::S3Fault;
using test::TestService;

std::string currentKey() {
  return synchronizedOn(availableBucketsLock(), [] { return sharedCredentials().AccessKeyId.value_or(""); });
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A bucket "data" in the store, reached through a failure plan by
// connections made with connection().
class KorimoInMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_->addBucket("data");
    store_->putObject("data", "a.txt", "alpha");
    store_->putObject("data", "dir/b.txt", "bravo");
    store_->putObject("data", "dir/sub/c.txt", "charlie");
    KorimoConnectionClass::setReloginBackoffSteps({});
    KorimoConnectionClass::resetReloginBackoff();
  }
  void TearDown() override {
    for (auto& c : made_) c->close();
    KorimoConnectionClass::resetReloginBackoff();
  }
  // Keys that do not run out, for tests that need no login.
  static void useFixedKeys() {
    synchronizedOn(availableBucketsLock(), [] {
      auto& c = sharedCredentials();
      c.AccessKeyId = "FIXED";
      c.SecretAccessKey = "FIXED";
      c.Expires = Clock::shared().now() + 1h;
    });
  }
  std::shared_ptr<KorimoConnection> connection(const std::string& remotePath) {
    auto c = KorimoConnection::make({{"remotePath", remotePath}});
    c->setS3ClientFactory(plan_->around(store_->clients()));
    made_.push_back(c);
    return c;
  }

  std::shared_ptr<test::InMemoryS3> store_ = test::InMemoryS3::make();
  std::shared_ptr<test::S3Faults> plan_ = std::make_shared<test::S3Faults>();
  std::vector<std::shared_ptr<KorimoConnection>> made_;
  test::TempDir dir_;
};

TEST_F(KorimoInMemoryTest, ADownloadCutMidwayGoesOnOnlyWhileItGetsFurther) {
  useFixedKeys();
  const std::string object(10000, 'x');
  store_->putObject("data", "big.bin", object);
  auto data = connection("/data");

  plan_->fail(S3Call::GetObjectToFd, 1, S3Fault::cutAfter(3000));
  ASSERT_TRUE(test::succeeded(data->remoteDownload("/big.bin", dir_ / "once", nullptr)));
  EXPECT_EQ(readFile(dir_ / "once"), object);
  EXPECT_EQ(plan_->calls(S3Call::GetObjectToFd), 2);

  // Cut before any byte, every time: no progress, no second try.
  plan_->fail(S3Call::GetObjectToFd, 3, S3Fault::cutAfter(0), -1);
  const Error never = test::errorOf(data->remoteDownload("/big.bin", dir_ / "never", nullptr));
  EXPECT_TRUE(never.isPosix() && never.code == EIO) << never;
  EXPECT_NE(never.localizedDescription().find("Downloading /big.bin failed"), std::string::npos) << never;
  EXPECT_EQ(plan_->calls(S3Call::GetObjectToFd), 3);
}

using test::randomBytes;

TEST_F(KorimoInMemoryTest, ADownloadCutAt60PercentAsksOnlyForTheRestOfTheSameVersion) {
  useFixedKeys();
  const std::string object = randomBytes(10000, 1);
  store_->putObject("data", "big.bin", object);
  const std::string etag = store_->object("data", "big.bin")->etag;
  auto data = connection("/data");
  plan_->fail(S3Call::GetObjectToFd, 1, S3Fault::cutAfter(6000));
  VersionPin pin;
  ASSERT_TRUE(test::succeeded(data->remoteDownload("/big.bin", dir_ / "resumed", nullptr, &pin)));
  EXPECT_EQ(readFile(dir_ / "resumed"), object);
  EXPECT_EQ(pin.etag(), etag);
  const auto reads = plan_->reads();
  ASSERT_EQ(reads.size(), 2u);
  // Both tied to the version the listing named.
  EXPECT_EQ(reads[0].offset, 0u);
  EXPECT_EQ(reads[0].ifMatch, etag);
  EXPECT_EQ(reads[1].offset, 6000u);
  EXPECT_EQ(reads[1].ifMatch, etag);
}

TEST_F(KorimoInMemoryTest, AnObjectReplacedBetweenTwoRequestsOfOneVersionAnswersESTALE) {
  useFixedKeys();
  const std::string older = randomBytes(10000, 2);
  const std::string newer = randomBytes(10000, 3);
  store_->putObject("data", "big.bin", older);
  const std::string olderTag = store_->object("data", "big.bin")->etag;
  auto data = connection("/data");

  // The resume of a cut download finds the object replaced: nothing of the
  // newer version joins the older bytes, and the version is dropped.
  plan_->fail(S3Call::GetObjectToFd, 1, S3Fault::cutAfter(6000));
  plan_->before(S3Call::GetObjectToFd, 2, [&] { store_->putObject("data", "big.bin", newer); });
  VersionPin pin;
  const Error stale = test::errorOf(data->remoteDownload("/big.bin", dir_ / "copy", nullptr, &pin));
  EXPECT_TRUE(stale.isPosix() && stale.code == ESTALE) << stale;
  EXPECT_EQ(readFile(dir_ / "copy"), older.substr(0, 6000));
  EXPECT_EQ(pin.etag(), "");
  EXPECT_EQ(pin.drops(), 1u);
  const std::string newerTag = store_->object("data", "big.bin")->etag;

  // Ranged reads: of the pinned version only; one without a version is
  // tied to the one the listing named (the older one here, gone).
  char buffer[4];
  VersionPin old;
  ASSERT_TRUE(old.pin(olderTag));
  const Error refused = test::errorOf(data->remoteReadRange("/big.bin", 100, 4, buffer, &old));
  EXPECT_TRUE(refused.isPosix() && refused.code == ESTALE) << refused;
  EXPECT_EQ(old.etag(), "");
  VersionPin fresh;
  const Error listedGone = test::errorOf(data->remoteReadRange("/big.bin", 100, 4, buffer, &fresh));
  EXPECT_TRUE(listedGone.isPosix() && listedGone.code == ESTALE) << listedGone;
  EXPECT_EQ(fresh.etag(), "");
  VersionPin current;
  ASSERT_TRUE(current.pin(newerTag));
  ASSERT_TRUE(test::succeeded(data->remoteReadRange("/big.bin", 100, 4, buffer, &current)));
  EXPECT_EQ(std::string(buffer, 4), newer.substr(100, 4));
  EXPECT_EQ(current.etag(), newerTag);
}

// A read far ahead of a running download fetches its own range, tied to the
// version the download brings. When another client replaced the object
// between the download's first request and that range, the read never
// answers bytes of the newer version beside a copy of the older one: the
// download starts over on the newer version and the read takes its bytes
// from there.
TEST_F(KorimoInMemoryTest, AFarReadNeverJoinsTwoVersionsOfAnObject) {
  useFixedKeys();
  // The far read stays out of the object's last MiB, which no read is
  // answered before the copy was checked whole.
  const std::string older = randomBytes(12 << 20, 4);
  const std::string newer = randomBytes(12 << 20, 5);
  store_->putObject("data", "movie.bin", older);
  auto data = connection("/data");
  // The first GET brings 1 MiB and is cut; its resume is held until the
  // far read has asked for its range.
  std::promise<void> letGo;
  std::shared_future<void> released = letGo.get_future().share();
  plan_->fail(S3Call::GetObjectToFd, 1, S3Fault::cutAfter(1 << 20));
  plan_->before(S3Call::GetObjectToFd, 2, [released] { released.wait_for(30s); });

  std::string head(4096, '\0');
  Error error;
  ASSERT_EQ(data->readFile(std::string("/movie.bin"), nullptr, head.data(), head.size(), 0, &error), 4096) << error;
  EXPECT_TRUE(head == older.substr(0, 4096));
  ASSERT_TRUE(test::eventually([&] { return plan_->calls(S3Call::GetObjectToFd) == 2; }));
  const std::string olderTag = store_->object("data", "movie.bin")->etag;
  store_->putObject("data", "movie.bin", newer);

  const off_t farOffset = (9 << 20) + (1 << 19);
  auto far = std::async(std::launch::async, [&] {
    std::string bytes(65536, '\0');
    Error e;
    const long n = data->readFile(std::string("/movie.bin"), nullptr, bytes.data(), bytes.size(), farOffset, &e);
    return std::make_pair(n, bytes);
  });
  ASSERT_TRUE(test::eventually([&] { return plan_->calls(S3Call::GetObjectRange) >= 1; }));
  letGo.set_value();
  const auto [n, bytes] = far.get();
  ASSERT_EQ(n, 65536);
  EXPECT_TRUE(bytes == newer.substr(static_cast<std::size_t>(farOffset), 65536)) << "bytes of the older version";

  // The ranged request was tied to the older version; the copy is the
  // newer one, whole.
  const auto reads = plan_->reads();
  const auto ranged = std::find_if(reads.begin(), reads.end(),
                                   [](const test::S3ReadRecord& r) { return r.call == S3Call::GetObjectRange; });
  ASSERT_NE(ranged, reads.end());
  EXPECT_EQ(ranged->ifMatch, olderTag);
  auto entry = data->cachedFile("/movie.bin");
  ASSERT_TRUE(entry);
  ASSERT_TRUE(test::eventually([&] { return entry->state() == cacheObjState::none; }));
  EXPECT_TRUE(readFile(entry->localUrl()) == newer);
  EXPECT_EQ(entry->realFileSize(), static_cast<std::int64_t>(newer.size()));
}

TEST_F(KorimoInMemoryTest, RangedReadsAnswerTheBytesNotFoundOrAnEIOThatSaysWhy) {
  useFixedKeys();
  auto data = connection("/data");
  char buffer[16];
  struct Row {
    std::int64_t offset;
    std::size_t length;
    std::string expected;
  };
  for (const Row& row : {Row{1, 3, "rav"}, Row{3, 16, "vo"}, Row{5, 4, ""}, Row{50, 4, ""}}) {
    auto got = data->remoteReadRange("/dir/b.txt", row.offset, row.length, buffer);
    ASSERT_TRUE(test::succeeded(got)) << row.offset;
    EXPECT_EQ(std::string(buffer, *got), row.expected) << row.offset;
  }

  const Error missing = test::errorOf(data->remoteReadRange("/dir/none.txt", 0, 4, buffer));
  EXPECT_TRUE(missing.isPosix() && missing.code == ENOENT) << missing;

  plan_->fail(S3Call::GetObjectRange, plan_->calls(S3Call::GetObjectRange) + 1,
              S3Fault::reply(503, "SlowDown", "Please reduce your request rate."));
  const Error refused = test::errorOf(data->remoteReadRange("/dir/b.txt", 0, 4, buffer));
  EXPECT_TRUE(refused.isPosix() && refused.code == EIO) << refused;
  EXPECT_EQ(refused.localizedDescription(), "Reading bytes of /dir/b.txt failed: Please reduce your request rate.");
}

// Logged in through the test service's account API, so that a refused key
// can be renewed by a real login.
class KorimoInMemoryReloginTest : public KorimoInMemoryTest {
 protected:
  void SetUp() override {
    KORIMO_REQUIRE_TEST_SERVICE();
    KorimoInMemoryTest::SetUp();
    auto& service = TestService::shared();
    ASSERT_TRUE(service.reset());
    ASSERT_TRUE(service.addAccount("memory@example.org", "memory-pw"));
    ASSERT_TRUE(account::login("memory@example.org", "memory-pw"));
    ASSERT_TRUE(service.control("DELETE", "/requests"));
  }

  static int logins() {
    int n = 0;
    for (const auto& r : TestService::shared().recordedRequests()) n += r.value("service", "") == "iam" ? 1 : 0;
    return n;
  }
};

TEST_F(KorimoInMemoryReloginTest, ARefusedKeyIsRenewedByOneLoginAndTheCallRunsAgain) {
  auto data = connection("/data");
  auto root = connection("/");
  std::ofstream(dir_ / "new.txt") << "new bytes";
  char range[3] = {};
  struct Case {
    const char* what;
    std::function<Status()> call;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"a folder listing", [&] { return test::statusOf(data->listDirectory("/dir")); }, nullptr},
      {"an upload", [&] { return test::statusOf(data->remoteUpload(dir_ / "new.txt", "/dir/new.txt", nullptr)); },
       [&] { EXPECT_EQ(store_->object("data", "dir/new.txt")->bytes, "new bytes"); }},
      {"a download", [&] { return data->remoteDownload("/a.txt", dir_ / "a.txt", nullptr); },
       [&] { EXPECT_EQ(readFile(dir_ / "a.txt"), "alpha"); }},
      {"a ranged read", [&] { return test::statusOf(data->remoteReadRange("/a.txt", 1, 3, range)); },
       [&] { EXPECT_EQ(std::string(range, 3), "lph"); }},
      {"the bucket listing", [&] { return test::statusOf(root->listDirectory("/")); }, nullptr},
      {"a bucket creation", [&] { return data->createBucket("made"); },
       [&] { EXPECT_TRUE(store_->hasBucket("made")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string refused = currentKey();
    store_->refuseKey(refused);
    const int loginsBefore = logins();
    ASSERT_TRUE(test::succeeded(c.call()));
    EXPECT_EQ(logins(), loginsBefore + 1);
    EXPECT_NE(currentKey(), refused);
    EXPECT_EQ(store_->clientKeys().back(), currentKey()) << "the call ran again with the new key";
    if (c.check) c.check();
  }
}

TEST_F(KorimoInMemoryReloginTest, ARefusalAfterTheNewLoginIsTheAnswer) {
  auto data = connection("/data");
  plan_->fail(S3Call::ListObjects, 1, S3Fault::reply(403, "ExpiredToken", "The provided token has expired."), -1);
  EXPECT_EQ(test::rewordedErrorOf(data->listDirectory("/")), test::serviceMessage("The provided token has expired."));
  EXPECT_EQ(logins(), 1);
  EXPECT_EQ(plan_->calls(S3Call::ListObjects), 2);
}

TEST_F(KorimoInMemoryReloginTest, AFailedLoginPausesAndRequestsInThePauseSendNothing) {
  auto& service = TestService::shared();
  auto data = connection("/data");
  ASSERT_TRUE(service.setKnob("failStatus", {{"iam", {{"status", 503}, {"count", -1}}}}));
  store_->refuseKey(currentKey());
  const Error first = test::errorOf(data->listDirectory("/dir"));
  EXPECT_TRUE(first.isPosix() && first.code == EIO) << first;
  const int listings = plan_->calls(S3Call::ListObjects);
  const Error paused = test::errorOf(data->listDirectory("/dir/sub"));
  EXPECT_TRUE(paused.isPosix() && paused.code == EIO) << paused;
  EXPECT_EQ(plan_->calls(S3Call::ListObjects), listings) << "nothing sent in the pause";
  EXPECT_EQ(logins(), 1);

  // After the pause the next request logs in again and goes through.
  ASSERT_TRUE(service.setKnob("failStatus", nlohmann::json::object()));
  Clock::shared().advance(6s);
  ASSERT_TRUE(data->listDirectory("/dir/sub"));
  EXPECT_EQ(logins(), 2);
}

TEST_F(KorimoInMemoryReloginTest, ConcurrentRefusalsShareOneLogin) {
  auto data = connection("/data");
  ASSERT_TRUE(data->listDirectory("/"));  // the bucket's adapter is made
  store_->refuseKey(currentKey());
  // Slow listings: every thread's first request goes out with the old key.
  plan_->addLatency(S3Call::ListObjects, 30ms);
  std::vector<std::future<bool>> listings;
  for (const char* folder : {"/", "/dir", "/dir/sub", "/dir"}) {
    listings.push_back(std::async(std::launch::async, [&, folder] { return data->listDirectory(folder).ok(); }));
  }
  for (auto& listed : listings) EXPECT_TRUE(listed.get());
  EXPECT_EQ(logins(), 1);
}

}  // namespace
}  // namespace korimo

// Renewing the service keys when logging in again fails: the pace of the
// attempts, a logout during a slow re-login, and, against the local test
// service through a real mount on both routes, requests in a pause answered
// at once without reaching the service and a volume that recovers by itself
// once the service answers again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "backend/AccountApi.h"
#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "backend/ReloginBackoff.h"
#include "engine/EngineGlobals.h"
#include "engine/EngineTestSupport.h"
#include "engine/MountTestSupport.h"
#include "filemanager/VQFSyncServer.h"
#include "support/RecordingSyncServer.h"
#include "foundation/StderrCapture.h"
#include "foundation/UserDefaults.h"
#include "support/FrozenClock.h"
#include "support/TestService.h"
#include "support/MountRoute.h"

namespace korimo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TestService;

TEST(ReloginBackoffTest, PausesGrowToThreeMinutesAndASuccessStartsOver) {
  ReloginBackoff backoff;
  const Time t0 = Clock::shared().now();
  EXPECT_FALSE(backoff.waitingUntil(t0));
  std::vector<long long> pauses;
  for (int i = 0; i < 8; ++i) pauses.push_back(backoff.failed(t0).count());
  EXPECT_EQ(pauses, (std::vector<long long>{5000, 10000, 20000, 40000, 80000, 160000, 180000, 180000}));
  EXPECT_EQ(backoff.waitingUntil(t0 + 179s), t0 + 180s);
  EXPECT_FALSE(backoff.waitingUntil(t0 + 180s));
  // A request that needs the service waits only the shortest pause after
  // the last failure.
  EXPECT_EQ(backoff.requestWaitingUntil(t0 + 1s), t0 + 5s);
  EXPECT_FALSE(backoff.requestWaitingUntil(t0 + 5s));
  backoff.succeeded();
  EXPECT_FALSE(backoff.requestWaitingUntil(t0));
  EXPECT_FALSE(backoff.waitingUntil(t0));
  EXPECT_EQ(backoff.failed(t0), 5000ms);
}

// The re-login's exchange runs without the credentials lock: a logout in the
// meantime wins, and its late answer does not log the account back in.
TEST(ReloginRaceTest, ALogoutDuringASlowReloginStaysLoggedOut) {
  KORIMO_REQUIRE_TEST_SERVICE();
  auto& service = TestService::shared();
  ASSERT_TRUE(service.reset());
  ASSERT_TRUE(service.addAccount("race@example.org", "race-pw"));
  ASSERT_TRUE(account::login("race@example.org", "race-pw"));
  synchronizedOn(availableBucketsLock(), [] { sharedCredentials().Expires = Clock::shared().now(); });
  ASSERT_TRUE(service.setKnob("slowMs", {{"iam", 1500}}));
  ASSERT_TRUE(service.control("DELETE", "/requests"));
  auto relogin = std::async(std::launch::async, [] { return korimoConnectionClass().ensureUsableKeys(); });
  ASSERT_TRUE(test::eventually([&] { return !service.recordedRequests().empty(); })) << "the re-login is sent";

  korimoConnectionClass().logout();
  EXPECT_NE(relogin.wait_for(0s), std::future_status::ready) << "the logout did not wait for the service";
  EXPECT_FALSE(relogin.get());
  const KorimoCredentials after = synchronizedOn(availableBucketsLock(), [] { return sharedCredentials(); });
  EXPECT_EQ(after.Email, std::optional<std::string>("race@example.org"));
  EXPECT_FALSE(after.Password || after.AccessKeyId || after.SecretAccessKey) << "still logged out";
}

// What a read through the volume got: the bytes, or the errno.
struct ReadResult {
  int error = 0;
  std::string bytes;
};

ReadResult readAll(const fs::path& path) {
  ReadResult result;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, {}};
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result.error = errno;
    if (n <= 0) break;
    result.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

using test::Route;

class ReloginMountTest : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    KORIMO_REQUIRE_TEST_SERVICE();
    if (auto why = test::whyMountsUnavailable()) GTEST_SKIP() << *why;
    auto& service = TestService::shared();
    ASSERT_TRUE(service.reset());
    ASSERT_TRUE(service.addAccount("pace@example.org", "pace-pw"));
    ASSERT_TRUE(account::login("pace@example.org", "pace-pw"));
    ASSERT_TRUE(service.createBucket("vol"));
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
      ASSERT_TRUE(service.putObject("vol", name, std::string("contents of ") + name));
    }
    // A first pause long enough for every request below to fall into it on
    // any machine; the test moves the clock past it.
    KorimoConnectionClass::setReloginBackoffSteps({30s, 60s});
    KorimoConnectionClass::resetReloginBackoff();
    VQFSyncServer::setSharedInstance(std::make_shared<RecordingSyncServer>());
    standardUserDefaults().setBool(GetParam() == Route::hvd, forceHVDMountKey);
    baseConnectionClass().classSetup();
    setOsxfuseUsable(GetParam() == Route::fuse);
  }

  fs::path mountVolume() {
    const ConnectionOptions options = {{"remotePath", "/vol"}};
    auto status = korimoConnectionClass().mountChecked(options);
    auto connection = korimoConnectionClass().connectionForOptions(options, false);
    if (!connection) return {};
    cleanup_.add(connection);
    EXPECT_TRUE(status) << status.error();
    auto path = connection->mountPath();
    if (!path || !test::eventually([&] { return platform::isMountPoint(*path); })) return {};
    return *path;
  }

  // Recorded requests of one service whose path holds `part`.
  static std::size_t requestsTo(const std::string& service, const std::string& part = "") {
    std::size_t n = 0;
    for (const auto& r : TestService::shared().recordedRequests()) {
      if (r.value("service", "") == service && r.value("path", "").find(part) != std::string::npos) ++n;
    }
    return n;
  }

  test::RecordingShell shell_;
  test::MountCleanup cleanup_;
};

TEST_P(ReloginMountTest, AFailedReloginIsTriedAgainAfterItsPauseAndTheVolumeRecovers) {
  auto& service = TestService::shared();
  const fs::path root = mountVolume();
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(readAll(root / "a.txt").bytes, "contents of a.txt");

  // The service refuses the keys in use, and its login is down.
  ASSERT_TRUE(service.setKnob("failStatus", {{"iam", {{"status", 503}, {"count", -1}}}}));
  ASSERT_TRUE(service.control("POST", "/expire-keys", nlohmann::json::object()));
  ASSERT_TRUE(service.control("DELETE", "/requests"));
  test::StderrCapture log;
  for (const char* name : {"b.txt", "c.txt", "d.txt"}) EXPECT_EQ(readAll(root / name).error, EIO) << name;
  // One login for all of them; once the key was refused, nothing more was
  // sent with it.
  EXPECT_EQ(requestsTo("iam"), 1u);
  EXPECT_EQ(requestsTo("s3", "/vol/c.txt") + requestsTo("s3", "/vol/d.txt"), 0u);

  // The service answers again: after the pause the next request logs in
  // again, and the volume works without a remount.
  ASSERT_TRUE(service.setKnob("failStatus", nlohmann::json::object()));
  Clock::shared().advance(31s);
  EXPECT_EQ(readAll(root / "c.txt").bytes, "contents of c.txt");
  EXPECT_EQ(readAll(root / "d.txt").bytes, "contents of d.txt");
  EXPECT_EQ(requestsTo("iam"), 2u);
  const std::string lines = log.finish();
  EXPECT_EQ(occurrences(lines, "Logging in to the service again failed"), 1) << lines;
  EXPECT_EQ(occurrences(lines, "Logged in to the service again"), 1) << lines;
}

// Logins keep failing until the pause between the attempts nobody asks for
// has grown to 80 s; once the service accepts logins again, the next file
// call that needs it logs in at once (5 s after the last attempt) instead
// of failing until that pause is over.
TEST_P(ReloginMountTest, ARequestBringsTheNextLoginForward) {
  auto& service = TestService::shared();
  const fs::path root = mountVolume();
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(readAll(root / "a.txt").bytes, "contents of a.txt");
  KorimoConnectionClass::setReloginBackoffSteps({5s, 180s});
  ASSERT_TRUE(service.setKnob("failStatus", {{"iam", {{"status", 503}, {"count", -1}}}}));
  ASSERT_TRUE(service.control("POST", "/expire-keys", nlohmann::json::object()));
  ASSERT_TRUE(service.control("DELETE", "/requests"));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(readAll(root / "b.txt").error, EIO);
    Clock::shared().advance(6s);
  }
  EXPECT_EQ(requestsTo("iam"), 5u) << "a request 6 s after a failed login did not try again";

  ASSERT_TRUE(service.setKnob("failStatus", nlohmann::json::object()));
  EXPECT_EQ(readAll(root / "b.txt").bytes, "contents of b.txt");
  EXPECT_EQ(requestsTo("iam"), 6u);
}

// The service refuses the re-login once ("Password incorrect") and lifts
// the refusal 40 s later: the stored login stays, the next request after the
// pause (here the upload's own retry) logs in again, and the file written
// meanwhile reaches the service without a restart. The clock runs 20 times
// faster, with the program's own pauses (5 s, growing to a minute).
TEST_P(ReloginMountTest, ARefusedPasswordIsTriedAgainAndThePendingUploadGoes) {
  auto& service = TestService::shared();
  const fs::path root = mountVolume();
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(readAll(root / "a.txt").bytes, "contents of a.txt");
  KorimoConnectionClass::setReloginBackoffSteps({});
  struct NormalTime {
    ~NormalTime() { Clock::shared().setScale(1.0); }
  } normalTime;
  Clock::shared().setScale(20);

  ASSERT_TRUE(service.setKnob("wrongPassword", true));
  ASSERT_TRUE(service.setKnob("expireKeys", true));
  ASSERT_TRUE(service.control("DELETE", "/requests"));
  test::StderrCapture log;
  const std::string bytes = "written while the login was refused";
  {
    std::ofstream out(root / "pending.txt", std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.flush());
  }
  // The upload's request is refused with the old key, and so is the
  // re-login it starts.
  ASSERT_TRUE(test::eventually([&] { return requestsTo("iam") >= 1; }, 60s)) << "no re-login was sent";
  const Time refused = Clock::shared().now();
  ASSERT_TRUE(test::eventually([&] { return Clock::shared().now() - refused >= 40s; }, 60s));
  ASSERT_TRUE(service.setKnob("wrongPassword", false));

  EXPECT_TRUE(test::eventually([&] { return service.getObject("vol", "pending.txt") == bytes; }, 60s))
      << "the pending upload did not reach the service";
  EXPECT_GE(requestsTo("iam"), 2u);
  EXPECT_EQ(synchronizedOn(availableBucketsLock(), [] { return sharedCredentials().Password; }),
            std::optional<std::string>("pace-pw"))
      << "the stored login is kept";
  EXPECT_EQ(readAll(root / "b.txt").bytes, "contents of b.txt");
  const std::string lines = log.finish();
  EXPECT_NE(lines.find("Logging in to the service again failed (Password incorrect); the next attempt is in 5.0 s"),
            std::string::npos)
      << lines;
  EXPECT_EQ(occurrences(lines, "Logged in to the service again"), 1) << lines;
}

// A refusal that outlasts every retry of an upload: the files written
// before and during it are never given up, the login is tried again on its
// own, what the client holds (cached listings and copies, a file not
// uploaded yet) stays readable after the listings expired, and once the
// refusal is lifted every file reaches the service without a restart or a
// request of the user. The clock runs 20 times faster.
TEST_P(ReloginMountTest, ALongRefusalLosesNoUploadAndKeepsLocalContentReadable) {
  auto& service = TestService::shared();
  const fs::path root = mountVolume();
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(readAll(root / "a.txt").bytes, "contents of a.txt");
  KorimoConnectionClass::setReloginBackoffSteps({5s, 40s});
  struct NormalTime {
    ~NormalTime() { Clock::shared().setScale(1.0); }
  } normalTime;
  Clock::shared().setScale(20);

  ASSERT_TRUE(service.setKnob("wrongPassword", true));
  ASSERT_TRUE(service.setKnob("expireKeys", true));
  ASSERT_TRUE(service.control("DELETE", "/requests"));
  test::StderrCapture log;
  const Time refused = Clock::shared().now();
  auto write = [&](const std::string& name) {
    std::ofstream out(root / name, std::ios::binary);
    out << "written while refused: " << name;
    return static_cast<bool>(out.flush());
  };
  ASSERT_TRUE(write("first.txt"));
  ASSERT_TRUE(write("second.txt"));

  // More failed attempts than the retry limit allows for other failures,
  // and the listings expired (they live at most two minutes).
  ASSERT_TRUE(test::eventually(
      [&] { return Clock::shared().now() - refused >= 150s && requestsTo("iam") >= 4; }, 60s))
      << "the login was not tried again on its own";
  auto notifications = [&] {
    std::lock_guard hold(shell_.shell->mu);
    return shell_.shell->notifications.size();
  };
  EXPECT_EQ(notifications(), 0u) << "an upload was given up";
  const std::vector<std::string> names = [&] {
    std::vector<std::string> listed;
    for (const auto& item : fs::directory_iterator(root)) listed.push_back(item.path().filename().string());
    std::sort(listed.begin(), listed.end());
    return listed;
  }();
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt", "first.txt", "second.txt"}));
  std::error_code ec;
  EXPECT_EQ(fs::file_size(root / "a.txt", ec), std::string("contents of a.txt").size()) << ec.message();
  EXPECT_EQ(readAll(root / "a.txt").bytes, "contents of a.txt");
  EXPECT_EQ(readAll(root / "first.txt").bytes, "written while refused: first.txt");
  EXPECT_EQ(readAll(root / "b.txt").error, EIO) << "never read, so not held here";

  ASSERT_TRUE(service.setKnob("wrongPassword", false));
  ASSERT_TRUE(service.setKnob("expireKeys", false));
  for (const char* name : {"first.txt", "second.txt"}) {
    EXPECT_TRUE(test::eventually(
        [&] { return service.getObject("vol", name) == std::string("written while refused: ") + name; }, 60s))
        << name << " did not reach the service";
  }
  EXPECT_EQ(notifications(), 0u);
  const std::string lines = log.finish();
  EXPECT_GE(occurrences(lines, "waiting for a login to the service..."), 7) << lines;
  EXPECT_EQ(occurrences(lines, "Logged in to the service again"), 1) << lines;
}

INSTANTIATE_TEST_SUITE_P(Routes, ReloginMountTest, ::testing::Values(Route::fuse, Route::hvd),
                         [](const ::testing::TestParamInfo<Route>& param) {
                           return std::string(param.param == Route::fuse ? "Fuse" : "Hvd");
                         });

}  // namespace
}  // namespace korimo

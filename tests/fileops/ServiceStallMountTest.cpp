// Calls on a real mount of the service connection, both routes, while the
// service stalls: its process stopped (its connections stay open and
// nothing answers), or one object's download trickling. Every call answers
// within the call time limit (shortened here to a few seconds of real
// time, with the process clock at real speed so that no other limit of the
// engine hides it), with EIO where it needs the service; listings and reads
// go on when the service answers again; and a download too slow to serve
// its readers makes way for a fresh one. A call with no reply begins an
// outage, and the remote-change poll ends it once the service runs again.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/ServiceMountTest.h"
#include "engine/ClassSetup.h"
#include "engine/cache/cacheObj.h"
#include "fileops/ServiceVolumeFiles.h"
#include "foundation/CallDeadline.h"
#include "platform/http/ServiceLink.h"

namespace korimo::test {
namespace {

using namespace std::chrono_literals;

// What a call answered: 0, or the errno of its failure.
struct Answer {
  int error = 0;
  std::string bytes;  // what a read brought
  std::size_t count = 0;  // entries of a listing
};

Answer statOf(const std::string& path) {
  struct stat st {};
  return {::stat(path.c_str(), &st) == 0 ? 0 : errno, {}, 0};
}

Answer listingOf(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return {errno, {}, 0};
  Answer answer;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") ++answer.count;
  }
  answer.error = errno;
  ::closedir(dir);
  return answer;
}

// The first `size` bytes of a file (all of it when size is 0), read by one
// open and read(2) calls, as head and cat do.
Answer readOf(const std::string& path, std::size_t size = 0) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return {errno, {}, 0};
  Answer answer;
  std::string buffer(size != 0 ? size : 1 << 16, '\0');
  for (;;) {
    const std::size_t want = size != 0 ? size - answer.bytes.size() : buffer.size();
    if (want == 0) break;
    const ssize_t n = ::read(file.fd, buffer.data(), want);
    if (n < 0) return {errno, answer.bytes, 0};
    if (n == 0) break;
    answer.bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return answer;
}

// A call run on a thread of its own, timed in real time.
struct Timed {
  std::optional<Answer> answer;  // none: still running after the patience
  std::chrono::milliseconds took{0};
};

// Runs `call`; when it has not answered within `patience`, runs `unblock`
// (which lets the service answer) and then waits for it, so that no test
// ends with a call of its own volume still running.
Timed timed(const std::function<Answer()>& call, std::chrono::milliseconds patience,
            const std::function<void()>& unblock) {
  const auto start = std::chrono::steady_clock::now();
  auto running = std::async(std::launch::async, call);
  Timed result;
  if (running.wait_for(patience) == std::future_status::ready) {
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    result.answer = running.get();
    return result;
  }
  unblock();
  running.wait();
  result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return result;
}

class ServiceStallMountTest : public ServiceMountTest {
 protected:
  // Seconds of real time a call may take here.
  static constexpr double kLimit = 2.0;
  // A system call makes a few requests of the kernel (a lookup whose
  // answer was an error is made once more before the call gives up); the
  // rest is room for a loaded machine. Without the limit these calls take
  // 30 s and more, or as long as the stall.
  static constexpr std::chrono::milliseconds kPatience{static_cast<int>(3 * kLimit * 1000) + 3000};

  ServiceStallMountTest() : ServiceMountTest(1.0) {}
  void SetUp() override {
    previousLimit_ = callTimeLimit();
    setCallTimeLimit(kLimit);
    ServiceMountTest::SetUp();
  }
  void TearDown() override {
    setCallTimeLimit(previousLimit_);
    ServiceMountTest::TearDown();
  }

 private:
  double previousLimit_ = 25.0;
};

TEST_P(ServiceStallMountTest, CallsAnswerWithinTheLimitWhileTheServiceIsStoppedAndGoOnAfter) {
  putObject("/c1/s01", "cached content");
  std::map<std::string, std::string> big;
  for (int i = 0; i < 40; ++i) big["big/f" + std::to_string(1000 + i)] = "file " + std::to_string(i);
  ASSERT_TRUE(TestService::shared().putObjects(bucket, big));
  const std::string m = mountAndWait();
  ASSERT_FALSE(m.empty());

  // The file's content is cached and both folders were listed.
  ASSERT_EQ(readOf(m + "/c1/s01").bytes, "cached content");
  ASSERT_EQ(listingOf(m + "/big").count, big.size());
  // Both listings expire (of the volume's 120 s), and so do the kernel's
  // own entry and attribute caches (1 s of real time).
  Clock::shared().advance(std::chrono::seconds(130));
  std::this_thread::sleep_for(1200ms);

  SuspendedService stall;
  ASSERT_TRUE(stall.suspended());
  struct Call {
    const char* what;
    std::function<Answer()> run;
  };
  const Call calls[] = {
      {"stat of a cached file whose listing expired", [&] { return statOf(m + "/c1/s01"); }},
      {"listing of a big folder", [&] { return listingOf(m + "/big"); }},
      {"stat of a file of the big folder", [&] { return statOf(m + "/big/f1015"); }},
  };
  for (const Call& call : calls) {
    Timed t = timed(call.run, kPatience, [&] { stall.resume(); });
    ASSERT_TRUE(t.answer) << call.what << ": still waiting after " << t.took.count() << " ms";
    EXPECT_TRUE(t.answer->error == 0 || t.answer->error == EIO)
        << call.what << ": " << std::strerror(t.answer->error);
  }
  stall.resume();

  // The service answers again: so do the listings and the files.
  EXPECT_TRUE(eventually([&] { return listingOf(m + "/big").count == big.size(); }, 30s));
  EXPECT_TRUE(eventually([&] { return statOf(m + "/big/f1015").error == 0; }, 30s));
  EXPECT_EQ(readOf(m + "/c1/s01").bytes, "cached content");
}

TEST_P(ServiceStallMountTest, ATricklingDownloadHoldsNoReadAndMakesWayForAFreshOne) {
  const std::string bytes = randomBytes(300 << 10, 21);
  putObject("/t.bin", bytes);
  // The whole object at 20 bytes a second; ranged requests at full speed.
  ASSERT_TRUE(TestService::shared().setKnob("s3GetThrottle", {{"bytesPerSecond", 20}, {"keyPattern", "^t\\.bin$"}}));
  const std::string m = mountAndWait();
  ASSERT_FALSE(m.empty());
  auto liftThrottle = [] { (void)TestService::shared().setKnob("s3GetThrottle", nullptr); };

  // head -c 100
  Timed head = timed([&] { return readOf(m + "/t.bin", 100); }, kPatience, liftThrottle);
  ASSERT_TRUE(head.answer) << "the read was held by the trickling download for " << head.took.count() << " ms";
  ASSERT_EQ(head.answer->error, 0) << std::strerror(head.answer->error);
  EXPECT_EQ(head.answer->bytes, bytes.substr(0, 100));

  // Once the object comes at full speed again, a new reader gets it whole
  // from a fresh download, not from the one still trickling.
  liftThrottle();
  Timed whole = timed([&] { return readOf(m + "/t.bin"); }, kPatience, [] {});
  ASSERT_TRUE(whole.answer) << "the new reader waited " << whole.took.count() << " ms";
  ASSERT_EQ(whole.answer->error, 0) << std::strerror(whole.answer->error);
  EXPECT_TRUE(whole.answer->bytes == bytes) << "read " << whole.answer->bytes.size() << " bytes";
  EXPECT_TRUE(eventually([&] {
    auto entry = connection_->cachedFile("/t.bin");
    return entry && entry->state() == cacheObjState::none;
  }));
}

// The outage as the service-link watch sees it: a call on the volume that
// gets no reply from the stopped service (its TLS handshake stalls, or its
// request is never answered) begins it; once the service runs again, the
// remote-change poll alone, with no use of the volume, ends it.
TEST_P(ServiceStallMountTest, AnOutageBeginsWithNoReplyAndEndsWithThePollAlone) {
  putObject("/c1/s01", "content");
  const std::string m = mountAndWait();
  ASSERT_FALSE(m.empty());
  // Connections and waits of a second: less than the call's limit.
  ASSERT_TRUE(sendFilesInSmallParts([](platform::S3Client& client) {
    client.setConnectTimeout(1s);
    client.setIdleTimeout(1s);
  }));
  ASSERT_EQ(listingOf(m + "/c1").count, 1u);
  Clock::shared().advance(std::chrono::seconds(130));
  std::this_thread::sleep_for(1200ms);
  platform::resetServiceLinkForTesting();

  SuspendedService stall;
  ASSERT_TRUE(stall.suspended());
  Timed t = timed([&] { return listingOf(m + "/c1"); }, kPatience, [&] { stall.resume(); });
  ASSERT_TRUE(t.answer) << "still waiting after " << t.took.count() << " ms";
  EXPECT_TRUE(eventually([] { return !platform::serviceReachable(); }, 10s))
      << "a call that got no reply from the stopped service began no outage";

  stall.resume();
  // The volume answers again and has nothing more under way; the outage
  // is taken to go on, and only the poll may end it.
  EXPECT_TRUE(eventually([&] { return listingOf(m + "/c1").count == 1; }, 30s));
  platform::noteServiceUnreachable("still taken for out of reach");
  deltaPoll();
  EXPECT_TRUE(eventually([] { return platform::serviceReachable(); }, 10s))
      << "the poll did not ask the service";
  platform::resetServiceLinkForTesting();
}

INSTANTIATE_TEST_SUITE_P(Routes, ServiceStallMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

// Calls on a real mount of the service connection, both routes, while the
// service stalls: its process stopped (its connections stay open and
// nothing answers), or one object's download trickling. Every call answers
// within the call time limit (shortened here to a few seconds of real
// time, with the process clock at real speed so that no other limit of the
// engine hides it), with EIO where it needs the service; what is held here
// (a cached file, a folder's last listing, a file not uploaded yet) answers
// at once; listings and reads go on when the service answers again; and a
// download too slow to serve its readers makes way for a fresh one. The
// limit measures a stall only: a listing whose pages keep coming, a read
// whose bytes keep coming and many readers of a slow but answering service
// take longer than it and succeed. A call with no reply begins an outage,
// and the remote-change poll ends it once the service runs again.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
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

 protected:
  double previousLimit_ = 25.0;  // the limit a user has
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

// With the time limits a user has (the client's own connect and stall
// limits, the call's stall limit), a stopped service (connections accepted,
// nothing answered) is told as out of reach no later than the first error
// a call on the volume answers for it: the user never meets an EIO before
// the notice that explains it. A request waiting for its reply tells it
// once it has waited 10 s; one that sent a body, when it gives up.
TEST_P(ServiceStallMountTest, AnOutageIsToldNoLaterThanTheFirstErrorItCauses) {
  setCallTimeLimit(previousLimit_);
  putObject("/c1/s01", "content never read");
  const std::string m = mountAndWait();
  ASSERT_FALSE(m.empty());
  ASSERT_EQ(listingOf(m + "/c1").count, 1u);
  using Steady = std::chrono::steady_clock;
  // The first "out of reach"; shared with the listener, which may still be
  // running on a request's thread when the test lets go of it.
  struct Told {
    std::mutex lock;
    std::optional<Steady::time_point> at;  // under lock
  };
  auto toldOutage = std::make_shared<Told>();
  platform::setServiceLinkListener([toldOutage](bool reachable, const std::string&) {
    std::lock_guard<std::mutex> hold(toldOutage->lock);
    if (!reachable && !toldOutage->at) toldOutage->at = Steady::now();
  });

  struct Call {
    const char* what;
    std::function<Answer()> run;
    bool toldWhileWaiting;  // told after 10 s, not only at the error
  };
  const Call calls[] = {
      {"read of a file never read", [&] { return readOf(m + "/c1/s01"); }, true},
      {"mkdir", [&] { return Answer{::mkdir((m + "/c1/made").c_str(), 0755) == 0 ? 0 : errno, {}, 0}; }, false},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.what);
    platform::resetServiceLinkForTesting();
    {
      std::lock_guard<std::mutex> hold(toldOutage->lock);
      toldOutage->at.reset();
    }
    SuspendedService stall;
    ASSERT_TRUE(stall.suspended());
    const Steady::time_point start = Steady::now();
    Timed t = timed(call.run, 150s, [&] { stall.resume(); });
    const Steady::time_point answeredAt = Steady::now();
    stall.resume();
    ASSERT_TRUE(t.answer) << "still waiting after " << t.took.count() << " ms";
    EXPECT_EQ(t.answer->error, EIO) << std::strerror(t.answer->error);
    std::optional<Steady::time_point> told;
    {
      std::lock_guard<std::mutex> hold(toldOutage->lock);
      told = toldOutage->at;
    }
    ASSERT_TRUE(told) << "an EIO after " << t.took.count() << " ms, and no outage told";
    EXPECT_LE(*told, answeredAt) << "the outage was told "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(*told - answeredAt).count()
                                 << " ms after the error it caused";
    // 10 s, and room for a loaded machine.
    if (call.toldWhileWaiting) {
      EXPECT_LT(*told - start, 16s);
    }
  }
  platform::setServiceLinkListener(nullptr);
  platform::resetServiceLinkForTesting();
}

// With the service stopped, what is held here answers at once: the stat
// and the content of a cached file whose listing expired, the folder's
// last listing with the file written here and not uploaded; a name the
// held listing lacks needs the service and answers EIO within the limit.
TEST_P(ServiceStallMountTest, WhatIsHeldHereAnswersAtOnceWhileTheServiceIsStopped) {
  setCallTimeLimit(8.0);  // "at once" is well below it
  putObject("/h/cached.txt", "cached content");
  putObject("/h/other.txt", "other");
  const std::string m = mountAndWait();
  ASSERT_FALSE(m.empty());
  ASSERT_EQ(readOf(m + "/h/cached.txt").bytes, "cached content");
  ASSERT_EQ(listingOf(m + "/h").count, 2u);
  {
    Descriptor made{::open((m + "/h/new.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)};
    ASSERT_GE(made.fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(made.fd, "new", 3), 3);
  }
  std::this_thread::sleep_for(1200ms);  // the kernel's caches expire

  SuspendedService stall;
  ASSERT_TRUE(stall.suspended());
  // The listing expires only now: no fresh one can come in.
  Clock::shared().advance(std::chrono::seconds(130));
  const auto atOnce = std::chrono::milliseconds(2500);
  Timed stat = timed([&] { return statOf(m + "/h/cached.txt"); }, kPatience * 4, [&] { stall.resume(); });
  ASSERT_TRUE(stat.answer);
  EXPECT_EQ(stat.answer->error, 0) << std::strerror(stat.answer->error);
  EXPECT_LT(stat.took, atOnce);
  Timed read = timed([&] { return readOf(m + "/h/cached.txt"); }, kPatience * 4, [&] { stall.resume(); });
  ASSERT_TRUE(read.answer);
  EXPECT_EQ(read.answer->bytes, "cached content");
  EXPECT_LT(read.took, atOnce);
  Timed list = timed([&] { return listingOf(m + "/h"); }, kPatience * 4, [&] { stall.resume(); });
  ASSERT_TRUE(list.answer);
  EXPECT_EQ(list.answer->error, 0) << std::strerror(list.answer->error);
  EXPECT_EQ(list.answer->count, 3u) << "the held listing with the file not uploaded yet";
  EXPECT_LT(list.took, atOnce);
  Timed missing = timed([&] { return statOf(m + "/h/unknown"); }, kPatience * 4, [&] { stall.resume(); });
  ASSERT_TRUE(missing.answer) << "a name the held listing lacks waited past the limit";
  EXPECT_EQ(missing.answer->error, EIO) << std::strerror(missing.answer->error);
  stall.resume();
  EXPECT_TRUE(eventually([&] { return object("/h/new.txt") == std::optional<std::string>("new"); }, 30s));
}

// Lookups of names the held listing lacks wait for the service; while a
// program keeps making them, the names the listing shows and the listing
// itself still answer at once.
TEST_P(ServiceStallMountTest, MissingNamesWaitingForTheServiceHoldBackNoListedName) {
  setCallTimeLimit(8.0);  // "at once" is well below it
  std::map<std::string, std::string> files;
  for (int i = 0; i < 20; ++i) files["h/f" + std::to_string(100 + i)] = "file " + std::to_string(i);
  ASSERT_TRUE(TestService::shared().putObjects(bucket, files));
  const std::string m = mountAndWait();
  ASSERT_FALSE(m.empty());
  ASSERT_EQ(listingOf(m + "/h").count, files.size());
  std::this_thread::sleep_for(1200ms);  // the kernel's caches expire

  SuspendedService stall;
  ASSERT_TRUE(stall.suspended());
  Clock::shared().advance(std::chrono::seconds(130));
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 3; ++t) {
    askers.emplace_back([&, t] {
      for (int n = 0; !stop.load(); ++n) {
        (void)statOf(m + "/h/missing" + std::to_string(t) + "-" + std::to_string(n));
        ++asked;
      }
    });
  }
  std::this_thread::sleep_for(300ms);  // the missing names are waiting
  const auto atOnce = std::chrono::milliseconds(2500);
  for (const char* name : {"/h/f105", "/h/f110", "/h/f119"}) {
    Timed stat = timed([&] { return statOf(m + name); }, kPatience * 4, [&] { stall.resume(); });
    ASSERT_TRUE(stat.answer) << name;
    EXPECT_EQ(stat.answer->error, 0) << name << ": " << std::strerror(stat.answer->error);
    EXPECT_LT(stat.took, atOnce) << name;
  }
  Timed list = timed([&] { return listingOf(m + "/h"); }, kPatience * 4, [&] { stall.resume(); });
  ASSERT_TRUE(list.answer);
  EXPECT_EQ(list.answer->error, 0) << std::strerror(list.answer->error);
  EXPECT_EQ(list.answer->count, files.size());
  EXPECT_LT(list.took, atOnce);
  stop.store(true);
  stall.resume();
  for (auto& asker : askers) asker.join();
}

// A listing whose pages come slowly but steadily takes several times the
// limit, and is waited for to its end.
TEST_P(ServiceStallMountTest, AListingWhosePagesKeepComingIsWaitedForPastTheLimit) {
  std::map<std::string, std::string> many;
  for (int i = 0; i < 300; ++i) many["many/f" + std::to_string(1000 + i)] = "file";
  ASSERT_TRUE(TestService::shared().putObjects(bucket, many));
  const std::string m = mountAndWait();
  ASSERT_FALSE(m.empty());
  ASSERT_TRUE(TestService::shared().setKnob("s3ListPageSize", 20));
  ASSERT_TRUE(TestService::shared().setKnob("s3GetLatencyMs", 500));  // 15 pages: 7.5 s
  const auto patience = std::chrono::milliseconds(60000);
  Timed list = timed([&] { return listingOf(m + "/many"); }, patience, [] {});
  ASSERT_TRUE(list.answer);
  EXPECT_EQ(list.answer->error, 0) << std::strerror(list.answer->error);
  EXPECT_EQ(list.answer->count, many.size());
  EXPECT_GT(list.took, std::chrono::milliseconds(static_cast<int>(kLimit * 1000)))
      << "the listing was not slower than the limit: nothing was shown";
}

// Reads whose bytes keep coming take longer than the limit and are served:
// one read of a file that arrives slowly, and many cold readers at once of
// a service that is slow to answer each request.
TEST_P(ServiceStallMountTest, ReadsWhoseBytesKeepComingAreServedPastTheLimit) {
  const std::string slow = randomBytes(500 << 10, 7);
  putObject("/slow.bin", slow);
  std::map<std::string, std::string> files;
  for (int i = 0; i < 64; ++i) {
    std::string text;
    while (text.size() < (200u << 10)) {
      text += "line " + std::to_string(text.size()) + " of file " + std::to_string(i) + "\n";
    }
    files["cold/r" + std::to_string(i)] = text;
  }
  ASSERT_TRUE(TestService::shared().putObjects(bucket, files));
  const std::string m = mountAndWait();
  ASSERT_FALSE(m.empty());
  ASSERT_EQ(listingOf(m + "/cold").count, files.size());

  // 100 KiB a second, ranged requests too: 5 s for the whole file.
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3GetThrottle", {{"bytesPerSecond", 100 << 10}, {"keyPattern", "^slow\\.bin$"}, {"ranged", true}}));
  Timed whole = timed([&] { return readOf(m + "/slow.bin"); }, std::chrono::milliseconds(60000), [] {});
  ASSERT_TRUE(whole.answer);
  EXPECT_EQ(whole.answer->error, 0) << std::strerror(whole.answer->error);
  EXPECT_TRUE(whole.answer->bytes == slow) << "read " << whole.answer->bytes.size() << " bytes";
  EXPECT_GT(whole.took, std::chrono::milliseconds(static_cast<int>(kLimit * 1000)));
  ASSERT_TRUE(TestService::shared().setKnob("s3GetThrottle", nullptr));

  // Every GET answers after two fifths of the limit (a slow service: five
  // seconds of the real 25), so that the 64 readers together take several
  // times the limit; the rest of the limit is the margin of a slow build.
  ASSERT_TRUE(TestService::shared().setKnob("s3GetLatencyMs", static_cast<int>(kLimit * 400)));
  std::vector<std::future<Answer>> readers;
  for (const auto& [key, bytes] : files) {
    readers.push_back(std::async(std::launch::async, [&, key = key] { return readOf(m + "/" + key); }));
  }
  int failed = 0;
  int index = 0;
  for (const auto& [key, bytes] : files) {
    const Answer got = readers[index++].get();
    if (got.error != 0 || got.bytes != bytes) {
      ++failed;
      ADD_FAILURE() << key << ": " << (got.error != 0 ? std::strerror(got.error) : "other bytes");
    }
  }
  EXPECT_EQ(failed, 0);
}

// A file on the service changed here (saved through a temporary file) and
// removed while the service is stopped: once while its upload runs against
// the stopped service, once while the upload still waits (the removal is
// sent and never answered; the stopped service may carry it out once it
// runs again). The unlink answers an error within the limit and nothing
// changed: the file reads its newest content, its pending record is kept,
// and once the service runs again the newest content ends on the service.
TEST_P(ServiceStallMountTest, AnUnlinkThatAnswersAnErrorWhileTheServiceIsStoppedKeepsTheChange) {
  struct Case {
    const char* what;
    bool uploadRuns;
  };
  const Case cases[] = {{"its upload runs", true}, {"its upload waits", false}};
  for (std::size_t i = 0; i < std::size(cases); ++i) putObject("/d/doc" + std::to_string(i) + ".txt", "old");
  const std::string m = mountAndWait();
  ASSERT_FALSE(m.empty());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string name = "/d/doc" + std::to_string(i) + ".txt";
    ASSERT_EQ(readOf(m + name).bytes, "old");
    const std::string newest = std::string("newest, ") + c.what;
    {
      Descriptor made{::open((m + "/d/.doc.tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
      ASSERT_GE(made.fd, 0) << std::strerror(errno);
      ASSERT_EQ(::write(made.fd, newest.data(), newest.size()), static_cast<ssize_t>(newest.size()));
      ASSERT_EQ(made.close(), 0) << std::strerror(errno);
      ASSERT_EQ(::rename((m + "/d/.doc.tmp").c_str(), (m + name).c_str()), 0) << std::strerror(errno);
    }

    SuspendedService stall;
    ASSERT_TRUE(stall.suspended());
    if (c.uploadRuns) {
      // The quiet time (5 s) passes, and the upload is sent to the stopped
      // service.
      ASSERT_TRUE(eventually(
          [&] {
            return synchronizedOn(connection_->cachedFiles,
                                  [&] { return connection_->uploadsOnTheWire.count(name) != 0; });
          },
          30s))
          << "the upload did not start";
    }
    Timed removal = timed([&] { return Answer{::unlink((m + name).c_str()) == 0 ? 0 : errno, {}, 0}; }, kPatience,
                          [&] { stall.resume(); });
    ASSERT_TRUE(removal.answer) << "the unlink still waited after " << removal.took.count() << " ms";
    EXPECT_NE(removal.answer->error, 0) << "the stopped service cannot have removed the object";
    Timed kept = timed([&] { return readOf(m + name); }, kPatience, [&] { stall.resume(); });
    ASSERT_TRUE(kept.answer);
    EXPECT_EQ(kept.answer->error, 0) << std::strerror(kept.answer->error);
    EXPECT_EQ(kept.answer->bytes, newest) << "the failed unlink dropped the change";
    EXPECT_TRUE(hasPendingRecordFor(name)) << "the failed unlink dropped the record";
    stall.resume();

    EXPECT_TRUE(eventually([&] { return uploadsQuiet() && object(name) == std::optional<std::string>(newest); }, 60s))
        << "the newest content did not reach the service";
    // A removal the service carried out late came before the upload.
    settle(std::chrono::milliseconds(500));
    EXPECT_EQ(object(name), std::optional<std::string>(newest));
    EXPECT_EQ(readOf(m + name).bytes, newest);
  }
}

// A write into a file whose content is not held here brings the content in
// first. While the service is stopped that download makes no progress, so
// the write answers EIO within the stall limit like every other call (it
// waited for a transfer's limits, about a minute, before), nothing changes
// on the service, and the same write goes through once it answers again.
TEST_P(ServiceStallMountTest, AWriteIntoAFileNotHeldHereAnswersWithinTheLimit) {
  putObject("/w/notes.txt", "stored");
  const std::string m = mountAndWait();
  ASSERT_FALSE(m.empty());
  ASSERT_EQ(listingOf(m + "/w").count, 1u);  // its folder's listing is held, its content not
  const auto append = [&] {
    Descriptor file{::open((m + "/w/notes.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
    if (file.fd < 0) return Answer{errno, {}, 0};
    if (::write(file.fd, "+more", 5) != 5) return Answer{errno, {}, 0};
    return Answer{file.close() == 0 ? 0 : errno, {}, 0};
  };
  {
    SuspendedService stall;
    ASSERT_TRUE(stall.suspended());
    Timed write = timed(append, kPatience, [&] { stall.resume(); });
    ASSERT_TRUE(write.answer) << "the write still waited after " << write.took.count() << " ms";
    EXPECT_EQ(write.answer->error, EIO) << std::strerror(write.answer->error);
  }
  EXPECT_EQ(object("/w/notes.txt"), std::optional<std::string>("stored"));
  EXPECT_TRUE(eventually([&] { return append().error == 0; }, 30s));
  EXPECT_TRUE(eventually([&] { return uploadsQuiet() && object("/w/notes.txt") == std::optional<std::string>("stored+more"); }, 60s))
      << "the write did not reach the service once it answered again";
}

// The service carries out a removal and its answer never comes: a file
// with no change here, and one whose change waits to upload. The unlink
// looks before it answers: the object is gone, so the removal succeeded,
// the change goes with its record, and nothing brings the file back.
TEST_P(ServiceStallMountTest, AnUnlinkWhoseAnswerWasLostLooksAndAnswersSuccess) {
  setCallTimeLimit(6.0);  // room for the look on a loaded machine
  const std::chrono::milliseconds patience{3 * 6000 + 3000};
  struct Case {
    const char* what;
    bool pendingChange;
  };
  const Case cases[] = {{"no change here", false}, {"a change waits to upload", true}};
  for (std::size_t i = 0; i < std::size(cases); ++i) putObject("/g/f" + std::to_string(i), "stored");
  const std::string m = mountAndWait();
  ASSERT_FALSE(m.empty());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string name = "/g/f" + std::to_string(i);
    ASSERT_EQ(readOf(m + name).bytes, "stored");
    if (c.pendingChange) {
      Descriptor edit{::open((m + name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
      ASSERT_GE(edit.fd, 0) << std::strerror(errno);
      ASSERT_EQ(::write(edit.fd, "+", 1), 1);
      ASSERT_EQ(edit.close(), 0) << std::strerror(errno);
      ASSERT_TRUE(hasPendingRecordFor(name));
    }
    ASSERT_TRUE(TestService::shared().setKnob(
        "s3Unanswered", {{"method", "DELETE"}, {"keyPattern", "^g/f" + std::to_string(i) + "$"}, {"count", 1}}));
    Timed removal = timed([&] { return Answer{::unlink((m + name).c_str()) == 0 ? 0 : errno, {}, 0}; }, patience, [] {});
    ASSERT_TRUE(removal.answer) << "the unlink still waited after " << removal.took.count() << " ms";
    EXPECT_EQ(removal.answer->error, 0) << "the removal was carried out: " << std::strerror(removal.answer->error);
    EXPECT_FALSE(hasObject(name));
    struct stat st {};
    EXPECT_NE(::stat((m + name).c_str(), &st), 0);
    EXPECT_FALSE(hasPendingRecordFor(name)) << "the removed file's change was kept";
    EXPECT_TRUE(eventually([&] { return uploadsQuiet(); }, 30s));
    settle(std::chrono::milliseconds(500));
    EXPECT_FALSE(hasObject(name)) << "the removed file came back";
  }
}

// A file saved through a temporary file over one whose upload runs: the
// rename stops that upload, whose answer is held while the service stores
// it all the same. The saved file, made here and never uploaded, is then
// removed: the object the stopped upload stored goes with it and does not
// show again.
TEST_P(ServiceStallMountTest, ARemovedFileSavedOverAStoppedUploadLeavesNoObject) {
  putObject("/d/keep", "k");
  const std::string m = mountAndWait();
  ASSERT_FALSE(m.empty());
  ASSERT_EQ(listingOf(m + "/d").count, 1u);
  ASSERT_TRUE(TestService::shared().setKnob("s3PutLatency", {{"ms", 1500}, {"keyPattern", "^d/x$"}, {"count", 1}}));
  const auto writeFile = [&](const std::string& name, const std::string& bytes) {
    Descriptor made{::open((m + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    ASSERT_GE(made.fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(made.fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(made.close(), 0) << std::strerror(errno);
  };
  writeFile("/d/x", "first");
  // The service holds the whole upload, and its answer.
  ASSERT_TRUE(eventually([&] { return !recordedObjectRequests("PUT", bucket, "d/x").empty(); }, 30s))
      << "the upload did not reach the service";
  writeFile("/d/.x.tmp", "saved");
  ASSERT_EQ(::rename((m + "/d/.x.tmp").c_str(), (m + "/d/x").c_str()), 0) << std::strerror(errno);
  ASSERT_TRUE(eventually([&] { return object("/d/x") == std::optional<std::string>("first"); }, 10s))
      << "the stopped upload was not stored after all";
  ASSERT_EQ(::unlink((m + "/d/x").c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(eventually([&] { return uploadsQuiet(); }, 30s));
  settle(std::chrono::milliseconds(500));
  EXPECT_FALSE(hasObject("/d/x")) << "the removed file's name keeps an object";
  struct stat st {};
  EXPECT_NE(::stat((m + "/d/x").c_str(), &st), 0);
}

INSTANTIATE_TEST_SUITE_P(Routes, ServiceStallMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

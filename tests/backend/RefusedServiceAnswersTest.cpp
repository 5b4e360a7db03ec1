// What a program gets through a real mount of a service bucket, on both
// routes, when the service refuses a request for good (403 AccessDenied):
// EACCES, the answer of a file system that does not let the user in, not
// EIO: a read of a file whose content the service refused, a write into
// one (at once, not after the claim's time limit), and a folder it does not
// let the user make; and a write whose download fails for another reason,
// which answers EIO, not a socket's time-out.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "backend/ServiceMountTest.h"

namespace korimo::test {
namespace {

class RefusedServiceAnswers : public ServiceMountTest {
 protected:
  // Every GET of the object `key` from now on answers 403 AccessDenied.
  static void refuseReadsOf(const std::string& key) {
    ASSERT_TRUE(TestService::shared().setKnob(
        "failStatus", {{"s3", {{"status", 403}, {"code", "AccessDenied"}, {"message", "Access Denied"},
                               {"method", "GET"}, {"pathPattern", "/" + std::string(bucket) + "/" + key + "$"},
                               {"count", -1}}}}));
  }
};

TEST_P(RefusedServiceAnswers, ARefusalForGoodIsEacces) {
  putObject("/secret.txt", "refused bytes");
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  const std::string file = root + "/secret.txt";
  ASSERT_NO_FATAL_FAILURE(refuseReadsOf("secret.txt"));

  // A plain read of the refused content.
  {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int readError = fd < 0 ? errno : 0;
    if (fd >= 0) {
      char buffer[64];
      if (::read(fd, buffer, sizeof buffer) < 0) readError = errno;
      ::close(fd);
    }
    EXPECT_EQ(readError, EACCES) << std::strerror(readError);
  }

  // An append must bring the content in first: refused, it fails at once
  // with EACCES and nothing is written.
  const auto started = std::chrono::steady_clock::now();
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    errno = 0;
    if (::write(fd, "more", 4) < 0) error = errno;
    ::close(fd);
  }
  EXPECT_EQ(error, EACCES) << std::strerror(error);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(object("/secret.txt"), std::optional<std::string>("refused bytes"));

  // A folder the service does not let the user make.
  ASSERT_TRUE(TestService::shared().setKnob(
      "failStatus", {{"s3", {{"status", 403}, {"code", "AccessDenied"}, {"message", "Access Denied"},
                             {"method", "PUT"}, {"count", -1}}}}));
  EXPECT_EQ(::mkdir((root + "/made").c_str(), 0755) == 0 ? 0 : errno, EACCES);
}

// A write into a file whose content the service fails to send, every
// time, for a reason other than a refusal of the user (500): EIO, the
// answer of a failed file call, once the download's tries are over, not a
// socket's time-out after the wait for a transfer. The file keeps what the
// service has.
TEST_P(RefusedServiceAnswers, AWriteWhoseDownloadFailsIsEio) {
  putObject("/failing.txt", "old bytes");
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  const std::string file = root + "/failing.txt";
  ASSERT_TRUE(TestService::shared().setKnob(
      "failStatus", {{"s3", {{"status", 500}, {"code", "InternalError"}, {"message", "We encountered an internal error"},
                             {"method", "GET"}, {"pathPattern", "/" + std::string(bucket) + "/failing\\.txt$"},
                             {"count", -1}}}}));
  const auto started = std::chrono::steady_clock::now();
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    if (::write(fd, "more", 4) < 0) error = errno;
    ::close(fd);
  }
  const auto took = std::chrono::steady_clock::now() - started;
  (void)TestService::shared().setKnob("failStatus", nlohmann::json::object());
  EXPECT_EQ(error, EIO) << std::strerror(error);
  EXPECT_LT(took, std::chrono::seconds(15)) << "the write waited out the wait for a transfer";
  EXPECT_EQ(object("/failing.txt"), std::optional<std::string>("old bytes"));
}

INSTANTIATE_TEST_SUITE_P(Routes, RefusedServiceAnswers, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

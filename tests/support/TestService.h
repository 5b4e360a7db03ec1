// The local test service: one Node process per test process, serving on one
// TLS port of 127.0.0.1 and routed by Host name: s3.<domain> (an S3 server),
// iam.<domain> and console.<domain> (the account API). The domain is
// "korimo.localhost:<port>"; libcurl resolves every *.localhost name to
// loopback. Starting it sets SSL_CERT_FILE to the test CA and points the
// backend's service domain at it.
//
// Tests that need it call TestService::require() first, which skips the test
// with the reason when the service cannot run here.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korimo::test {

class TestService {
 public:
  // Started on first use; stopped by stopShared() at the end of the test
  // process (or by its destructor).
  static TestService& shared();
  // Stops the shared service if this process started it; nothing otherwise.
  static void stopShared();

  bool available() const { return why_.empty(); }
  const std::string& whyUnavailable() const { return why_; }

  // "korimo.localhost:<port>".
  const std::string& domain() const { return domain_; }
  // "https://s3.<domain>".
  std::string s3Endpoint() const { return "https://s3." + domain_; }

  // Control API of the service (plain JSON over the same port, Host
  // control.<domain>). Empty optional when the call fails.
  std::optional<nlohmann::json> control(const std::string& method, const std::string& path,
                                        const nlohmann::json& body = nullptr);

  // Clears buckets, accounts, knobs and the request record.
  bool reset();
  // An account the IAM API accepts; answers its temporary keys' validity in
  // seconds through the knobs (see tests/service/README.md).
  bool addAccount(const std::string& email, const std::string& password);
  // Sets one failure / latency knob (names in tests/service/README.md).
  bool setKnob(const std::string& name, const nlohmann::json& value);
  // Requests recorded by the service, oldest first (each with host, method,
  // path, query, headers, body).
  std::vector<nlohmann::json> recordedRequests();

  // Direct access to the S3 side, bypassing the client under test.
  bool createBucket(const std::string& bucket);
  bool putObject(const std::string& bucket, const std::string& key, const std::string& bytes);
  // Many small text objects in one call (key → text).
  bool putObjects(const std::string& bucket, const std::map<std::string, std::string>& objects);
  std::optional<std::string> getObject(const std::string& bucket, const std::string& key);
  std::vector<std::string> listKeys(const std::string& bucket, const std::string& prefix = "");

  // One raw exchange with https://<host>.<domain><pathAndQuery> (host "s3",
  // "iam", "console" or "control"): the HTTP status and body, or none when the
  // request did not complete.
  struct Reply {
    long status = 0;
    std::string body;
  };
  std::optional<Reply> request(const std::string& host, const std::string& method,
                               const std::string& pathAndQuery, const std::string& body = "",
                               const std::vector<std::string>& headers = {});

  // Stops the service's process (SIGSTOP: its connections stay open and
  // nothing answers, the control API included) / lets it go on (SIGCONT).
  // Only the process that started it; false otherwise. A test that
  // suspends it resumes it on every path out (SuspendedService below).
  bool suspend();
  bool resume();

  // Percent-encodes a bucket or key for a URL path ("/" kept).
  static std::string encodePath(const std::string& path);

 private:
  TestService();
  ~TestService();
  void start();
  void stop();

  std::string why_;
  std::string domain_;
  int pid_ = -1;
  int stdinFd_ = -1;   // write end of the child's stdin; closing it ends the child
  int stdoutFd_ = -1;  // read end of the child's stdout
  int ownerPid_ = -1;  // the process that started the child (forks must not stop it)
  std::string dataDir_;
};

// The service suspended for the guard's life (resumed at its end, also
// when the test fails on the way).
class SuspendedService {
 public:
  SuspendedService() : suspended_(TestService::shared().suspend()) {}
  ~SuspendedService() { resume(); }
  SuspendedService(const SuspendedService&) = delete;
  SuspendedService& operator=(const SuspendedService&) = delete;
  bool suspended() const { return suspended_; }
  void resume() {
    if (suspended_) TestService::shared().resume();
    suspended_ = false;
  }

 private:
  bool suspended_;
};

// Skips the current test with the reason when the service is not available.
#define KORIMO_REQUIRE_TEST_SERVICE()                                              \
  do {                                                                             \
    if (!::korimo::test::TestService::shared().available())                        \
      GTEST_SKIP() << "test service unavailable: "                                 \
                   << ::korimo::test::TestService::shared().whyUnavailable();     \
  } while (0)

}  // namespace korimo::test

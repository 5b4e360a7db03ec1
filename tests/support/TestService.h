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

#include <optional>
#include <string>
#include <vector>

namespace korimo::test {

class TestService {
 public:
  // Started on first use; stopped at process exit.
  static TestService& shared();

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
  std::optional<std::string> getObject(const std::string& bucket, const std::string& key);
  std::vector<std::string> listKeys(const std::string& bucket, const std::string& prefix = "");

 private:
  TestService();
  ~TestService();
  std::string why_;
  std::string domain_;
  int pid_ = -1;
};

// Skips the current test with the reason when the service is not available.
#define KORIMO_REQUIRE_TEST_SERVICE()                                              \
  do {                                                                             \
    if (!::korimo::test::TestService::shared().available())                        \
      GTEST_SKIP() << "test service unavailable: "                                 \
                   << ::korimo::test::TestService::shared().whyUnavailable();     \
  } while (0)

}  // namespace korimo::test

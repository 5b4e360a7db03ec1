// The signer against botocore's on a table of requests, plus the pieces the
// signature is built from.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/s3/S3Xml.h"
#include "platform/s3/SigV4Signer.h"
#include "support/TempDir.h"

namespace korimo::platform {
namespace {

// Signs a table of requests with signV4 and compares each Authorization value with the one
// botocore computes for the same input in a Python child process. Both sides get the same
// credentials, region and time, so a difference points to the signing or to the path, query and
// host it is built from. Further tests check those pieces alone: the headers signV4 adds to the
// request, URI encoding, and endpoint parsing. The comparison relies on order, as output line i
// belongs to case i.
struct SignCase {
  std::string method;
  std::string endpoint;
  std::string bucket;
  // Held unencoded, like the bucket and the params; s3RequestPath does the escaping when our side
  // is signed.
  std::string key;
  // An empty value stands for a bare subresource such as ?acl.
  S3QueryParams params;
  S3Headers headers;
  std::string body;
  // When set, kUnsignedPayload is signed in place of the hash of the body.
  bool unsignedPayload = false;
  std::string token;
  std::string region = "us-east-1";
};

// The rows are filled by position, so they depend on the order of the fields in SignCase. A row
// that stops after the token gets the default region; the eu-west-1 rows name theirs.
std::vector<SignCase> signCases() {
  const std::string ep = "https://s3.korimo.localhost:8443";
  return {
      {"GET", ep, "bucket", "", {{"delimiter", "/"}, {"prefix", "a b/"}, {"marker", "a b/c+d%e"}}, {}, "", false, ""},
      {"GET", ep, "bucket", "", {{"acl", ""}}, {}, "", false, ""},
      {"GET", ep, "bucket", "", {{"location", ""}}, {}, "", false, ""},
      {"PUT", ep, "bucket", "", {{"compliance", ""}}, {{"Content-Type", "application/xml"}},
       "<ComplianceConfiguration><Status>Enabled</Status></ComplianceConfiguration>", false, ""},
      {"PUT", ep, "bucket", "dir/file name+%~=&.txt", {}, {{"Content-Type", "text/plain"}}, "hello", false, ""},
      {"PUT", ep, "bucket", "Ünïcødé/日本語 файл.txt", {}, {{"content-type", "application/octet-stream"}}, "",
       true, ""},
      {"DELETE", ep, "bucket", "a b/c&d=e", {}, {}, "", false, ""},
      {"GET", ep, "", "", {}, {}, "", false, "session/token+with=odd chars"},
      {"PUT", ep, "dest", "copy of/it", {}, {{"x-amz-copy-source", "bucket/a%20b/c%26d%3De"}}, "", false, "tok"},
      {"POST", "https://s3.example.com", "bucket", "big file", {{"uploads", ""}},
       {{"Content-Type", "video/mp4"}}, "", false, "", "eu-west-1"},
      {"PUT", "https://s3.example.com:443", "bucket", "big file",
       {{"partNumber", "2"}, {"uploadId", "abc/def+ghi=="}}, {}, "", true, "", "eu-west-1"},
      {"PUT", ep, "bucket", "a/b/", {}, {{"x-amz-meta-note", "  spaced   out  value "}}, "", false, ""},
      {"PUT", ep, "bucket", "x~y*z'(1)!.txt", {{"acl", ""}}, {{"x-amz-acl", "public-read"}}, "", false, ""},
      {"GET", ep, "bucket", "torrent/key", {{"torrent", ""}}, {}, "", false, ""},
      {"GET", "http://127.0.0.1:9000", "bucket", "", {{"prefix", "ü/"}, {"delimiter", "/"}}, {}, "", false, ""},
  };
}

// The time goes to the script as this text and to our signer through fixedTime(), which parses the
// same constant, so both sides sign for the same second.
const char* kTime = "20260115T120304Z";
const char* kAccess = "AKIDEXAMPLE";
const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

std::string ourAuthorization(const SignCase& c, Time when) {
  SigV4Request r;
  r.method = c.method;
  r.path = s3RequestPath(c.bucket, c.key);
  r.query = c.params;
  r.headers.emplace_back("host", parseS3Endpoint(c.endpoint).hostHeader);
  for (const auto& h : c.headers) r.headers.push_back(h);
  r.payloadHash = c.unsignedPayload ? kUnsignedPayload : sha256Hex(c.body);
  // signV4 adds its own headers to r; r is local, so only the returned Authorization value leaves
  // this function.
  return signV4(r, {kAccess, kSecret, c.token}, c.region, "s3", when);
}

// strptime sets only the fields it parses, so tm starts zeroed. timegm reads them as UTC; mktime
// would shift the result by the local time zone. The constant gives 12:03:04 UTC, which is
// 1768478584.
Time fixedTime() {
  std::tm tm{};
  strptime(kTime, "%Y%m%dT%H%M%SZ", &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

TEST(SigV4Signer, MatchesBotocoreOnTableOfRequests) {
  // A missing python3 and a missing botocore both make the command exit with a nonzero status, and
  // the test is then skipped rather than failed.
  if (std::system("python3 -c 'import botocore' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with botocore is not installed, the reference signer is missing";
  }
  const auto script = std::filesystem::path(KORIMO_PLATFORM_TESTS_DIR) / "s3" / "botocore_sign.py";
  ASSERT_TRUE(std::filesystem::exists(script)) << script;

  const auto cases = signCases();
  nlohmann::json table = nlohmann::json::array();
  for (const auto& c : cases) {
    // Starting from object() and array() makes a case without headers or params go out as {} and
    // [] instead of null.
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [n, v] : c.headers) headers[n] = v;
    nlohmann::json params = nlohmann::json::array();
    // Params travel as an array of [name, value] pairs, which keeps their order; a JSON object
    // would sort them by name and drop repeated names.
    for (const auto& [n, v] : c.params) params.push_back({n, v});
    table.push_back({{"method", c.method}, {"endpoint", c.endpoint}, {"bucket", c.bucket}, {"key", c.key},
                     {"params", params}, {"headers", headers},
                     {"body", c.body}, {"unsigned", c.unsignedPayload}, {"token", c.token},
                     {"region", c.region}, {"access", kAccess}, {"secret", kSecret}, {"time", kTime}});
  }
  test::TempDir dir;
  const auto input = dir / "cases.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child opens it.
  std::ofstream(input) << table.dump();
  // popen with "r" gives only the child's output, so the table reaches its standard input by
  // redirection from the file. The quotes keep paths with spaces in one piece.
  const std::string command = "python3 '" + script.string() + "' < '" + input.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // The output has been read to its end by now, so the child cannot be stuck on a full pipe while
  // pclose waits for it. A nonzero exit status fails the test before any line is compared.
  ASSERT_EQ(::pclose(pipe), 0) << output;

  std::istringstream lines(output);
  std::string expected;
  const Time when = fixedTime();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Stops at the first missing line, since expected would no longer belong to this case.
    ASSERT_TRUE(std::getline(lines, expected)) << "botocore printed too few lines";
    EXPECT_EQ(ourAuthorization(cases[i], when), expected)
        << "case " << i << ": " << cases[i].method << " /" << cases[i].bucket << "/" << cases[i].key;
  }
}

TEST(SigV4Signer, AddsDateHashAndTokenHeaders) {
  SigV4Request r;
  r.method = "GET";
  r.path = "/";
  r.headers = {{"host", "s3.example.com"}};
  r.payloadHash = kEmptyPayloadHash;
  signV4(r, {kAccess, kSecret, "TOKEN"}, "us-east-1", "s3", fixedTime());
  // Names are compared exactly, so the added headers must be in lower case. The "<missing>" text
  // tells an absent header from an empty one.
  auto value = [&](const std::string& name) {
    for (const auto& [n, v] : r.headers) if (n == name) return v;
    return std::string("<missing>");
  };
  EXPECT_EQ(value("x-amz-date"), kTime);
  EXPECT_EQ(value("x-amz-content-sha256"), kEmptyPayloadHash);
  EXPECT_EQ(value("x-amz-security-token"), "TOKEN");
  // Ties the constant to the real digest of an empty body, so the two cannot drift apart.
  EXPECT_EQ(sha256Hex(""), kEmptyPayloadHash);
}

TEST(S3Uri, EncodingTable) {
  // keepSlash leaves "/" as it is, as paths need; without it "dir/sub" becomes "dir%2Fsub". Other
  // bytes outside letters, digits and "-_.~" are escaped one by one, so "Ü" gives two escapes for
  // its two UTF-8 bytes.
  struct Row { std::string in; bool keepSlash; std::string out; };
  const Row rows[] = {
      {"a b+c%d~e=f&g", true, "a%20b%2Bc%25d~e%3Df%26g"},
      {"dir/sub/file", true, "dir/sub/file"},
      {"dir/sub", false, "dir%2Fsub"},
      {"Ü", true, "%C3%9C"},
      {"-_.~AZaz09", false, "-_.~AZaz09"},
      {"!*'();:@$,?#[]", true, "%21%2A%27%28%29%3B%3A%40%24%2C%3F%23%5B%5D"},
  };
  for (const auto& row : rows) EXPECT_EQ(s3UriEncode(row.in, row.keepSlash), row.out) << row.in;

  EXPECT_EQ(s3RequestPath("", ""), "/");
  EXPECT_EQ(s3RequestPath("b", ""), "/b");
  EXPECT_EQ(s3RequestPath("b", "a b/c"), "/b/a%20b/c");
  // The wire query keeps the given order and writes an empty value without "=". The canonical
  // query, used for signing, sorts by name and writes "acl=".
  EXPECT_EQ(s3WireQuery({{"acl", ""}}), "acl");
  EXPECT_EQ(s3WireQuery({{"prefix", "a b/"}, {"delimiter", "/"}}), "prefix=a%20b%2F&delimiter=%2F");
  EXPECT_EQ(s3CanonicalQuery({{"prefix", "x"}, {"acl", ""}, {"delimiter", "/"}}), "acl=&delimiter=%2F&prefix=x");
  // Link escaping is looser than s3UriEncode: "+" stays as it is here, where s3UriEncode gives
  // %2B.
  EXPECT_EQ(s3LinkEscape("a b/c+d%e#f?g"), "a%20b/c+d%25e%23f%3Fg");
}

TEST(S3Uri, EndpointParsing) {
  // The host is lowered in case and the final slash is dropped from base.
  auto ep = parseS3Endpoint("https://S3.Korimo.localhost:8443/");
  ASSERT_TRUE(ep.ok);
  EXPECT_EQ(ep.host, "s3.korimo.localhost");
  EXPECT_EQ(ep.hostHeader, "s3.korimo.localhost:8443");
  EXPECT_EQ(ep.base, "https://s3.korimo.localhost:8443");
  // The default port of the scheme, 443 for https and 80 for http, is left out of the host header.
  EXPECT_EQ(parseS3Endpoint("https://s3.example.com:443").hostHeader, "s3.example.com");
  EXPECT_EQ(parseS3Endpoint("http://s3.example.com:80").hostHeader, "s3.example.com");
  // Refused are a missing or foreign scheme, an empty host, a path, user info, a space, and ports
  // that are zero, above 65535 or not numeric.
  for (const char* bad : {"", "s3.example.com", "ftp://x", "https://", "https://a/b", "https://a:0",
                          "https://a:99999", "https://a:x", "https://u@a", "https://a b"}) {
    EXPECT_FALSE(parseS3Endpoint(bad).ok) << bad;
  }
}

}  // namespace
}  // namespace korimo::platform

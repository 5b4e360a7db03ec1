// The local test service itself: its control API, TLS trust through the test
// CA, the S3 side with the sub-resources it adds, the account API and the
// failure knobs that other tests rely on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "backend/BackendState.h"
#include "support/TempDir.h"
#include "support/TestService.h"

namespace korimo::test {
namespace {

// Exercises the local test service from outside, the way a client would. A test typically sets up
// buckets, accounts or knobs through the control calls of the shared TestService, sends HTTPS
// requests to its "s3", "iam" or "console" side, and checks status and body. Because that one
// instance serves the whole process, SetUp resets it before each test, and a test must create what
// it needs after that. The helpers build request headers and login forms and cut single values out
// of XML replies, so a key issued by a login can sign a later S3 request.
class TestServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORIMO_REQUIRE_TEST_SERVICE();
    // Some tests end with knobs still set, expireKeys for one, so the next test counts on this
    // reset for its starting state.
    ASSERT_TRUE(service().reset());
  }
  static TestService& service() { return TestService::shared(); }

  // A request signed in form only: s3rver checks the key id and the date,
  // never the signature.
  static std::vector<std::string> signedHeaders(const std::string& keyId) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The stamp ends in a literal Z, so the time has to be UTC; local time would shift the hour
    // and, near midnight, the day.
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    // The first eight characters are the YYYYMMDD part. Taking them from the stamp keeps the
    // credential's day equal to the day in x-amz-date, even when midnight passes during the call.
    std::string day(stamp, 8);
    return {"Authorization: AWS4-HMAC-SHA256 Credential=" + keyId + "/" + day +
                "/us-east-1/s3/aws4_request, SignedHeaders=host;x-amz-date, Signature=00",
            "x-amz-content-sha256: UNSIGNED-PAYLOAD", std::string("x-amz-date: ") + stamp};
  }

  // Nothing is escaped here: callers pass values that are already percent-encoded. A raw & in a
  // password would end the field early.
  static std::string loginBody(const std::string& user, const std::string& password) {
    return "AccountName=" + user + "&Password=" + password +
           "&Action=CreateTemporaryAccessCredentials";
  }

  // Returns what lies between the first `open` and the first `close` after it. A missing tag and
  // an empty element both give "", so callers that need a value check for emptiness.
  static std::string between(const std::string& text, const std::string& open,
                             const std::string& close) {
    auto start = text.find(open);
    if (start == std::string::npos) return {};
    start += open.size();
    auto end = text.find(close, start);
    return end == std::string::npos ? std::string() : text.substr(start, end - start);
  }
};

TEST_F(TestServiceTest, StartsOnLocalhostDomainAndPointsTheBackendAtIt) {
  EXPECT_TRUE(std::regex_match(service().domain(), std::regex(R"(korimo\.localhost:\d+)")));
  EXPECT_EQ(serviceDomain(), service().domain());
  EXPECT_EQ(service().s3Endpoint(), "https://s3." + service().domain());
}

TEST_F(TestServiceTest, ControlApiStoresAndListsRawObjects) {
  ASSERT_TRUE(service().createBucket("bucket-one"));
  // The length is spelled out because the data begins with a NUL, at which a plain C string would
  // end: 2 bytes, a space, "binary" and CR LF make 11.
  const std::string bytes("\0\xff binary\r\n", 11);
  // The space, plus and percent sign in this key each change meaning if a URL is built without
  // escaping them or is decoded twice.
  ASSERT_TRUE(service().putObject("bucket-one", "dir/sub dir/a+b%.bin", bytes));
  ASSERT_TRUE(service().putObject("bucket-one", "dir/x.txt", "x"));
  ASSERT_TRUE(service().putObject("bucket-one", "top.txt", "t"));
  EXPECT_EQ(service().getObject("bucket-one", "dir/sub dir/a+b%.bin"), bytes);
  EXPECT_FALSE(service().getObject("bucket-one", "missing").has_value());
  EXPECT_EQ(service().listKeys("bucket-one", "dir/"),
            (std::vector<std::string>{"dir/sub dir/a+b%.bin", "dir/x.txt"}));
  EXPECT_EQ(service().listKeys("bucket-one").size(), 3u);
  // An unknown knob is refused, so a misspelt name shows up in the setKnob assertion of the test
  // that uses it.
  EXPECT_FALSE(service().setKnob("noSuchKnob", 1));
}

TEST_F(TestServiceTest, S3AnswersOverTlsTrustedThroughTheTestCa) {
  ASSERT_TRUE(service().createBucket("listed-bucket"));
  // Plain S3 request through the client's own curl defaults (verification on).
  auto reply = service().request("s3", "GET", "/");
  ASSERT_TRUE(reply.has_value()) << "TLS to the service failed";
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find("<Name>listed-bucket</Name>"), std::string::npos) << reply->body;

  // Verification is real: trusting another authority (the leaf itself would
  // be accepted as a partial chain) the same request is refused.
  const std::string testCa = std::getenv("SSL_CERT_FILE");
  TempDir other("korimo-other-ca");
  const auto otherCa = other / "other.pem";
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=other -keyout " +
                           (other / "key.pem").string() + " -out " + otherCa.string() +
                           " >/dev/null 2>&1";
  // Where openssl cannot make the certificate, the refusal check is left out and the test goes on.
  if (std::system(make.c_str()) == 0) {
    setenv("SSL_CERT_FILE", otherCa.c_str(), 1);
    EXPECT_FALSE(service().request("s3", "GET", "/").has_value());
    // The environment belongs to the whole process, so the test CA must be back before another
    // request is made, here or in a later test.
    setenv("SSL_CERT_FILE", testCa.c_str(), 1);
  }
  // Succeeding again shows that the refusal came from the changed authority and not from a service
  // that had stopped answering.
  EXPECT_TRUE(service().request("s3", "GET", "/").has_value());
}

TEST_F(TestServiceTest, DelimiterListingShowsFoldersHoldingOnlyFoldersAndPages) {
  ASSERT_TRUE(service().createBucket("b"));
  for (const char* key : {"deep/a/b/c.txt", "deep/z.txt", "only-sub/x/y.txt", "plain.txt"}) {
    ASSERT_TRUE(service().putObject("b", key, "1"));
  }
  // The four keys roll up to three entries: deep/, only-sub/ and plain.txt. With max-keys=2 the
  // page holds the two prefixes, is truncated, and names its last entry, only-sub/, as the marker
  // for the next page.
  auto page = service().request("s3", "GET", "/b?delimiter=%2F&max-keys=2");
  ASSERT_TRUE(page.has_value());
  EXPECT_NE(page->body.find("<Prefix>deep/</Prefix>"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("<Prefix>only-sub/</Prefix>"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("<IsTruncated>true</IsTruncated>"), std::string::npos);
  EXPECT_EQ(between(page->body, "<NextMarker>", "</NextMarker>"), "only-sub/");
  auto next = service().request("s3", "GET", "/b?delimiter=%2F&marker=only-sub%2F");
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(next->body.find("<Key>plain.txt</Key>"), std::string::npos) << next->body;
  // The marker's own prefix is not listed again.
  EXPECT_EQ(next->body.find("<Prefix>only-sub/</Prefix>"), std::string::npos) << next->body;
  EXPECT_NE(next->body.find("<IsTruncated>false</IsTruncated>"), std::string::npos);

  // A marker inside a rolled-up prefix skips that prefix; a folder's own
  // listing rolls up its sub-folders alike; a folder whose last object went
  // is no prefix any more.
  auto inside = service().request("s3", "GET", "/b?delimiter=%2F&marker=deep%2Fm");
  ASSERT_TRUE(inside.has_value());
  // deep/m sorts between deep/a/b/c.txt and deep/z.txt. Although deep/z.txt comes after the
  // marker, deep/ must not show up again, or a client that pages would see the folder twice.
  EXPECT_EQ(inside->body.find("<Prefix>deep/</Prefix>"), std::string::npos) << inside->body;
  EXPECT_NE(inside->body.find("<Prefix>only-sub/</Prefix>"), std::string::npos) << inside->body;
  auto deep = service().request("s3", "GET", "/b?delimiter=%2F&prefix=deep%2F");
  ASSERT_TRUE(deep.has_value());
  // Grouping starts after the prefix: a/b/c.txt is cut at its first slash and becomes deep/a/,
  // while z.txt has no slash left and stays a key.
  EXPECT_NE(deep->body.find("<Prefix>deep/a/</Prefix>"), std::string::npos) << deep->body;
  EXPECT_NE(deep->body.find("<Key>deep/z.txt</Key>"), std::string::npos) << deep->body;
  // The assertion asks for an answer of whatever status; that the object is really gone is proved
  // by the listing that follows.
  ASSERT_TRUE(service().request("s3", "DELETE", "/b/only-sub/x/y.txt").has_value());
  auto after = service().request("s3", "GET", "/b?delimiter=%2F");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->body.find("only-sub"), std::string::npos) << after->body;
  EXPECT_NE(after->body.find("<Prefix>deep/</Prefix>"), std::string::npos) << after->body;
}

TEST_F(TestServiceTest, SubResourcesAnswerAndAreRecorded) {
  ASSERT_TRUE(service().createBucket("sub"));
  ASSERT_TRUE(service().putObject("sub", "file.txt", "data"));
  ASSERT_TRUE(service().setKnob("locations", {{"sub", "EU"}}));

  auto location = service().request("s3", "GET", "/sub?location");
  ASSERT_TRUE(location.has_value());
  EXPECT_EQ(location->status, 200);
  // The search starts at the > that closes the opening tag, so attributes on that tag, such as a
  // namespace, do not matter.
  EXPECT_NE(location->body.find(">EU</LocationConstraint>"), std::string::npos);

  auto putAcl = service().request("s3", "PUT", "/sub/file.txt?acl", "", {"x-amz-acl: public-read"});
  ASSERT_TRUE(putAcl.has_value());
  EXPECT_EQ(putAcl->status, 200);
  auto getAcl = service().request("s3", "GET", "/sub/file.txt?acl");
  ASSERT_TRUE(getAcl.has_value());
  // The ACL went in as the short header value public-read and comes back as XML that grants access
  // to the AllUsers group.
  EXPECT_NE(getAcl->body.find("AllUsers</URI>"), std::string::npos) << getAcl->body;
  auto missingAcl = service().request("s3", "PUT", "/sub/none.txt?acl", "", {"x-amz-acl: private"});
  ASSERT_TRUE(missingAcl.has_value());
  EXPECT_EQ(missingAcl->status, 404);

  const std::string compliance =
      "<ComplianceConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Status>Enabled</Status><RetentionDays>365</RetentionDays></ComplianceConfiguration>";
  auto put = service().request("s3", "PUT", "/sub?compliance", compliance);
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->status, 200);
  auto stored = service().control("GET", "/compliance");
  ASSERT_TRUE(stored.has_value());
  // The document is kept per bucket and compared byte for byte with what was sent; the ACLs below
  // are kept under "bucket/key".
  EXPECT_EQ((*stored)["sub"], compliance);
  EXPECT_EQ((*service().control("GET", "/acls"))["sub/file.txt"], "public-read");

  auto requests = service().recordedRequests();
  bool sawCompliance = false;
  bool sawAcl = false;
  // The log also holds the GET and the refused PUT of this test, so entries are picked by method,
  // path and query together. The query is recorded without its question mark. Both flags start
  // false, so a request that was never recorded fails the test.
  for (const auto& r : requests) {
    if (r["method"] == "PUT" && r["path"] == "/sub" && r["query"] == "compliance") {
      sawCompliance = r["body"] == compliance && r["status"] == 200;
    }
    if (r["method"] == "PUT" && r["query"] == "acl" && r["path"] == "/sub/file.txt") {
      sawAcl = r["headers"]["x-amz-acl"] == "public-read";
    }
  }
  EXPECT_TRUE(sawCompliance);
  EXPECT_TRUE(sawAcl);
}

// Keys too long for the service (over 1024 bytes) or for the store's file
// names are answered without reaching the store, and the service stays up.
TEST_F(TestServiceTest, KeysTooLongForTheStoreAreAnsweredAndTheServiceStaysUp) {
  ASSERT_TRUE(service().createBucket("long"));
  ASSERT_TRUE(service().putObject("long", "kept.txt", "kept"));
  // An empty copySource sends an ordinary PUT; otherwise the header names a source in the same
  // bucket, which makes the request a server-side copy. Returning -1 matches no expected status,
  // so a lost connection fails the comparison instead of throwing.
  auto status = [](const std::string& method, const std::string& key, const std::string& body = "",
                   const std::string& copySource = "") {
    auto headers = signedHeaders("S3RVER");
    if (!copySource.empty()) headers.push_back("x-amz-copy-source: /long/" + copySource);
    auto reply = service().request("s3", method, "/long/" + key, body, headers);
    return reply ? reply->status : -1;  // -1: no answer, the service went away
  };
  const std::string lastSegment(234, 'k');  // over 255 bytes with the store's suffix
  const std::string folderSegment(256, 'f');
  // Segments the store holds, 1025 bytes in all: over the service's limit.
  const std::string folders = std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c') +
                              "/" + std::string(200, 'd') + "/";
  const std::string overServiceLimit = folders + std::string(1025 - folders.size(), 'e');
  for (const std::string& key : {lastSegment, folderSegment + "/x", "dir/" + lastSegment, overServiceLimit}) {
    SCOPED_TRACE(key.size());
    auto put = service().request("s3", "PUT", "/long/" + key, "bytes", signedHeaders("S3RVER"));
    ASSERT_TRUE(put.has_value()) << "the service went away";
    EXPECT_EQ(put->status, 400);
    EXPECT_NE(put->body.find("<Code>KeyTooLongError</Code>"), std::string::npos) << put->body;
    // As a copy target the long key is refused like a plain PUT. As a copy source, in the next
    // line, it counts as an object that does not exist, hence 404 instead of 400.
    EXPECT_EQ(status("PUT", key, "", "kept.txt"), 400);
    EXPECT_EQ(status("PUT", "copied.txt", "", key), 404);
    EXPECT_EQ(status("GET", key), 404);
    EXPECT_EQ(status("HEAD", key), 404);
    // Deleting a key that does not exist succeeds in S3, so a key that cannot be stored gets the
    // same 204.
    EXPECT_EQ(status("DELETE", key), 204);
  }
  // The longest key the store holds still works, and so does the service;
  // so does a key of exactly 1024 bytes.
  const std::string longest(233, 'k');
  EXPECT_EQ(status("PUT", longest, "bytes"), 200);
  EXPECT_EQ(service().getObject("long", longest), "bytes");
  const std::string atServiceLimit = folders + std::string(1024 - folders.size(), 'e');
  EXPECT_EQ(status("PUT", atServiceLimit, "full"), 200);
  EXPECT_EQ(service().getObject("long", atServiceLimit), "full");
  // The exact list also shows that the refused requests left nothing behind: neither copied.txt
  // nor one of the long keys appears. It is in byte order, with "ke" before "kk".
  EXPECT_EQ(service().listKeys("long"), (std::vector<std::string>{atServiceLimit, "kept.txt", longest}));
}

TEST_F(TestServiceTest, LoginIssuesKeysTheS3SideAcceptsUntilTheyExpire) {
  ASSERT_TRUE(service().addAccount("a+b@example.com", "p&= +w"));
  ASSERT_TRUE(service().createBucket("mine"));
  // The account was added with its raw name and password, while the form carries them encoded:
  // p%26=%20%2Bw decodes to "p&= +w". An unescaped plus would be read as a space, and the bare =
  // must survive as part of the value.
  auto good = service().request("iam", "POST", "",
                                loginBody("a%2Bb@example.com", "p%26=%20%2Bw"),
                                {"X-Amz-Date: fake"});
  ASSERT_TRUE(good.has_value());
  const std::string keyId = between(good->body, "<AccessKeyId>", "</AccessKeyId>");
  EXPECT_FALSE(between(good->body, "<SecretAccessKey>", "</SecretAccessKey>").empty());
  // The expiry has exactly three digits of milliseconds and ends in GMT, not in the Z of an ISO
  // time.
  EXPECT_TRUE(std::regex_match(between(good->body, "<Expires>", "</Expires>"),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}GMT)")))
      << good->body;
  ASSERT_FALSE(keyId.empty()) << good->body;

  auto listed = service().request("s3", "GET", "/mine", "", signedHeaders(keyId));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->status, 200) << listed->body;
  auto unknownKey = service().request("s3", "GET", "/mine", "", signedHeaders("NOSUCHKEY"));
  ASSERT_TRUE(unknownKey.has_value());
  EXPECT_EQ(unknownKey->status, 403);

  ASSERT_TRUE(service().setKnob("expireKeys", true));
  auto expired = service().request("s3", "GET", "/mine", "", signedHeaders(keyId));
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(expired->status, 403);
  // An unknown key is answered with 403 as well, so the error code is what tells an expired key
  // from a wrong one.
  EXPECT_NE(expired->body.find("<Code>ExpiredToken</Code>"), std::string::npos);
  // A key issued after the knob was set works again.
  auto renewed = service().request("iam", "POST", "",
                                   loginBody("a%2Bb@example.com", "p%26=%20%2Bw"));
  ASSERT_TRUE(renewed.has_value());
  auto again = service().request("s3", "GET", "/mine", "",
                                 signedHeaders(between(renewed->body, "<AccessKeyId>", "</AccessKeyId>")));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
}

TEST_F(TestServiceTest, LoginRefusalsCarryTheServiceMessage) {
  ASSERT_TRUE(service().addAccount("user@example.com", "secret"));
  // `knob` is null where the login itself is wrong. `messageEnd` is compared with the end of the
  // message, so text in front of it may vary.
  struct Case {
    const char* name;
    std::string body;
    const char* knob;
    std::string messageEnd;
  } cases[] = {
      {"wrong password", loginBody("user@example.com", "nope"), nullptr, "Password incorrect"},
      {"unknown account", loginBody("other@example.com", "secret"), nullptr, "cannot be found."},
      {"forced wrong password", loginBody("user@example.com", "secret"), "wrongPassword",
       "Password incorrect"},
      {"forced unknown account", loginBody("user@example.com", "secret"), "unknownAccount",
       "cannot be found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The knob cases send the correct password, so a refusal can come from the knob alone.
    if (c.knob) {
      ASSERT_TRUE(service().setKnob(c.knob, true));
    }
    auto reply = service().request("iam", "POST", "", c.body);
    ASSERT_TRUE(reply.has_value());
    // Narrowing to the Error element first keeps a Message elsewhere in the reply from being taken
    // for it.
    std::string message = between(reply->body, "<Error>", "</Error>");
    message = between(message, "<Message>", "</Message>");
    // Must stop the test here: with a shorter message the subtraction below would wrap around and
    // substr would throw.
    ASSERT_GE(message.size(), c.messageEnd.size()) << reply->body;
    EXPECT_EQ(message.substr(message.size() - c.messageEnd.size()), c.messageEnd);
    EXPECT_EQ(reply->body.find("<AccessKeyId>"), std::string::npos);
    if (c.knob) {
      // Null clears the knob. Left on, wrongPassword would still be set when the unknownAccount
      // case runs.
      ASSERT_TRUE(service().setKnob(c.knob, nullptr));
    }
  }
}

TEST_F(TestServiceTest, SignUpInvitationThenAccountCreationThenLogin) {
  auto invitation = service().request(
      "console", "POST", "/api/invitation",
      R"({"email":"new@example.com", "first_name":"Ann", "last_name":"Lee"})",
      {"Content-Type: application/json", "Authorization: token123"});
  ASSERT_TRUE(invitation.has_value());
  auto parsed = nlohmann::json::parse(invitation->body);
  const std::string code = parsed["inv_code"];
  ASSERT_FALSE(code.empty());

  // The Code field joins the invitation code and a number with a colon. The same name and password
  // are sent again below with the real code, so this refusal must not have created the account.
  auto bad = service().request("console", "POST", "/api/create-account",
                               "Name=new@example.com&Password=pw&Code=WRONG:000001&Activate=true",
                               {"Content-Type: application/x-www-form-urlencoded"});
  ASSERT_TRUE(bad.has_value());
  EXPECT_NE(bad->body.find("<Code>InvalidInvitationCode</Code>"), std::string::npos);

  auto made = service().request(
      "console", "POST", "/api/create-account",
      "Name=new@example.com&Password=pw&Code=" + code + ":000042&Activate=true",
      {"Content-Type: application/x-www-form-urlencoded"});
  ASSERT_TRUE(made.has_value());
  EXPECT_FALSE(between(made->body, "<AccountId>", "</AccountId>").empty()) << made->body;

  auto login = service().request("iam", "POST", "", loginBody("new@example.com", "pw"));
  ASSERT_TRUE(login.has_value());
  EXPECT_NE(login->body.find("<AccessKeyId>"), std::string::npos);

  auto again = service().request("console", "POST", "/api/invitation",
                                 R"({"email":"new@example.com", "first_name":"A", "last_name":"L"})");
  ASSERT_TRUE(again.has_value());
  const std::string msg = nlohmann::json::parse(again->body)["inv_api_msg"];
  // rfind with position 0 matches at the start of the text only, which leaves the rest of the
  // message open.
  EXPECT_EQ(msg.rfind("This email address was already invited and has created an account.", 0), 0u);
  auto invitations = service().control("GET", "/invitations");
  ASSERT_TRUE(invitations.has_value());
  // The first entry belongs to the first invitation, the one sent with the token; the repeated
  // request carried no Authorization header.
  EXPECT_EQ((*invitations)[0]["authorization"], "token123");
}

TEST_F(TestServiceTest, FailureKnobsAnswerTheNextMatchingRequestsOnly) {
  ASSERT_TRUE(service().createBucket("f"));
  ASSERT_TRUE(service().putObject("f", "obj.bin", std::string(1000, 'x')));
  // The pattern is matched against the key without its bucket: ^obj fits obj.bin although the path
  // is /f/obj.bin. With a count of 2 the rule answers two GETs and the third reaches the object.
  // json::array is spelled out because bare braces leave the library to infer array or object.
  ASSERT_TRUE(service().setKnob(
      "s3Failures", nlohmann::json::array({{{"method", "GET"}, {"keyPattern", "^obj"},
                                            {"status", 503}, {"count", 2}}})));
  for (int i = 0; i < 2; ++i) {
    auto failed = service().request("s3", "GET", "/f/obj.bin");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->status, 503);
    EXPECT_NE(failed->body.find("<Code>SlowDown</Code>"), std::string::npos);
  }
  auto ok = service().request("s3", "GET", "/f/obj.bin");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body.size(), 1000u);

  // The object's 1000 bytes are well over the 100 let through, so the transfer breaks off midway
  // and request returns no reply at all instead of a short body. The count of 1 lets the next GET
  // through.
  ASSERT_TRUE(service().setKnob("dropAfterBytes", {{"bytes", 100}, {"count", 1}}));
  EXPECT_FALSE(service().request("s3", "GET", "/f/obj.bin").has_value());
  EXPECT_TRUE(service().request("s3", "GET", "/f/obj.bin").has_value());

  ASSERT_TRUE(service().setKnob("failStatus", {{"iam", {{"status", 500}, {"html", true}}}}));
  auto html = service().request("iam", "POST", "", loginBody("x@y.z", "p"));
  ASSERT_TRUE(html.has_value());
  EXPECT_EQ(html->status, 500);
  EXPECT_EQ(html->body.rfind("<html>", 0), 0u);

  ASSERT_TRUE(service().setKnob("malformedXml", {{"iam", 1}}));
  auto cut = service().request("iam", "POST", "", loginBody("x@y.z", "p"));
  ASSERT_TRUE(cut.has_value());
  EXPECT_NE(cut->body.back(), '>') << cut->body;  // cut short
}

}  // namespace
}  // namespace korimo::test

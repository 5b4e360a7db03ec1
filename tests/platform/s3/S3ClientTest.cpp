// The S3 client's own behaviour on the wire, against a scripted HTTP server:
// request shape, error replies kept out of files, retries, timeouts, reuse,
// cancel, the repeat of a failed part and the abort of a failed multipart
// upload.
#include <algorithm>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FakeHttpServer.h"
#include "foundation/CallDeadline.h"
#include "foundation/Clock.h"
#include "platform/http/ServiceLink.h"
#include "platform/s3/S3Client.h"
#include "platform/s3/S3Errors.h"
#include "support/TempDir.h"

namespace korimo::platform {
namespace {

using test::FakeHttpServer;
using test::FakeReply;

const char* kNoSuchKey =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NoSuchKey</Code>"
    "<Message>The specified key does not exist.</Message></Error>";

std::shared_ptr<S3Client> clientFor(const std::string& endpoint, const std::string& token = "") {
  auto made = S3Client::make({endpoint, "us-east-1", {"AKID", "SECRET", token}});
  EXPECT_TRUE(made.ok());
  return made.ok() ? made.value() : nullptr;
}

std::string fileBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(S3Client, RejectsEndpointThatIsNoUrl) {
  auto made = S3Client::make({"s3.example.com", "us-east-1", {"a", "b", ""}});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().code, EINVAL);
}

TEST(S3Client, SendsPathStyleSignedRequests) {
  FakeHttpServer server({{200, "", {}}});
  auto c = clientFor(server.endpoint(), "TOKEN");
  ASSERT_TRUE(c->putObjectAcl("bucket", "a b/c&d=e", "public-read").ok());
  ComplianceConfiguration config;
  config.status = ComplianceConfiguration::Status::Enabled;
  config.retentionDays = 365;
  ASSERT_TRUE(c->putBucketCompliance("bucket", config).ok());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/bucket/a%20b/c%26d%3De?acl");
  EXPECT_EQ(requests[0].header("x-amz-acl"), "public-read");
  EXPECT_EQ(requests[0].header("x-amz-security-token"), "TOKEN");
  EXPECT_EQ(requests[0].header("authorization").rfind("AWS4-HMAC-SHA256 Credential=AKID/", 0), 0u);
  EXPECT_NE(requests[0].header("authorization").find("/us-east-1/s3/aws4_request"), std::string::npos);

  EXPECT_EQ(requests[1].target, "/bucket?compliance");
  EXPECT_NE(requests[1].body.find("<ComplianceConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"),
            std::string::npos);
  EXPECT_NE(requests[1].body.find("<Status>Enabled</Status>"), std::string::npos);
  EXPECT_NE(requests[1].body.find("<RetentionDays>365</RetentionDays>"), std::string::npos);
  EXPECT_EQ(requests[1].body.find("MfaDelete"), std::string::npos);
  EXPECT_EQ(requests[1].header("x-amz-content-sha256"), sha256Hex(requests[1].body));
}

TEST(S3Client, ErrorReplyNeverReachesTheDownloadFile) {
  FakeHttpServer server({{404, kNoSuchKey, {"Content-Type: application/xml"}}});
  auto c = clientFor(server.endpoint());
  test::TempDir dir;
  const auto path = dir / "download";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  bool progressCalled = false;
  auto status = c->getObjectToFd("bucket", "missing", fd, 0, {}, [&](std::uint64_t, std::uint64_t) {
    progressCalled = true;
    return true;
  });
  ::close(fd);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().domain, kS3ErrorDomain);
  EXPECT_EQ(status.error().code, 404);
  EXPECT_EQ(status.error().userInfo.at("Code"), "NoSuchKey");
  EXPECT_EQ(status.error().userInfo.at("Message"), "The specified key does not exist.");
  EXPECT_EQ(fileBytes(path), "");
  EXPECT_FALSE(progressCalled);
}

// A download from an offset asks for the rest of one version and takes only
// a reply that starts there: a whole object sent to a ranged request would
// land at the wrong place of the file.
TEST(S3Client, ADownloadFromAnOffsetTakesOnlyTheRestOfItsVersion) {
  FakeHttpServer server({{206, "6789", {"Content-Range: bytes 6-9/10", "ETag: \"v1\""}},
                         {200, "0123456789", {"ETag: \"v1\""}}});
  auto c = clientFor(server.endpoint());
  test::TempDir dir;
  const auto path = dir / "download";
  std::ofstream(path, std::ios::binary) << "012345";
  std::vector<std::string> seen;
  const S3VersionCheck version{"\"v1\"", [&](const std::string& etag) {
                                 seen.push_back(etag);
                                 return true;
                               },
                               std::nullopt, nullptr};
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    Status status = c->getObjectToFd("bucket", "obj", fd, 6, version, nullptr);
    ::close(fd);
    if (attempt == 0) {
      ASSERT_TRUE(status.ok()) << status.error();
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().code, EPROTO) << status.error();
    }
  }
  EXPECT_EQ(fileBytes(path), "0123456789");
  EXPECT_EQ(seen, std::vector<std::string>{"\"v1\""});
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("range"), "bytes=6-");
  EXPECT_EQ(requests[0].header("if-match"), "\"v1\"");
}

// A GET tied to a version of known size takes no reply that disagrees with
// it: a 200 of another length (an error document, a short body), a
// Content-Length short of the body (its rest left on the connection) or
// past it, a 206 naming another total or bringing less than its range. None
// of it reaches the file, the answer is EIO, and the next request goes on a
// new connection.
TEST(S3Client, ADownloadThatDisagreesWithTheVersionsSizeIsRefused) {
  struct Row {
    const char* name;
    FakeReply reply;
    std::uint64_t offset;
  };
  auto reply = [](int status, std::string body, std::vector<std::string> headers = {}, long announced = -1,
                  bool close = false) {
    headers.push_back("ETag: \"v1\"");
    FakeReply r{status, std::move(body), std::move(headers)};
    r.announcedLength = announced;
    r.closeAfterBody = close;
    return r;
  };
  const Row rows[] = {
      {"error document", reply(200, "<Error><Code>InternalError</Code><Message>x</Message></Error>"), 0},
      {"short body", reply(200, "01234"), 0},
      {"length short of the body", reply(200, "0123456789", {}, 7), 0},
      {"length past the body", reply(200, "0123456789", {}, 12, true), 0},
      {"range of another total", reply(206, "456789", {"Content-Range: bytes 4-9/12"}), 4},
      {"range cut short", reply(206, "4567", {"Content-Range: bytes 4-9/10"}), 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeHttpServer server({row.reply, {200, "next", {}}});
    auto c = clientFor(server.endpoint());
    test::TempDir dir;
    const auto path = dir / "download";
    std::ofstream(path, std::ios::binary) << std::string("0123").substr(0, row.offset);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    S3VersionCheck version{"\"v1\"", nullptr, 10, nullptr};
    Status status = c->getObjectToFd("bucket", "obj", fd, row.offset, version, nullptr);
    ::close(fd);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, EIO) << status.error();
    EXPECT_EQ(fileBytes(path), std::string("0123").substr(0, row.offset));
    auto next = c->getObjectData("bucket", "other");
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(*next, "next");
    EXPECT_EQ(server.connections(), 2);
  }
  // The same checks hold for a ranged read into memory.
  FakeHttpServer server({reply(206, "45", {"Content-Range: bytes 4-5/12"})});
  auto c = clientFor(server.endpoint());
  auto range = c->getObjectRange("bucket", "obj", 4, 2, S3VersionCheck{"\"v1\"", nullptr, 10, nullptr});
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error().code, EIO) << range.error();
}

// A reply whose body went on past its Content-Length, where no size was
// known to check it: the next request on that connection reads the rest as
// its reply, and goes again on a new connection instead of failing.
TEST(S3Client, BytesLeftOnAConnectionFailNoLaterRequest) {
  FakeReply padded{200, "payloadEXTRA", {}};
  padded.announcedLength = 7;
  FakeHttpServer server({padded, {200, "second", {}}});
  auto c = clientFor(server.endpoint());
  auto first = c->getObjectData("bucket", "a");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, "payload");
  auto second = c->getObjectData("bucket", "b");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, "second");
}

// A server that answers one request twice: the second reply, complete and
// left on the kept connection, answers no later request (which goes on a
// new connection and gets its own answer), whether it came with the first
// reply's last bytes or a moment after it.
TEST(S3Client, AReplyLeftOnAKeptConnectionAnswersNoLaterRequest) {
  const std::string stray = "HTTP/1.1 200 X\r\nContent-Length: 6\r\nETag: \"v2\"\r\n\r\nSTRAY!";
  for (const int pauseMs : {0, 100}) {
    SCOPED_TRACE(pauseMs);
    FakeReply twice{200, "payload", {"ETag: \"v1\""}};
    if (pauseMs == 0) {
      twice.body += stray;
      twice.announcedLength = 7;
    } else {
      twice.trailer = stray;
      twice.trailerAfterMs = pauseMs;
    }
    FakeHttpServer server({twice, {200, "second", {"ETag: \"v2\""}}});
    auto c = clientFor(server.endpoint());
    auto first = c->getObjectData("bucket", "a");
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(*first, "payload");
    if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2 * pauseMs));
    auto second = c->getObjectData("bucket", "b");
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(*second, "second") << "the reply left on the connection answered the next request";
    EXPECT_EQ(server.connections(), 2);
  }
}

TEST(S3Client, RetriesServerErrorsAndReusesTheConnection) {
  Clock::shared().setScale(100);  // the back-off waits run on the process clock
  FakeHttpServer server({{503, "<Error><Code>SlowDown</Code></Error>", {}},
                         {500, "", {}},
                         {200, "payload", {}}});
  auto c = clientFor(server.endpoint());
  auto body = c->getObjectData("bucket", "key");
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(*body, "payload");
  EXPECT_EQ(server.requests().size(), 3u);
  ASSERT_TRUE(c->getObjectData("bucket", "key").ok());
  EXPECT_EQ(server.connections(), 1) << "connections are kept alive across requests";
}

TEST(S3Client, GivesUpAfterTheLastAttempt) {
  Clock::shared().setScale(100);
  FakeHttpServer server({{503, "<Error><Code>SlowDown</Code><Message>Slow down</Message></Error>", {}}});
  auto c = clientFor(server.endpoint());
  c->setMaxAttempts(2);
  auto body = c->getObjectData("bucket", "key");
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().code, 503);
  EXPECT_EQ(body.error().userInfo.at("Message"), "Slow down");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(S3Client, TransportFailuresBecomePosixErrors) {
  // A port nobody listens on.
  int port = 0;
  {
    FakeHttpServer probe({{200, "", {}}});
    port = std::stoi(probe.endpoint().substr(probe.endpoint().rfind(':') + 1));
  }
  auto refused = clientFor("http://127.0.0.1:" + std::to_string(port));
  auto r1 = refused->getObjectData("bucket", "key");
  ASSERT_FALSE(r1.ok());
  EXPECT_TRUE(r1.error().isPosix());
  EXPECT_EQ(r1.error().code, ECONNREFUSED);
  EXPECT_FALSE(r1.error().localizedDescription().empty());

  // A server that stops sending: the idle timeout ends it, not a total one.
  FakeHttpServer slow({{200, "late", {}, 4000}});
  auto c = clientFor(slow.endpoint());
  c->setIdleTimeout(std::chrono::seconds(1));
  c->setMaxAttempts(1);
  auto r2 = c->getObjectData("bucket", "key");
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(r2.error().isPosix());
  EXPECT_EQ(r2.error().code, ETIMEDOUT);
}

TEST(S3Client, ARequestInsideACallEndsAtTheCallsDeadlineRetriesIncluded) {
  // Each case would take seconds on its own: a reply held back (the idle
  // time-out is longer), or server errors with pauses between the tries.
  const char* kSlowDown = "<Error><Code>SlowDown</Code><Message>Slow down</Message></Error>";
  struct Row {
    const char* what;
    std::vector<FakeReply> replies;
    int expectedCode;
  };
  const Row rows[] = {
      {"a held-back answer", {{200, "late", {}, 0, false, 4000}}, ETIMEDOUT},
      {"retried server errors",
       {{503, kSlowDown, {}, 0, false, 300}, {503, kSlowDown, {}, 0, false, 300}, {503, kSlowDown, {}, 0, false, 300},
        {503, kSlowDown, {}, 0, false, 300}, {503, kSlowDown, {}, 0, false, 300}},
       0},  // a 503 or a time-out, as the last try ends near the deadline
  };
  for (const Row& row : rows) {
    FakeHttpServer server(row.replies);
    auto c = clientFor(server.endpoint());
    c->setMaxAttempts(5);
    const auto start = std::chrono::steady_clock::now();
    Result<std::string> body = std::string();
    {
      CallDeadlineScope call(secondsFromNow(0.8));
      body = c->getObjectData("bucket", "key");
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(body.ok()) << row.what;
    if (row.expectedCode != 0) {
      EXPECT_EQ(body.error().code, row.expectedCode) << row.what;
    }
    // Without the deadline: 4 s, and 4.5 s for five tries and their pauses.
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << row.what;
  }
  // Past its deadline a call sends nothing more; the service is not taken
  // for out of reach for that.
  platform::resetServiceLinkForTesting();
  FakeHttpServer unused({{200, "x", {}}});
  auto c = clientFor(unused.endpoint());
  CallDeadlineScope over(secondsFromNow(-1.0));
  auto none = c->getObjectData("bucket", "key");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().code, ETIMEDOUT);
  EXPECT_TRUE(isCallDeadlineError(none.error()));
  EXPECT_TRUE(platform::serviceReachable());
  EXPECT_TRUE(unused.requests().empty());
}

TEST(S3Client, MalformedRepliesAreErrors) {
  FakeHttpServer server({{200, "<ListBucketResult><Contents><Key>a", {}},
                         {200, "<Error><Code>InternalError</Code><Message>copy failed</Message></Error>", {}}});
  auto c = clientFor(server.endpoint());
  auto page = c->listObjects("bucket", "", "/", "");
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().code, EIO);
  auto copied = c->copyObject("bucket", "to", "bucket/from", "");
  ASSERT_FALSE(copied.ok()) << "a copy answering 200 with an error document failed";
  EXPECT_EQ(copied.error().userInfo.at("Message"), "copy failed");
}

// A copy tied to the source's version names it in
// x-amz-copy-source-if-match and answers the copy's ETag; a HEAD answers the
// object's ETag and date; a refused condition stays the 412.
TEST(S3Client, ConditionalCopyAndHead) {
  FakeHttpServer server(
      {{200, "<CopyObjectResult><LastModified>2026-01-15T12:00:00.000Z</LastModified><ETag>&quot;new1&quot;</ETag></CopyObjectResult>", {}},
       {412, "<Error><Code>PreconditionFailed</Code><Message>At least one of the pre-conditions you specified did not hold</Message></Error>", {}},
       {200, "", {"ETag: \"abc\"", "Last-Modified: Thu, 15 Jan 2026 12:00:07 GMT"}}});
  auto c = clientFor(server.endpoint());
  auto copied = c->copyObject("bucket", "to", "bucket/from", "abc");
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_EQ(*copied, "new1");
  auto refused = c->copyObject("bucket", "to", "bucket/from", "abc");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 412);
  auto head = c->headObject("bucket", "to");
  ASSERT_TRUE(head.ok()) << head.error();
  EXPECT_EQ(head->etag, "abc");
  ASSERT_TRUE(head->lastModified);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(head->lastModified->time_since_epoch()).count(),
            1768478407);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u) << "a refused condition is not sent again";
  EXPECT_EQ(requests[0].header("x-amz-copy-source-if-match"), "\"abc\"");
  EXPECT_EQ(requests[2].method, "HEAD");
}

// A path that is no regular file sends nothing and answers why, not
// whatever errno an earlier call left behind.
TEST(S3Client, UploadOfWhatIsNoRegularFileSaysWhy) {
  FakeHttpServer server({{200, "", {"ETag: \"x\""}}});
  auto c = clientFor(server.endpoint());
  test::TempDir dir;
  struct Row {
    std::string path;
    int error;
  };
  const Row rows[] = {{dir.path().string(), EISDIR}, {"/dev/null", EIO}, {(dir / "missing").string(), ENOENT}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    errno = EACCES;  // stale
    auto put = c->putObjectFile("bucket", "k", row.path, "application/octet-stream", nullptr, S3PutCondition::none);
    ASSERT_FALSE(put.ok());
    EXPECT_TRUE(put.error().isPosix()) << put.error();
    EXPECT_EQ(put.error().code, row.error) << put.error();
  }
  EXPECT_TRUE(server.requests().empty());
}

// However many attempts are allowed, each pause before the next one stays
// bounded (and defined: the doubling stops).
TEST(S3Client, ManyAttemptsPauseABoundedTime) {
  Clock::shared().setScale(1e4);
  FakeHttpServer server({{503, "<Error><Code>SlowDown</Code><Message>Slow down</Message></Error>", {}}});
  auto c = clientFor(server.endpoint());
  c->setMaxAttempts(40);
  const auto start = std::chrono::steady_clock::now();
  auto body = c->getObjectData("bucket", "key");
  const auto took = std::chrono::steady_clock::now() - start;
  Clock::shared().setScale(1);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().code, 503);
  EXPECT_EQ(server.requests().size(), 40u);
  // 33 pauses of 25.6 s at most, and 6 shorter ones: under 16 minutes of
  // the clock, under 0.1 s at its scale.
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(S3Client, UploadStreamsTheFileUnsigned) {
  FakeHttpServer server({{200, "", {"ETag: \"x\""}}});
  auto c = clientFor(server.endpoint());
  test::TempDir dir;
  const std::string bytes(100000, 'q');
  std::ofstream(dir / "f.bin", std::ios::binary) << bytes;
  std::uint64_t lastDone = 0, lastTotal = 0;
  auto status = c->putObjectFile("bucket", "up/f.bin", dir / "f.bin", "image/png",
                                 [&](std::uint64_t done, std::uint64_t total) {
                                   lastDone = done;
                                   lastTotal = total;
                                   return true;
                                 },
                                 S3PutCondition::none);
  ASSERT_TRUE(status.ok()) << status.error();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, bytes);
  EXPECT_EQ(requests[0].header("content-length"), "100000");
  EXPECT_EQ(requests[0].header("content-type"), "image/png");
  EXPECT_EQ(requests[0].header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(lastDone, bytes.size());
  EXPECT_EQ(lastTotal, bytes.size());
}

// An upload answers the stored object as the service's own answer tells it
// (bytes sent, ETag without quotes, the answer's Date), one PUT or a
// multipart upload alike; a completion answering 200 with an error
// document failed, and its upload is aborted.
TEST(S3Client, UploadAnswersTheStoredObject) {
  const std::string initiated =
      "<InitiateMultipartUploadResult><Bucket>bucket</Bucket><Key>big</Key>"
      "<UploadId>U1</UploadId></InitiateMultipartUploadResult>";
  const std::string date = "Date: Tue, 15 Dec 2026 20:00:07 GMT";
  const Time expected{std::chrono::seconds(1797364807)};
  test::TempDir dir;
  std::ofstream(dir / "f.bin", std::ios::binary) << std::string(3000, 'f');
  {
    FakeHttpServer server({{200, "", {"ETag: \"abc\"", date}}});
    auto c = clientFor(server.endpoint());
    auto put = c->putObjectFile("bucket", "f.bin", dir / "f.bin", "application/octet-stream", nullptr,
                                S3PutCondition::none);
    ASSERT_TRUE(put.ok()) << put.error();
    EXPECT_EQ(put->size, 3000u);
    EXPECT_EQ(put->etag, "abc");
    EXPECT_EQ(put->date, expected);
    EXPECT_EQ(server.requests().size(), 1u);
  }
  // Three parts, then the completion's answer.
  auto parts = [&](FakeReply completion) {
    return std::vector<FakeReply>{{200, initiated, {}},
                                  {200, "", {"ETag: \"p1\""}},
                                  {200, "", {"ETag: \"p2\""}},
                                  {200, "", {"ETag: \"p3\""}},
                                  std::move(completion),
                                  {204, "", {}}};
  };
  {
    FakeHttpServer server(parts(
        {200, "<CompleteMultipartUploadResult><ETag>&quot;m-3&quot;</ETag></CompleteMultipartUploadResult>", {date}}));
    auto c = clientFor(server.endpoint());
    c->setMultipartThreshold(1000, 1000);
    auto put = c->putObjectFile("bucket", "f.bin", dir / "f.bin", "application/octet-stream", nullptr,
                                S3PutCondition::none);
    ASSERT_TRUE(put.ok()) << put.error();
    EXPECT_EQ(put->size, 3000u);
    EXPECT_EQ(put->etag, "m-3");
    EXPECT_EQ(put->date, expected);
    EXPECT_EQ(server.requests().size(), 5u);
  }
  {
    FakeHttpServer server(parts({200, "<Error><Code>InternalError</Code><Message>not stored</Message></Error>", {}}));
    auto c = clientFor(server.endpoint());
    c->setMultipartThreshold(1000, 1000);
    auto put = c->putObjectFile("bucket", "f.bin", dir / "f.bin", "application/octet-stream", nullptr,
                                S3PutCondition::none);
    ASSERT_FALSE(put.ok()) << "a completion answering 200 with an error document succeeded";
    EXPECT_EQ(put.error().userInfo.at("Message"), "not stored");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests.back().method, "DELETE");
  }
}

// An upload that must not replace an object asks for that on the request
// that stores it: the PUT, or the completion of a multipart upload (not its
// parts). A refusal (412) stores nothing, and a refused multipart upload is
// aborted; without the condition no such header goes.
TEST(S3Client, AnUploadOnlyWhereNothingIsStoredSaysSo) {
  const std::string initiated =
      "<InitiateMultipartUploadResult><Bucket>bucket</Bucket><Key>f.bin</Key>"
      "<UploadId>U1</UploadId></InitiateMultipartUploadResult>";
  const FakeReply refused{412,
                          "<Error><Code>PreconditionFailed</Code><Message>At least one of the pre-conditions you "
                          "specified did not hold</Message></Error>",
                          {}};
  test::TempDir dir;
  std::ofstream(dir / "f.bin", std::ios::binary) << std::string(3000, 'f');
  {
    FakeHttpServer server({refused, {200, "", {"ETag: \"e\""}}});
    auto c = clientFor(server.endpoint());
    auto put = c->putObjectFile("bucket", "f.bin", dir / "f.bin", "application/octet-stream", nullptr,
                                S3PutCondition::keyAbsent);
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error().code, 412);
    ASSERT_TRUE(c->putObjectFile("bucket", "f.bin", dir / "f.bin", "application/octet-stream", nullptr,
                                 S3PutCondition::none));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("if-none-match"), "*");
    EXPECT_EQ(requests[1].header("if-none-match"), "");
  }
  {
    FakeHttpServer server({{200, initiated, {}},
                           {200, "", {"ETag: \"p1\""}},
                           {200, "", {"ETag: \"p2\""}},
                           {200, "", {"ETag: \"p3\""}},
                           refused,
                           {204, "", {}}});
    auto c = clientFor(server.endpoint());
    c->setMultipartThreshold(1000, 1000);
    auto put = c->putObjectFile("bucket", "f.bin", dir / "f.bin", "application/octet-stream", nullptr,
                                S3PutCondition::keyAbsent);
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error().code, 412);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 6u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(requests[i].header("if-none-match"), "") << i;
    EXPECT_EQ(requests[4].method, "POST");
    EXPECT_EQ(requests[4].header("if-none-match"), "*");
    EXPECT_EQ(requests[5].method, "DELETE");
  }
}

// An upload tied to a version carries it as If-Match (quoted), on the PUT
// or only on the completion of a multipart upload; so does a removal tied
// to a version.
TEST(S3Client, AnUploadOrRemovalTiedToAVersionCarriesIfMatch) {
  const std::string initiated =
      "<InitiateMultipartUploadResult><Bucket>bucket</Bucket><Key>f.bin</Key>"
      "<UploadId>U1</UploadId></InitiateMultipartUploadResult>";
  test::TempDir dir;
  std::ofstream(dir / "small", std::ios::binary) << std::string(10, 's');
  std::ofstream(dir / "f.bin", std::ios::binary) << std::string(3000, 'f');
  FakeHttpServer server({{200, "", {"ETag: \"s1\""}},
                         {200, initiated, {}},
                         {200, "", {"ETag: \"p1\""}},
                         {200, "", {"ETag: \"p2\""}},
                         {200, "", {"ETag: \"p3\""}},
                         {200, "<CompleteMultipartUploadResult><ETag>\"m-3\"</ETag></CompleteMultipartUploadResult>", {}},
                         {204, "", {}}});
  auto c = clientFor(server.endpoint());
  ASSERT_TRUE(c->putObjectFile("bucket", "small", dir / "small", "application/octet-stream", nullptr,
                               S3PutCondition::versionMatches("\"s0\"")));
  c->setMultipartThreshold(1000, 1000);
  ASSERT_TRUE(c->putObjectFile("bucket", "f.bin", dir / "f.bin", "application/octet-stream", nullptr,
                               S3PutCondition::versionMatches("b0")));
  ASSERT_TRUE(c->deleteObjectVersion("bucket", "f.bin", "m-3"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0].header("if-match"), "\"s0\"");
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(requests[i].header("if-match"), "") << i;
  EXPECT_EQ(requests[5].method, "POST");
  EXPECT_EQ(requests[5].header("if-match"), "\"b0\"");
  EXPECT_EQ(requests[6].method, "DELETE");
  EXPECT_EQ(requests[6].header("if-match"), "\"m-3\"");
}

TEST(S3Client, FailedOrCancelledMultipartUploadIsAborted) {
  const std::string initiated =
      "<InitiateMultipartUploadResult><Bucket>bucket</Bucket><Key>big</Key>"
      "<UploadId>ID+1/2</UploadId></InitiateMultipartUploadResult>";
  test::TempDir dir;
  std::ofstream(dir / "big", std::ios::binary) << std::string(3000, 'z');

  {  // the second part fails
    FakeHttpServer server({{200, initiated, {}}, {200, "", {"ETag: \"p1\""}}, {400, kNoSuchKey, {}}, {204, "", {}}});
    auto c = clientFor(server.endpoint());
    c->setMultipartThreshold(1000, 1000);
    auto status = c->putObjectFile("bucket", "big", dir / "big", "application/octet-stream", nullptr,
                                S3PutCondition::none);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, 400);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].target, "/bucket/big?uploads");
    EXPECT_EQ(requests[1].target, "/bucket/big?partNumber=1&uploadId=ID%2B1%2F2");
    EXPECT_EQ(requests[1].body, std::string(1000, 'z'));
    EXPECT_EQ(requests[3].method, "DELETE");
    EXPECT_EQ(requests[3].target, "/bucket/big?uploadId=ID%2B1%2F2");
  }
  {  // the progress callback cancels during the second part
    FakeHttpServer server({{200, initiated, {}}, {200, "", {"ETag: \"p1\""}}, {204, "", {}}});
    auto c = clientFor(server.endpoint());
    c->setMultipartThreshold(1000, 1000);
    auto status = c->putObjectFile("bucket", "big", dir / "big", "application/octet-stream",
                                   [](std::uint64_t done, std::uint64_t total) {
                                     EXPECT_EQ(total, 3000u);
                                     return done < 1000;
                                   },
                                   S3PutCondition::none);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), canceledByUserError());
    // The cancelled part's connection is cut; the fake server may finish
    // reading that part after the abort has come in on a new one.
    auto requests = server.requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) {
      return r.method == "DELETE" && r.target == "/bucket/big?uploadId=ID%2B1%2F2";
    }));
  }
}

// An upload whose data was all sent waits for the answer up to the answer
// timeout, not the idle one, and is not sent again meanwhile; a request
// whose answer stops half-way still fails after the idle timeout.
TEST(S3Client, AnswerOfAnUploadHasItsOwnLongerDeadline) {
  platform::resetServiceLinkForTesting();
  test::TempDir dir;
  std::ofstream(dir / "f.bin", std::ios::binary) << std::string(5000, 'u');
  {
    FakeHttpServer server({{200, "", {"ETag: \"x\""}, 0, false, 2500}});
    auto c = clientFor(server.endpoint());
    c->setIdleTimeout(std::chrono::seconds(1));
    auto status = c->putObjectFile("bucket", "f.bin", dir / "f.bin", "application/octet-stream", nullptr,
                                S3PutCondition::none);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(server.requests().size(), 1u);
  }
  {
    FakeHttpServer server({{200, "", {"ETag: \"x\""}, 0, false, 4000}});
    auto c = clientFor(server.endpoint());
    c->setIdleTimeout(std::chrono::seconds(1));
    c->setAnswerTimeout(std::chrono::seconds(2));
    auto status = c->putObjectFile("bucket", "f.bin", dir / "f.bin", "application/octet-stream", nullptr,
                                S3PutCondition::none);
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().isPosix());
    EXPECT_EQ(status.error().code, ETIMEDOUT);
    EXPECT_TRUE(isPassingS3Failure(status.error()));
    EXPECT_EQ(server.requests().size(), 1u) << "sent once only";
    EXPECT_TRUE(platform::serviceReachable()) << "a service that took the data but answers slowly is no outage";
  }
  {  // the answer began, then stopped
    FakeHttpServer server({{200, "<CopyObjectResult/>", {}, 4000}});
    auto c = clientFor(server.endpoint());
    c->setIdleTimeout(std::chrono::seconds(1));
    c->setMaxAttempts(1);
    auto copied = c->copyObject("bucket", "to", "bucket/from", "");
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error().code, ETIMEDOUT);
    EXPECT_TRUE(platform::serviceReachable()) << "a connection cut half-way is no outage";
  }
}

// A port of 127.0.0.1 whose connections the kernel makes and nobody
// serves: a TLS handshake with it stalls, as with a stopped service.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// What an exchange with no reply at all tells the service-link watch: a
// TLS handshake that stalls and a request never answered are the service
// out of reach; a call whose own short deadline cut the wait is not.
TEST(S3Client, NoReplyInTimeIsTheServiceOutOfReach) {
  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  FakeHttpServer holding({{200, "<ListAllMyBucketsResult/>", {}, 0, false, 4000}});
  struct Row {
    const char* what;
    std::string endpoint;
    std::optional<double> callSeconds;  // a call deadline around the request
    int connectSeconds;                  // the client's connection limit
    bool outage;
  };
  const Row rows[] = {
      {"a TLS handshake that stalls", "https://127.0.0.1:" + std::to_string(silent.port()), std::nullopt, 1, true},
      {"a request never answered", holding.endpoint(), std::nullopt, 1, true},
      {"a handshake cut early by the call's deadline", "https://127.0.0.1:" + std::to_string(silent.port()), 0.4, 20,
       false},
  };
  for (const Row& row : rows) {
    resetServiceLinkForTesting();
    auto c = clientFor(row.endpoint);
    c->setMaxAttempts(1);
    c->setConnectTimeout(std::chrono::seconds(row.connectSeconds));
    c->setIdleTimeout(std::chrono::seconds(1));
    Result<S3BucketList> list = S3BucketList{};
    if (row.callSeconds) {
      CallDeadlineScope call(secondsFromNow(*row.callSeconds));
      list = c->listBuckets();
    } else {
      list = c->listBuckets();
    }
    ASSERT_FALSE(list.ok()) << row.what;
    EXPECT_EQ(list.error().code, ETIMEDOUT) << row.what << ": " << list.error();
    EXPECT_EQ(serviceReachable(), !row.outage) << row.what;
  }
  resetServiceLinkForTesting();
}

// The outage is told while the unanswered request still waits, not when it
// gives up: whoever answers that request's error (a volume's stall limit)
// finds the outage already known. The late reply ends it again.
TEST(S3Client, AnUnansweredRequestTellsTheOutageWhileItWaits) {
  resetServiceLinkForTesting();
  FakeHttpServer holding({{200, "<ListAllMyBucketsResult/>", {}, 0, false, 3500}});
  auto c = clientFor(holding.endpoint());
  c->setMaxAttempts(1);
  c->setConnectTimeout(std::chrono::seconds(1));  // the unanswered limit: 1 s here
  c->setIdleTimeout(std::chrono::seconds(10));
  std::atomic<bool> done{false};
  std::thread request([&] {
    (void)c->listBuckets();
    done = true;
  });
  const auto start = std::chrono::steady_clock::now();
  bool toldWhileWaiting = false;
  while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    if (!serviceReachable()) {
      toldWhileWaiting = !done;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  request.join();
  EXPECT_TRUE(toldWhileWaiting) << "the outage was not told before the request ended";
  EXPECT_TRUE(serviceReachable()) << "the late reply did not end the outage";
  resetServiceLinkForTesting();
}

// A part that fails for a passing reason is sent again after a pause, the
// parts stored stay and the upload is neither restarted nor aborted; a part
// that never gets through ends the upload after kPartAttempts sends.
TEST(S3Client, FailedPartIsSentAgainAlone) {
  Clock::shared().setScale(100);  // the pauses run on the process clock
  const std::string initiated =
      "<InitiateMultipartUploadResult><Bucket>bucket</Bucket><Key>big</Key>"
      "<UploadId>U1</UploadId></InitiateMultipartUploadResult>";
  test::TempDir dir;
  std::ofstream(dir / "big", std::ios::binary) << std::string(1000, 'a') << std::string(1000, 'b')
                                               << std::string(1000, 'c');
  {
    FakeHttpServer server({{200, initiated, {}},
                           {200, "", {"ETag: \"p1\""}},
                           {503, "<Error><Code>SlowDown</Code><Message>Slow down</Message></Error>", {}},
                           {200, "", {"ETag: \"p2\""}, 0, false, 1500},  // slower than the answer timeout
                           {200, "", {"ETag: \"p2\""}},
                           {200, "", {"ETag: \"p3\""}},
                           {200, "<CompleteMultipartUploadResult/>", {}}});
    auto c = clientFor(server.endpoint());
    c->setMultipartThreshold(1000, 1000);
    c->setMaxAttempts(1);
    c->setIdleTimeout(std::chrono::seconds(1));
    c->setAnswerTimeout(std::chrono::seconds(1));
    c->setPartRetryPause(std::chrono::milliseconds(500));
    auto status = c->putObjectFile("bucket", "big", dir / "big", "application/octet-stream", nullptr,
                                S3PutCondition::none);
    ASSERT_TRUE(status.ok()) << status.error();
    auto requests = server.requests();
    std::vector<std::string> targets;
    for (const auto& r : requests) targets.push_back(r.method + " " + r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"POST /bucket/big?uploads", "PUT /bucket/big?partNumber=1&uploadId=U1",
                                                 "PUT /bucket/big?partNumber=2&uploadId=U1",
                                                 "PUT /bucket/big?partNumber=2&uploadId=U1",
                                                 "PUT /bucket/big?partNumber=2&uploadId=U1",
                                                 "PUT /bucket/big?partNumber=3&uploadId=U1", "POST /bucket/big?uploadId=U1"}));
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(requests[4].body, std::string(1000, 'b'));
    EXPECT_NE(requests[6].body.find("p2"), std::string::npos);
  }
  {
    FakeHttpServer server({{200, initiated, {}},
                           {500, "<Error><Code>InternalError</Code><Message>down</Message></Error>", {}},
                           {500, "<Error><Code>InternalError</Code><Message>down</Message></Error>", {}},
                           {500, "<Error><Code>InternalError</Code><Message>down</Message></Error>", {}},
                           {500, "<Error><Code>InternalError</Code><Message>down</Message></Error>", {}},
                           {500, "<Error><Code>InternalError</Code><Message>down</Message></Error>", {}},
                           {204, "", {}}});
    auto c = clientFor(server.endpoint());
    c->setMultipartThreshold(1000, 1000);
    c->setMaxAttempts(1);
    c->setPartRetryPause(std::chrono::milliseconds(100));
    auto status = c->putObjectFile("bucket", "big", dir / "big", "application/octet-stream", nullptr,
                                S3PutCondition::none);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, 500);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u + S3Client::kPartAttempts);
    EXPECT_EQ(requests.back().method, "DELETE");
  }
  Clock::shared().setScale(1);
}

TEST(S3Errors, PassingFailuresAndRefusalsForGood) {
  struct Row {
    const char* name;
    Error error;
    bool passing;
    bool final;
  };
  auto reply = [](long status, const char* code) {
    return s3ReplyError(status, std::string("<Error><Code>") + code + "</Code><Message>m</Message></Error>");
  };
  const Row rows[] = {
      {"time-out", posixError(ETIMEDOUT), true, false},
      {"dropped", posixError(ECONNRESET), true, false},
      {"local read error", posixError(EIO), false, false},
      {"server error", reply(500, "InternalError"), true, false},
      {"throttle", reply(503, "SlowDown"), true, false},
      {"too many requests", reply(429, "TooManyRequests"), true, false},
      {"request time-out", reply(400, "RequestTimeout"), true, false},
      {"expired keys", reply(403, "ExpiredToken"), false, false},
      {"expired keys as 400", reply(400, "ExpiredToken"), false, false},
      {"unknown key", reply(403, "InvalidAccessKeyId"), false, false},
      {"clock skew", reply(403, "RequestTimeTooSkewed"), false, false},
      {"not there", reply(404, "NoSuchUpload"), false, false},
      {"access denied", reply(403, "AccessDenied"), false, true},
      {"key too long", reply(400, "KeyTooLongError"), false, true},
      {"too large", reply(400, "EntityTooLarge"), false, true},
      {"reworded by an adapter", Error{"Access Denied", -1, {{"HTTPStatus", "403"}, {"Code", "AccessDenied"}}}, false,
       true},
      {"cancel", canceledByUserError(), false, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(isPassingS3Failure(row.error), row.passing) << row.name;
    EXPECT_EQ(isFinalS3Refusal(row.error), row.final) << row.name;
  }
}

}  // namespace
}  // namespace korimo::platform

// The S3 adapter's rules: regions, error conversion, links, and the request
// each call sends, against a scripted HTTP server (listing pages, markers,
// failures on a later page, the download rule, copy sources).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "backend/AS3Connection.h"
#include "platform/s3/FakeHttpServer.h"
#include "platform/s3/S3Client.h"
#include "support/StatusAssertions.h"
#include "support/TempDir.h"

namespace korimo {
namespace {

using test::FakeHttpServer;
using test::FakeReply;

// Each test hands a scripted server its replies in order, makes adapter calls against it, and
// compares both the results and the recorded requests with what is expected. The helpers feed one
// path: page() builds a listing reply, adapterFor() ties an adapter to the server, and collect()
// turns the listing callbacks into entries that compare with ==. Tests with fewer replies than
// requests rely on the last reply being given again. Request counts matter as much as results,
// since they show that a call stopped, asked again or sent nothing.
struct PageEntry {
  std::string name;
  bool folder;
  std::uint64_t size;
  bool operator==(const PageEntry&) const = default;
};

// Each key's size is the length of the full key, so a test can foretell it: "a/b/f.txt" is listed
// with 9 bytes though its shown name is shorter. Keys and prefixes go into the XML unescaped, so
// they must not hold characters such as & or <.
std::string page(const std::vector<std::string>& keys, const std::vector<std::string>& prefixes, bool truncated,
                 const std::string& nextMarker = "") {
  std::string xml = "<?xml version=\"1.0\"?><ListBucketResult><Name>bucket</Name><IsTruncated>";
  xml += truncated ? "true" : "false";
  xml += "</IsTruncated>";
  // Without the element a truncated page names no place to go on from, and the adapter has to take
  // the marker from the page's last entry.
  if (!nextMarker.empty()) xml += "<NextMarker>" + nextMarker + "</NextMarker>";
  for (const auto& k : keys) {
    xml += "<Contents><Key>" + k + "</Key><LastModified>2026-01-15T12:00:00.000Z</LastModified><Size>" +
           std::to_string(k.size()) + "</Size></Contents>";
  }
  for (const auto& p : prefixes) xml += "<CommonPrefixes><Prefix>" + p + "</Prefix></CommonPrefixes>";
  return xml + "</ListBucketResult>";
}

// A bucket-form adapter on the scripted server, with retries off.
std::unique_ptr<AS3Connection> adapterFor(FakeHttpServer& server) {
  auto a = std::make_unique<AS3Connection>("bucket", "AKID", "SECRET", server.endpoint());
  // Registration with a region is what gives the adapter its client; without it s3Client() is null
  // and the next line would crash.
  EXPECT_TRUE(a->registerConfigurationForBucket("bucket", std::string("us-east-1")));
  // With a single attempt the client never uses up a scripted reply by itself, so a repeated
  // request in a test comes from the adapter's own listing logic.
  a->s3Client()->setMaxAttempts(1);
  return a;
}

// The returned callback keeps a reference to the vector, which must outlive the listing call. It
// answers true for each entry so that the listing goes on, and drops the modification time.
S3ObjectBlock collect(std::vector<PageEntry>& into) {
  return [&into](const std::string& name, bool folder, std::uint64_t size, Time) {
    into.push_back({name, folder, size});
    return true;
  };
}

// An empty constraint means us-east-1, while the spelled-out "us-east-1" is no constraint and
// gives no region, just like the unknown "mars-1". Upper and lower case are alike, and "EU" is the
// old name of eu-west-1.
TEST(AS3Connection, RegionTable) {
  struct Row { const char* constraint; S3Region region; };
  const Row rows[] = {{"", "us-east-1"},           {"EU", "eu-west-1"},       {"eu", "eu-west-1"},
                      {"eu-west-1", "eu-west-1"},  {"EU-WEST-2", "eu-west-2"}, {"us-east-2", "us-east-2"},
                      {"us-west-1", "us-west-1"},  {"us-west-2", "us-west-2"}, {"ap-south-1", "ap-south-1"},
                      {"ap-southeast-1", "ap-southeast-1"}, {"ap-southeast-2", "ap-southeast-2"},
                      {"ap-northeast-1", "ap-northeast-1"}, {"ap-northeast-2", "ap-northeast-2"},
                      {"sa-east-1", "sa-east-1"},  {"cn-north-1", "cn-north-1"}, {"us-gov-west-1", "us-gov-west-1"},
                      {"eu-central-1", "eu-central-1"}, {"ca-central-1", "ca-central-1"},
                      {"us-east-1", std::nullopt}, {"mars-1", std::nullopt}};
  for (const auto& row : rows) {
    EXPECT_EQ(AS3Connection::regionForLocationConstraint(row.constraint), row.region) << row.constraint;
  }
  // The region is read from the host name of an Amazon endpoint; a host of another kind, or text
  // that is no URL, falls back to us-east-1.
  EXPECT_EQ(AS3Connection::regionWithCustomEndpoint("https://s3.cn-north-1.amazonaws.com.cn"), "cn-north-1");
  EXPECT_EQ(AS3Connection::regionWithCustomEndpoint("https://s3.korimo.localhost:8443"), "us-east-1");
  EXPECT_EQ(AS3Connection::regionWithCustomEndpoint("not a url"), "us-east-1");

  // A custom endpoint does not make up for a missing region: registration fails, no client exists,
  // and later calls must cope with that by an empty link or EIO.
  AS3Connection a("b", "k", "s", "https://s3.example.com");
  EXPECT_FALSE(a.registerConfigurationForBucket("b", std::nullopt));
  EXPECT_EQ(a.s3Client(), nullptr);
  EXPECT_EQ(a.httpLinkAtPath("x"), "");
  const Error noClient = test::errorOf(a.removeFileAtPath("/x"));
  EXPECT_TRUE(noClient.isPosix() && noClient.code == EIO) << "no client: EIO, nothing sent; " << noClient;
}

// The service's message becomes the error's domain and is kept under NSLocalizedDescription, the
// code 404 becomes -1, and the remaining fields stay. The HTTP status is thus still readable, but
// only from the HTTPStatus field.
TEST(AS3Connection, MessageFromAWSError) {
  Error service{"S3ErrorDomain",
                404,
                {{"Message", "The specified key does not exist."}, {"Code", "NoSuchKey"}, {"HTTPStatus", "404"}}};
  EXPECT_EQ(AS3Connection::messageFromAWSError(service),
            (Error{"The specified key does not exist.",
                   -1,
                   {{"NSLocalizedDescription", "The specified key does not exist."},
                    {"Code", "NoSuchKey"},
                    {"HTTPStatus", "404"}}}));
  // An error that did not come from the service keeps its domain and code, so callers can still
  // tell a time-out by ETIMEDOUT.
  Error network = posixError(ETIMEDOUT);
  EXPECT_EQ(AS3Connection::messageFromAWSError(network), network);
}

// The endpoint's closing slash is not doubled, and slashes inside the key stay as they are while
// other special characters are escaped. In "100%#?.txt" the % becomes %25, # becomes %23 and ?
// becomes %3F; left bare, the last two would end the path part of the link.
TEST(AS3Connection, LinksJoinEndpointBucketAndEscapedKey) {
  AS3Connection a("links-bucket", "k", "s", "https://s3.example.com/");
  ASSERT_TRUE(a.registerConfigurationForBucket("links-bucket", std::string("eu-west-1")));
  EXPECT_EQ(a.httpLinkAtPath("dir/my file.txt"), "https://s3.example.com/links-bucket/dir/my%20file.txt");
  EXPECT_EQ(a.httpLinkAtPath("100%#?.txt"), "https://s3.example.com/links-bucket/100%25%23%3F.txt");
  EXPECT_EQ(a.httpTorrentLinkAtPath("a"), "https://s3.example.com/links-bucket/a?torrent");
  EXPECT_EQ(a.regionName(), "eu-west-1");

  // With an empty endpoint the host is built from the registered region, so eu-west-1 gives
  // s3-eu-west-1.amazonaws.com.
  AS3Connection publicOne("links-public", "k", "s", "");
  ASSERT_TRUE(publicOne.registerConfigurationForBucket("links-public", std::string("eu-west-1")));
  EXPECT_EQ(publicOne.httpLinkAtPath("k"), "https://s3-eu-west-1.amazonaws.com/links-public/k");

  AS3Connection account("k", "s", std::string("https://s3.example.com"));
  EXPECT_EQ(account.httpLinkAtPath("k"), "") << "the access-key form has no bucket client";
  EXPECT_EQ(account.httpTorrentLinkAtPath("k"), "");
}

// The asked path "/a/b" becomes the prefix "a/b/", which is cut off each entry. The key "a/b/"
// leaves nothing and "a/b//" leaves an empty folder name, so both are dropped; "a/b/c/" becomes
// the folder c and "a/b/f.txt" the file f.txt. Folders of a page are reported before its files.
TEST(AS3Connection, ListingFiltersOwnMarkerAndEmptyNamedFolder) {
  FakeHttpServer server({{200, page({"a/b/", "a/b/f.txt"}, {"a/b//", "a/b/c/"}, false), {}}});
  auto a = adapterFor(server);
  std::vector<PageEntry> got;
  ASSERT_TRUE(test::succeeded(a->objectsAtPath("/a/b", collect(got))));
  EXPECT_EQ(got, (std::vector<PageEntry>{{"c", true, 0}, {"f.txt", false, 9}}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/bucket?delimiter=%2F&prefix=a%2Fb%2F");

  const Error noBlock = test::errorOf(a->objectsAtPath("/a/b", nullptr));
  EXPECT_TRUE(noBlock.isPosix() && noBlock.code == EIO) << "no block: EIO at once; " << noBlock;
  // The count is still 1 from the first listing, which proves that the call without a block sent
  // nothing.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(AS3Connection, ListingPagesWithMarkerAndStopsWhenItDoesNotAdvance) {
  {  // sub-folders only: the marker is the last common prefix
    // The first page is truncated but has neither keys nor a NextMarker, so the second request
    // must continue from "p2/", sent as marker=p2%2F. An adapter that looked at keys alone would
    // find no marker here.
    FakeHttpServer server({{200, page({}, {"p1/", "p2/"}, true), {}}, {200, page({}, {"p3/"}, false), {}}});
    auto a = adapterFor(server);
    std::vector<PageEntry> got;
    ASSERT_TRUE(test::succeeded(a->objectsAtPath("/", collect(got))));
    EXPECT_EQ(got, (std::vector<PageEntry>{{"p1", true, 0}, {"p2", true, 0}, {"p3", true, 0}}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/bucket?delimiter=%2F") << "the root sends the empty prefix";
    EXPECT_EQ(requests[1].target, "/bucket?delimiter=%2F&marker=p2%2F");
  }
  {  // a truncated page without entries
    // The page promises more but offers nothing to continue from. Asking again would bring the
    // same page forever, so the listing ends with EIO after one request.
    FakeHttpServer server({{200, page({}, {}, true), {}}});
    auto a = adapterFor(server);
    std::vector<PageEntry> got;
    const Error error = test::errorOf(a->objectsAtPath("/d", collect(got)));
    EXPECT_TRUE(error.isPosix());
    EXPECT_EQ(error.code, EIO);
    EXPECT_EQ(server.requests().size(), 1u);
  }
  {  // a NextMarker that repeats the marker
    // The first "d/x" is a step forward because no marker was sent before it. The second request
    // carries marker d/x and gets the same page, whose marker no longer moves, so the listing
    // stops at two requests.
    FakeHttpServer server({{200, page({"d/x"}, {}, true, "d/x"), {}}});
    auto a = adapterFor(server);
    std::vector<PageEntry> got;
    const Error error = test::errorOf(a->objectsAtPath("/d", collect(got)));
    EXPECT_TRUE(error.isPosix());
    EXPECT_EQ(error.code, EIO);
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

// A second page that fails for a passing reason is asked again with the
// same marker; one refused for good ends the listing after the first page.
TEST(AS3Connection, FailureOnSecondPage) {
  {
    // The client makes one attempt only, so the third request is the listing's own. It repeats
    // marker d/2 instead of starting over, which is why three entries arrive and not five.
    FakeHttpServer server({{200, page({"d/1", "d/2"}, {}, true), {}},
                           {500, "<Error><Code>InternalError</Code><Message>We encountered an internal error."
                                 "</Message></Error>", {}},
                           {200, page({"d/3"}, {}, false), {}}});
    auto a = adapterFor(server);
    std::vector<PageEntry> got;
    ASSERT_TRUE(test::succeeded(a->objectsAtPath("/d", collect(got))));
    EXPECT_EQ(got.size(), 3u);
    ASSERT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.requests()[1].target, server.requests()[2].target);
    EXPECT_NE(server.requests()[2].target.find("marker=d%2F2"), std::string::npos) << server.requests()[2].target;
  }
  {
    FakeHttpServer server({{200, page({"d/1", "d/2"}, {}, true), {}},
                           {403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>", {}}});
    auto a = adapterFor(server);
    std::vector<PageEntry> got;
    EXPECT_EQ(test::rewordedErrorOf(a->objectsAtPath("/d", collect(got))), test::serviceMessage("Access Denied"));
    // Entries of the first page were already handed out when the refusal came, so a caller that
    // gets an error may hold part of a folder.
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

// The four replies are used up one per call, in this order. A single object is looked up by a
// listing with its key as prefix, so the adapter must compare whole keys; finding nothing is a
// success without entries. The existence check asks for "e/" instead, and there an empty listing
// is an error.
TEST(AS3Connection, SingleObjectAndExistence) {
  FakeHttpServer server({{200, page({"gone-but-longer"}, {}, false), {}},
                         {200, page({}, {}, false), {}},
                         {200, page({}, {}, false), {}},
                         {200, page({"e/"}, {}, false), {}}});
  auto a = adapterFor(server);
  std::vector<PageEntry> got;
  // A longer key that only begins with the asked one is another object.
  ASSERT_TRUE(test::succeeded(a->objectAtPath("/gone", collect(got))));
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(test::succeeded(a->objectAtPath("/gone", collect(got))));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(test::errorOf(a->objectIsExist("/e")), (Error{"/e not found", -1, {}}));
  EXPECT_TRUE(test::succeeded(a->objectIsExist("/e")));
  EXPECT_EQ(server.requests()[0].target, "/bucket?delimiter=%2F&prefix=gone");
  EXPECT_EQ(server.requests()[2].target, "/bucket?delimiter=%2F&prefix=e%2F");
}

// Progress counts the bytes the file held before the call: 10 old bytes and 5 received ones give
// 15 for both done and total. The file itself is emptied first, so it ends as "fresh" with none of
// the old digits behind it.
TEST(AS3Connection, DownloadStartsFromEmptyFileAndCountsFormerLength) {
  const char* missing = "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>";
  FakeHttpServer server({{200, "fresh", {}}, {404, missing, {}}});
  auto a = adapterFor(server);
  test::TempDir dir;
  const auto file = dir / "cache";
  std::ofstream(file) << "0123456789";
  std::uint64_t done = 0, total = 0;
  ASSERT_TRUE(test::succeeded(a->readFileAtPath("/dir/obj", file, [&](std::uint64_t d, std::uint64_t t) {
    done = d;
    total = t;
    return true;
  })));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "fresh");
  EXPECT_EQ(done, 15u);
  EXPECT_EQ(total, 15u);
  EXPECT_EQ(server.requests()[0].target, "/bucket/dir/obj");

  EXPECT_EQ(test::errorOf(a->readFileAtPath("/dir/obj", file, nullptr)),
            makeError(posixErrorDomain, ENOENT, "The specified key does not exist."));
  EXPECT_EQ(std::filesystem::file_size(file), 0u) << "no error document in the file";
}

// One empty 200 reply serves all ten calls, and r[0] to r[9] follow the order of the calls. A call
// added in between shifts each index after it.
TEST(AS3Connection, RequestsOfObjectAndBucketCalls) {
  FakeHttpServer server({{200, "", {}}});
  auto a = adapterFor(server);
  ASSERT_TRUE(test::succeeded(a->replicateItemAtPath("/a b/c&d=e+f", "dest", "/x y", false)));
  ASSERT_TRUE(test::succeeded(a->replicateItemAtPath("/dir", "dest", "/moved", true)));
  ASSERT_TRUE(test::succeeded(a->createDirectoryAtPath("/a/b")));
  ASSERT_TRUE(test::succeeded(a->removeDirectoryAtPath("/a/b")));
  ASSERT_TRUE(test::succeeded(a->removeFileAtPath("/a/f")));
  ASSERT_TRUE(test::succeeded(a->makePublicItemAtPath("/a/f")));
  ASSERT_TRUE(test::succeeded(a->makePrivateItemAtPath("/a/f")));
  ASSERT_TRUE(test::succeeded(a->createBucketWithName("nb", "EU")));
  ASSERT_TRUE(test::succeeded(a->createBucketWithName("nb2", "")));
  ASSERT_TRUE(test::succeeded(a->putBucketComplianceWithName("nb")));
  auto r = server.requests();
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[0].target, "/dest/x%20y");
  // The target names the destination bucket and the header the source bucket. The source key is
  // escaped apart from its slashes; a bare + could be read as a space, so it goes as %2B.
  EXPECT_EQ(r[0].header("x-amz-copy-source"), "bucket/a%20b/c%26d%3De%2Bf");
  // The folder flag puts a closing slash on both the source and the destination, so the folder's
  // marker object is copied and not an object named "dir".
  EXPECT_EQ(r[1].target, "/dest/moved/");
  EXPECT_EQ(r[1].header("x-amz-copy-source"), "bucket/dir/");
  EXPECT_EQ(r[2].method + " " + r[2].target, "PUT /bucket/a/b/");
  EXPECT_EQ(r[2].header("content-length"), "0");
  EXPECT_EQ(r[3].method + " " + r[3].target, "DELETE /bucket/a/b/");
  EXPECT_EQ(r[4].method + " " + r[4].target, "DELETE /bucket/a/f");
  EXPECT_EQ(r[5].target, "/bucket/a/f?acl");
  EXPECT_EQ(r[5].header("x-amz-acl"), "public-read");
  EXPECT_EQ(r[6].header("x-amz-acl"), "private");
  EXPECT_EQ(r[7].target, "/nb");
  // The constraint is sent as given, "EU" and not eu-west-1; with an empty one the next request
  // has no body at all.
  EXPECT_NE(r[7].body.find("<LocationConstraint>EU</LocationConstraint>"), std::string::npos);
  EXPECT_EQ(r[8].body, "");
  EXPECT_EQ(r[9].method + " " + r[9].target, "PUT /nb?compliance");
  EXPECT_NE(r[9].body.find("<Status>Enabled</Status><RetentionDays>365</RetentionDays>"), std::string::npos);
}

// No bucket is registered here: listing the buckets and asking for a location must work with the
// keys and endpoint alone. The replies are used in order, so the second location request for the
// same bucket meets the 403.
TEST(AS3Connection, AccountCallsThroughFreshAdapter) {
  FakeHttpServer server({{200,
                          "<ListAllMyBucketsResult><Owner><DisplayName>ann</DisplayName></Owner><Buckets>"
                          "<Bucket><Name>one</Name><CreationDate>2025-01-01T00:00:00.000Z</CreationDate></Bucket>"
                          "<Bucket><Name>two</Name><CreationDate>2025-01-02T00:00:00.000Z</CreationDate></Bucket>"
                          "</Buckets></ListAllMyBucketsResult>",
                          {}},
                         {200, "<LocationConstraint>EU</LocationConstraint>", {}},
                         {403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>", {}}});
  AS3Connection a("AKID", "SECRET", server.endpoint());
  std::string owner;
  std::vector<std::string> paths;
  ASSERT_TRUE(test::succeeded(a.buckets([&](const std::string& p, std::uint64_t zero, Time) {
    EXPECT_EQ(zero, 0u);
    paths.push_back(p);
    return true;
  }, [&](const std::string& name) { owner = name; })));
  EXPECT_EQ(owner, "ann");
  EXPECT_EQ(paths, (std::vector<std::string>{"/one", "/two"}));
  // The reply's "EU" passes through the same mapping as in the region table. A failed call and a
  // reply without a region both end as nullopt here, and both would fail the comparison.
  EXPECT_EQ(a.locationWithBucketName("one").valueOr(std::nullopt), S3Region("eu-west-1"));
  EXPECT_EQ(test::rewordedErrorOf(a.locationWithBucketName("one")), test::serviceMessage("Access Denied"));
  auto r = server.requests();
  EXPECT_EQ(r[0].target, "/");
  EXPECT_EQ(r[1].target, "/one?location");
  // The location has to be asked before the bucket's region is known, so the request is signed for
  // us-east-1.
  EXPECT_NE(r[1].header("authorization").find("/us-east-1/s3/"), std::string::npos);
}

// Object calls whose key would be empty address the bucket itself: refused
// with EISDIR before any request.
TEST(AS3Connection, ObjectCallsNeverAddressTheBucketItself) {
  FakeHttpServer server({});
  auto a = adapterFor(server);
  const std::vector<std::pair<const char*, std::function<Status()>>> calls = {
      {"upload",
       [&]() -> Status {
         auto put = a->putFileAtPath("/etc/hostname", "text/plain", "/", nullptr);
         // The upload returns a result with a value, unlike the other calls; reducing it to a
         // Status lets it share their table.
         return put ? Status::success() : Status(put.error());
       }},
      {"download", [&] { return a->readFileAtPath("/", "/dev/null", nullptr); }},
      {"remove", [&] { return a->removeFileAtPath("/"); }},
      {"remove folder", [&] { return a->removeDirectoryAtPath("/"); }},
      {"make folder", [&] { return a->createDirectoryAtPath(""); }},
      {"public", [&] { return a->makePublicItemAtPath("/"); }},
      {"private", [&] { return a->makePrivateItemAtPath("/"); }},
  };
  // Both "/" and "" leave an empty key. Sent on, a removal would become DELETE /bucket, which is
  // the request that deletes a bucket.
  for (const auto& [name, call] : calls) EXPECT_EQ(test::errorOf(call()), posixError(EISDIR)) << name;
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace korimo

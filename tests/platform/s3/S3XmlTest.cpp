// Reading and writing the S3 XML documents, and error values.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "platform/s3/S3Errors.h"
#include "platform/s3/S3Xml.h"

namespace korimo::platform {
namespace {

// Feeds hand-written XML to the S3 document parsers and checks the fields that come back, then
// checks the XML written for a compliance configuration and the error values built from HTTP
// replies and curl codes. Parsers return a result that holds either a value or an error, so a test
// asserts ok() or its opposite before it reads the matching side. The cases share no state and
// need no network.
TEST(S3Xml, ParsesListingPage) {
  const char* xml =
      "<?xml version=\"1.0\"?><ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>b</Name><Prefix>a/</Prefix><Marker></Marker><IsTruncated>true</IsTruncated>"
      "<NextMarker>a/z</NextMarker>"
      "<Contents><Key>a/</Key><LastModified>2026-01-15T12:00:00.250Z</LastModified><Size>0</Size></Contents>"
      "<Contents><Key>a/f &amp; g.txt</Key><LastModified>2026-01-15T12:00:01.000Z</LastModified>"
      "<ETag>&quot;9b2cf535f27731c974343645a3985328&quot;</ETag><Size>12345678901</Size></Contents>"
      "<CommonPrefixes><Prefix>a/sub/</Prefix></CommonPrefixes></ListBucketResult>";
  auto page = parseListObjects(xml);
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_TRUE(page->isTruncated);
  EXPECT_EQ(page->nextMarker, "a/z");
  ASSERT_EQ(page->objects.size(), 2u);
  EXPECT_EQ(page->objects[1].key, "a/f & g.txt");
  // 12345678901 is above 4294967295, so a size held in 32 bits would fail here.
  EXPECT_EQ(page->objects[1].size, 12345678901ull);
  // The document wraps the ETag in &quot; entities; the parsed value has neither the entities nor
  // the quotes. The first object has no ETag element and yields an empty string, not an error.
  EXPECT_EQ(page->objects[1].etag, "9b2cf535f27731c974343645a3985328");
  EXPECT_EQ(page->objects[0].etag, "");
  // The .250 in the first LastModified must survive as a quarter of a second: 12:00:00.250Z on
  // that day is 1768478400.25.
  EXPECT_DOUBLE_EQ(timeIntervalSince1970(page->objects[0].lastModified), 1768478400.25);
  ASSERT_EQ(page->commonPrefixes.size(), 1u);
  EXPECT_EQ(page->commonPrefixes[0], "a/sub/");

  // Empty text, text that is no XML, a wrong root element and a document cut off inside Contents
  // all give the same EIO.
  for (const char* bad : {"", "not xml", "<Other/>", "<ListBucketResult><Contents>"}) {
    auto r = parseListObjects(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code, EIO);
  }
}

TEST(S3Xml, ParsesBucketsLocationAndErrors) {
  auto list = parseListBuckets(
      "<ListAllMyBucketsResult><Owner><ID>1</ID><DisplayName>ann</DisplayName></Owner><Buckets>"
      "<Bucket><Name>one</Name><CreationDate>2025-01-01T00:00:00.000Z</CreationDate></Bucket>"
      "<Bucket><Name>two</Name><CreationDate>2025-01-02T00:00:00Z</CreationDate></Bucket>"
      "</Buckets></ListAllMyBucketsResult>");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->ownerDisplayName, "ann");
  ASSERT_EQ(list->buckets.size(), 2u);
  EXPECT_EQ(list->buckets[1].name, "two");

  EXPECT_EQ(parseBucketLocation("<LocationConstraint xmlns=\"x\">EU</LocationConstraint>").value(), "EU");
  // An empty element is a valid answer with an empty location, so value() must be available here.
  EXPECT_EQ(parseBucketLocation("<LocationConstraint/>").value(), "");

  auto e = s3ReplyError(403, "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>");
  EXPECT_EQ(e.code, 403);
  EXPECT_EQ(e.userInfo.at("Code"), "AccessDenied");
  EXPECT_EQ(e.userInfo.at("Message"), "Access Denied");
  // A body that is not an S3 error document still gives an error: the status is kept as text under
  // HTTPStatus, and no Message is made up from the HTML.
  auto html = s3ReplyError(502, "<html><body>Bad gateway</body></html>");
  EXPECT_EQ(html.userInfo.count("Message"), 0u);
  EXPECT_EQ(html.userInfo.at("HTTPStatus"), "502");
}

TEST(S3Xml, ComplianceConfigurationDocument) {
  ComplianceConfiguration config;
  config.status = ComplianceConfiguration::Status::Enabled;
  config.retentionDays = 365;
  const std::string xml = complianceConfigurationXml(config);
  // The search is for a substring, so text may stand before the root element, but the namespace,
  // the order of the children and the lack of whitespace between them are fixed.
  EXPECT_NE(xml.find("<ComplianceConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                     "<Status>Enabled</Status><RetentionDays>365</RetentionDays></ComplianceConfiguration>"),
            std::string::npos)
      << xml;
  EXPECT_EQ(xml.find("MfaDelete"), std::string::npos);

  // A default configuration writes no Status element at all, rather than one with an empty or None
  // text.
  EXPECT_EQ(complianceConfigurationXml({}).find("Status"), std::string::npos);

  auto read = parseComplianceConfiguration(
      "<ComplianceConfiguration><Status>suspended</Status><RetentionDays>7</RetentionDays></ComplianceConfiguration>");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->status, ComplianceConfiguration::Status::Suspended);
  EXPECT_EQ(read->retentionDays, 7);
  // Status text is matched without regard to case, as with "suspended" above, and an unknown word
  // becomes None instead of an error.
  EXPECT_EQ(complianceStatusFromText("ENABLED"), ComplianceConfiguration::Status::Enabled);
  EXPECT_EQ(complianceStatusFromText("on"), ComplianceConfiguration::Status::None);
}

TEST(S3Errors, CurlCodesMapToErrno) {
  struct Row { CURLcode code; int errnum; };
  const Row rows[] = {{CURLE_OPERATION_TIMEDOUT, ETIMEDOUT}, {CURLE_COULDNT_CONNECT, ECONNREFUSED},
                      {CURLE_COULDNT_RESOLVE_HOST, EHOSTUNREACH}, {CURLE_RECV_ERROR, ECONNRESET},
                      {CURLE_PEER_FAILED_VERIFICATION, EPROTO}, {CURLE_BAD_CONTENT_ENCODING, EIO}};
  for (const auto& row : rows) {
    // The detail text is empty on purpose: the error must still carry a description that can be
    // shown.
    auto e = s3TransportError(row.code, "");
    EXPECT_TRUE(e.isPosix());
    EXPECT_EQ(e.code, row.errnum) << row.code;
    EXPECT_FALSE(e.userInfo.at("NSLocalizedDescription").empty());
  }
}

}  // namespace
}  // namespace korimo::platform

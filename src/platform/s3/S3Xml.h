// The XML documents of the S3 REST API that the client reads and writes
// (pugixml). Parsers answer an Error for a document that is not the expected
// one; element names are matched without their namespace. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/Result.h"

namespace korimo::platform {

struct S3ObjectEntry {
  std::string key;
  std::uint64_t size = 0;
  Time lastModified{};
  std::string etag;  // without its quotes; empty when the listing names none
};

// One page of ListObjects (version 1).
struct S3ListPage {
  std::vector<std::string> commonPrefixes;  // in reply order
  std::vector<S3ObjectEntry> objects;       // in reply order
  bool isTruncated = false;
  std::string nextMarker;                   // empty when the reply has none
};

struct S3BucketEntry {
  std::string name;
  Time creationDate{};
};

struct S3BucketList {
  std::string ownerDisplayName;
  std::vector<S3BucketEntry> buckets;
};

// The service's error document.
struct S3ErrorReply {
  std::string code;
  std::string message;
};

// The bucket-compliance configuration: status and retention days. A status
// of None or an unset number leaves its element out of the document.
struct ComplianceConfiguration {
  enum class Status { None = 0, Enabled = 1, Suspended = 2 };
  Status status = Status::None;
  std::optional<std::int64_t> retentionDays;
};

// "Enabled" / "Suspended" compared without regard to case; None otherwise.
ComplianceConfiguration::Status complianceStatusFromText(const std::string& text);
// "Enabled", "Suspended", or empty for None.
std::string complianceStatusText(ComplianceConfiguration::Status status);

Result<S3ListPage> parseListObjects(const std::string& xml);
Result<S3BucketList> parseListBuckets(const std::string& xml);
// The text of LocationConstraint (empty for an empty element).
Result<std::string> parseBucketLocation(const std::string& xml);
Result<std::string> parseInitiateMultipartUpload(const std::string& xml);  // UploadId
// The ETag of the completed object (without its quotes; empty when the
// reply names none).
Result<std::string> parseCompleteMultipartUpload(const std::string& xml);
Result<ComplianceConfiguration> parseComplianceConfiguration(const std::string& xml);
// The error document, when `xml` is one.
std::optional<S3ErrorReply> parseErrorReply(const std::string& xml);

std::string complianceConfigurationXml(const ComplianceConfiguration& config);
std::string createBucketConfigurationXml(const std::string& locationConstraint);
// Parts as (part number, ETag), in ascending order.
std::string completeMultipartUploadXml(const std::vector<std::pair<int, std::string>>& parts);

// An ETag as a header or a listing gives it ("\"abc\"", W/"abc") without
// its quotes and weakness mark, so that both spellings compare equal.
std::string unquotedETag(const std::string& etag);

// ISO 8601 times of the replies ("2026-01-15T12:00:00.000Z").
std::optional<Time> parseS3Time(const std::string& text);

}  // namespace korimo::platform

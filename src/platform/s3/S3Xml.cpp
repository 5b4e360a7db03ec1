/*
 * Turns S3 reply documents into plain values and builds the request documents, with pugixml. Each
 * document parser loads the text into a local document, checks the root element's name, then
 * copies what it needs into strings and structs, so no result points into the tree. Lookups go
 * through child and text, where a missing element reads as an empty string, so a required value
 * needs its own check. The writers start from declaredRoot, append elements and end in serialise.
 */
#include "platform/s3/S3Xml.h"

#include <pugixml.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <strings.h>

namespace korimo::platform {
namespace {

constexpr const char* kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

// The text in what ends up in parentheses inside the message, so it is a short phrase and not a
// sentence.
Error malformed(const char* what) {
  return makeError(posixErrorDomain, EIO, std::string("The server's reply could not be read (") + what + ")");
}

// Element name without a namespace prefix.
bool named(const pugi::xml_node& node, const char* name) {
  const char* n = node.name();
  // Compares from the last colon on, so "s3:Key" matches "Key". A null node has an empty name and
  // matches none of the names asked for here, which is how a document without a root fails the
  // root checks.
  if (const char* colon = std::strrchr(n, ':')) n = colon + 1;
  return std::strcmp(n, name) == 0;
}

// Looks at direct children and answers the first match. With no match it answers a null node, on
// which further lookups are harmless, so calls can be nested without a test in between.
pugi::xml_node child(const pugi::xml_node& node, const char* name) {
  for (auto c : node.children()) {
    if (c.type() == pugi::node_element && named(c, name)) return c;
  }
  return {};
}

// An absent element and an empty one both give an empty string; use child where the difference
// matters.
std::string text(const pugi::xml_node& node, const char* name) {
  return child(node, name).text().as_string();
}

bool load(pugi::xml_document& doc, const std::string& xml) {
  // load_buffer works on a copy of its own, so xml stays unchanged. The encoding is fixed to UTF-8
  // instead of being detected from the bytes.
  return doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
}

std::string serialise(const pugi::xml_document& doc) {
  std::ostringstream out;
  // Raw format adds no indentation or line breaks. The declaration comes from the node that
  // declaredRoot appended, so pugixml does not write a second one.
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

// Elements appended below the root carry no prefix and inherit its default namespace. The returned
// node is a handle into doc, which must outlive it.
pugi::xml_node declaredRoot(pugi::xml_document& doc, const char* name) {
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  auto root = doc.append_child(name);
  root.append_attribute("xmlns") = kS3Namespace;
  return root;
}

}  // namespace

std::optional<Time> parseS3Time(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  // The fields are taken as UTC; mktime would shift them by the machine's local zone.
  std::time_t t = timegm(&tm);
  auto time = std::chrono::system_clock::from_time_t(t);
  if (*end == '.') {
    ++end;
    int digits = 0;
    long millis = 0;
    while (*end >= '0' && *end <= '9') {
      // Digits past the third are consumed but not counted in, so ".123456" gives 123 ms.
      if (digits < 3) millis = millis * 10 + (*end - '0');
      ++digits;
      ++end;
    }
    // Scales a short fraction up to milliseconds: ".5" leaves millis at 5 after one digit, then
    // 50, then 500.
    for (; digits < 3; ++digits) millis *= 10;
    time += std::chrono::milliseconds(millis);
  }
  return time;
}

ComplianceConfiguration::Status complianceStatusFromText(const std::string& t) {
  if (strcasecmp(t.c_str(), "Enabled") == 0) return ComplianceConfiguration::Status::Enabled;
  if (strcasecmp(t.c_str(), "Suspended") == 0) return ComplianceConfiguration::Status::Suspended;
  return ComplianceConfiguration::Status::None;
}

std::string complianceStatusText(ComplianceConfiguration::Status status) {
  switch (status) {
    case ComplianceConfiguration::Status::Enabled: return "Enabled";
    case ComplianceConfiguration::Status::Suspended: return "Suspended";
    case ComplianceConfiguration::Status::None: break;
  }
  return {};
}

Result<S3ListPage> parseListObjects(const std::string& xml) {
  pugi::xml_document doc;
  if (!load(doc, xml)) return malformed("listing is not XML");
  auto root = doc.document_element();
  if (!named(root, "ListBucketResult")) return malformed("not a listing");
  S3ListPage page;
  for (auto node : root.children()) {
    // Text and comments between the elements are nodes too and are passed over.
    if (node.type() != pugi::node_element) continue;
    if (named(node, "CommonPrefixes")) {
      page.commonPrefixes.push_back(text(node, "Prefix"));
    } else if (named(node, "Contents")) {
      S3ObjectEntry entry;
      entry.key = text(node, "Key");
      entry.size = child(node, "Size").text().as_ullong(0);
      // A missing or unreadable time leaves the entry's default in place; it does not fail the
      // whole page.
      if (auto t = parseS3Time(text(node, "LastModified"))) entry.lastModified = *t;
      entry.etag = unquotedETag(text(node, "ETag"));
      page.objects.push_back(std::move(entry));
    }
  }
  // A reply without IsTruncated counts as the last page.
  page.isTruncated = strcasecmp(text(root, "IsTruncated").c_str(), "true") == 0;
  page.nextMarker = text(root, "NextMarker");
  return page;
}

Result<S3BucketList> parseListBuckets(const std::string& xml) {
  pugi::xml_document doc;
  if (!load(doc, xml)) return malformed("bucket list is not XML");
  auto root = doc.document_element();
  if (!named(root, "ListAllMyBucketsResult")) return malformed("not a bucket list");
  S3BucketList list;
  list.ownerDisplayName = text(child(root, "Owner"), "DisplayName");
  // Without a Buckets element the loop runs over a null node's children, that is none, and the
  // result is an empty list, not an error.
  for (auto node : child(root, "Buckets").children()) {
    if (node.type() != pugi::node_element || !named(node, "Bucket")) continue;
    S3BucketEntry bucket;
    bucket.name = text(node, "Name");
    if (auto t = parseS3Time(text(node, "CreationDate"))) bucket.creationDate = *t;
    list.buckets.push_back(std::move(bucket));
  }
  return list;
}

Result<std::string> parseBucketLocation(const std::string& xml) {
  pugi::xml_document doc;
  if (!load(doc, xml)) return malformed("location is not XML");
  auto root = doc.document_element();
  if (!named(root, "LocationConstraint")) return malformed("not a location");
  // An empty element is a valid answer and gives an empty string; a wrong root is what makes an
  // Error.
  return std::string(root.text().as_string());
}

Result<std::string> parseInitiateMultipartUpload(const std::string& xml) {
  pugi::xml_document doc;
  if (!load(doc, xml)) return malformed("multipart reply is not XML");
  auto root = doc.document_element();
  std::string id = text(root, "UploadId");
  // The id is required, so an empty one is an Error here, unlike the optional texts of the other
  // parsers.
  if (!named(root, "InitiateMultipartUploadResult") || id.empty()) return malformed("no upload id");
  return id;
}

Result<std::string> parseCompleteMultipartUpload(const std::string& xml) {
  pugi::xml_document doc;
  if (!load(doc, xml)) return malformed("multipart completion reply is not XML");
  auto root = doc.document_element();
  // A reply whose root is Error ends here as malformed; its code and message can be had from
  // parseErrorReply.
  if (!named(root, "CompleteMultipartUploadResult")) return malformed("not a multipart completion");
  return unquotedETag(text(root, "ETag"));
}

std::string unquotedETag(const std::string& etag) {
  // The weakness mark goes first, since it stands outside the quotes: W/"abc" becomes "abc" in
  // quotes, then abc.
  std::string bare = etag.starts_with("W/") ? etag.substr(2) : etag;
  // The size test keeps a lone quote from counting as both the opening and the closing one. A
  // value quoted on one side stays as it is.
  if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"') bare = bare.substr(1, bare.size() - 2);
  return bare;
}

Result<ComplianceConfiguration> parseComplianceConfiguration(const std::string& xml) {
  pugi::xml_document doc;
  if (!load(doc, xml)) return malformed("compliance is not XML");
  auto root = doc.document_element();
  if (!named(root, "ComplianceConfiguration")) return malformed("not a compliance configuration");
  ComplianceConfiguration config;
  config.status = complianceStatusFromText(text(root, "Status"));
  // Tests the element and not its text: without the element the number stays unset, while an
  // element with no readable number gives 0.
  if (auto days = child(root, "RetentionDays")) config.retentionDays = days.text().as_llong();
  return config;
}

// No value means that the body is not an error document, be it empty, not XML or of another root.
// An Error root without Code or Message still answers, with those strings empty.
std::optional<S3ErrorReply> parseErrorReply(const std::string& xml) {
  pugi::xml_document doc;
  if (xml.empty() || !load(doc, xml)) return std::nullopt;
  auto root = doc.document_element();
  if (!named(root, "Error")) return std::nullopt;
  return S3ErrorReply{text(root, "Code"), text(root, "Message")};
}

std::string complianceConfigurationXml(const ComplianceConfiguration& config) {
  pugi::xml_document doc;
  auto root = declaredRoot(doc, "ComplianceConfiguration");
  if (auto status = complianceStatusText(config.status); !status.empty()) {
    root.append_child("Status").text() = status.c_str();
  }
  // Tests whether a number is set, not its value, so 0 days is written out.
  if (config.retentionDays) {
    root.append_child("RetentionDays").text() = std::to_string(*config.retentionDays).c_str();
  }
  return serialise(doc);
}

std::string createBucketConfigurationXml(const std::string& locationConstraint) {
  pugi::xml_document doc;
  auto root = declaredRoot(doc, "CreateBucketConfiguration");
  // The element is written even for an empty constraint. pugixml escapes markup characters in the
  // text when saving.
  root.append_child("LocationConstraint").text() = locationConstraint.c_str();
  return serialise(doc);
}

std::string completeMultipartUploadXml(const std::vector<std::pair<int, std::string>>& parts) {
  pugi::xml_document doc;
  auto root = declaredRoot(doc, "CompleteMultipartUpload");
  // Parts are written in the order given, without sorting; S3 refuses a list that is not in
  // ascending part order.
  for (const auto& [number, etag] : parts) {
    auto part = root.append_child("Part");
    part.append_child("PartNumber").text() = number;
    part.append_child("ETag").text() = etag.c_str();
  }
  return serialise(doc);
}

}  // namespace korimo::platform

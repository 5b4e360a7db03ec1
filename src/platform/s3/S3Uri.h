// Percent-encoding and URL pieces of S3 requests. Pure functions, safe from
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korimo::platform {

using S3QueryParams = std::vector<std::pair<std::string, std::string>>;

// Signature-version-4 URI encoding of UTF-8 bytes: A-Z a-z 0-9 - _ . ~ stay,
// every other byte becomes %XX (upper-case hex). With keepSlash, "/" stays too
// (object keys in a path; the copy-source header).
std::string s3UriEncode(std::string_view text, bool keepSlash);

// The request path of a path-style request: "/" alone, "/bucket", or
// "/bucket/" + the encoded key ("/" inside the key kept).
std::string s3RequestPath(const std::string& bucket, const std::string& key);

// The query as sent on the wire, in the given order; a parameter with an empty
// value is written as its name alone ("acl", "uploads").
std::string s3WireQuery(const S3QueryParams& params);

// The canonical query of a signature: names and values encoded, sorted by
// name then value, "name=value" joined by "&" (empty values keep the "=").
std::string s3CanonicalQuery(const S3QueryParams& params);

// Escapes what is not legal inside a URL path for a shareable link: letters,
// digits, - _ . ~ ! $ & ' ( ) * + , ; = : @ and "/" stay, everything else
// (space, %, #, ?, [, ], non-ASCII ...) becomes %XX.
std::string s3LinkEscape(std::string_view text);

// An endpoint URL split for requests. ok is false for anything that is not
// "http(s)://host[:port][/]".
struct S3Endpoint {
  bool ok = false;
  std::string scheme;      // "https" or "http"
  std::string host;        // host name without the port
  std::string hostHeader;  // host, plus ":port" unless the scheme's default
  std::string base;        // scheme + "://" + hostHeader
};
S3Endpoint parseS3Endpoint(const std::string& url);

}  // namespace korimo::platform

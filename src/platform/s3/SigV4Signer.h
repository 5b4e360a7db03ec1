// AWS Signature Version 4 for S3 requests (header form). Pure functions, safe
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Clock.h"
#include "platform/s3/S3Uri.h"

namespace korimo::platform {

inline constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";
// SHA-256 of the empty body.
inline constexpr const char* kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct S3Credentials {
  std::string accessKey;
  std::string secretKey;
  std::string sessionToken;  // empty when the keys are permanent
};

using S3Headers = std::vector<std::pair<std::string, std::string>>;

struct SigV4Request {
  std::string method;       // "GET", "PUT", ...
  std::string path;         // already encoded, as sent (see s3RequestPath)
  S3QueryParams query;      // raw names and values
  S3Headers headers;        // every header to sign, "host" among them
  std::string payloadHash;  // hex SHA-256 of the body, or kUnsignedPayload
};

// Lower-case hex SHA-256 of `data`.
std::string sha256Hex(std::string_view data);

// "YYYYMMDDTHHMMSSZ" of a time (UTC).
std::string amzDate(Time time);

// Adds x-amz-date, x-amz-content-sha256 and (with a session token)
// x-amz-security-token to request.headers, then answers the value of the
// Authorization header that signs every header of the request.
std::string signV4(SigV4Request& request, const S3Credentials& credentials,
                   const std::string& region, const std::string& service, Time time);

}  // namespace korimo::platform

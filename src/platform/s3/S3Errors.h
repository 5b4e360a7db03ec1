// Error values of the S3 client. Pure functions.
//
// A reply of the service with an error status becomes an Error of domain
// kS3ErrorDomain whose code is the HTTP status; its userInfo holds "Code" and
// "Message" from the XML error document when there is one, "HTTPStatus", and
// "NSLocalizedDescription". A transfer that failed below HTTP becomes a POSIX
// error (ETIMEDOUT, ECONNREFUSED, EHOSTUNREACH, ... else EIO) with a
// description.
#pragma once

#include <string>

#include "foundation/Error.h"

namespace korimo::platform {

inline constexpr const char* kS3ErrorDomain = "S3ErrorDomain";

Error s3ReplyError(long httpStatus, const std::string& body);
// `curlCode` is a CURLcode; `detail` the handle's error buffer (may be empty).
Error s3TransportError(int curlCode, const std::string& detail);

}  // namespace korimo::platform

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

// Whether a request that failed with `error` may succeed when it is sent
// again as it was: a time-out or a dropped or refused connection, an error
// of the service (5xx), or an answer that asks to try again later (a
// request time-out, a throttle).
bool isPassingS3Failure(const Error& error);

// Whether the service refused a request for good: an answer of 4xx other
// than a time-out, a throttle, refused or expired keys (or a clock the
// service does not accept) and "not there", so that sending the same
// request again cannot succeed. Reads the "HTTPStatus" and "Code" entries
// of the userInfo, so an error that was reworded but kept them is known too.
bool isFinalS3Refusal(const Error& error);

}  // namespace korimo::platform

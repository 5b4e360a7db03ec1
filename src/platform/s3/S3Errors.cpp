/*
 * Turns failed exchanges into Error values and later sorts such values by whether sending again
 * can help. The two halves meet in userInfo: s3ReplyError writes the "HTTPStatus" and "Code"
 * entries that the predicates read back, so a renamed entry would silently change retry decisions.
 * The predicates are not opposites: a plain 404 or an expired token is neither passing nor final.
 */
#include "platform/s3/S3Errors.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/s3/S3Xml.h"

namespace korimo::platform {

Error s3ReplyError(long httpStatus, const std::string& body) {
  Error error;
  error.domain = kS3ErrorDomain;
  error.code = static_cast<int>(httpStatus);
  error.userInfo["HTTPStatus"] = std::to_string(httpStatus);
  std::string description = "The server answered HTTP " + std::to_string(httpStatus);
  // The service's message replaces the generic text, while a code alone is appended to it: a 503
  // with only SlowDown reads "The server answered HTTP 503 (SlowDown)". A body that does not parse
  // leaves the status text.
  if (auto reply = parseErrorReply(body)) {
    if (!reply->code.empty()) error.userInfo["Code"] = reply->code;
    if (!reply->message.empty()) {
      error.userInfo["Message"] = reply->message;
      description = reply->message;
    } else if (!reply->code.empty()) {
      description += " (" + reply->code + ")";
    }
  }
  error.userInfo["NSLocalizedDescription"] = description;
  return error;
}

Error s3TransportError(int curlCode, const std::string& detail) {
  const auto code = static_cast<CURLcode>(curlCode);
  // The errno chosen here also decides about repeats: isPassingS3Failure accepts the time-out,
  // refused, unreachable and reset values, but neither the EPROTO of the TLS cases nor this
  // fallback.
  int errnum = EIO;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: errnum = ETIMEDOUT; break;
    case CURLE_COULDNT_CONNECT: errnum = ECONNREFUSED; break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: errnum = EHOSTUNREACH; break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: errnum = ECONNRESET; break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE: errnum = EPROTO; break;
    default: break;
  }
  std::string description = detail.empty() ? curl_easy_strerror(code) : detail;
  return makeError(posixErrorDomain, errnum, "The request failed: " + description);
}

namespace {

// Error codes of answers that ask to send the request again later.
bool isTryLaterCode(const std::string& code) {
  static const char* const codes[] = {"RequestTimeout", "RequestTimeoutException", "SlowDown", "Throttling",
                                      "ThrottlingException", "TooManyRequests", "TooManyRequestsException",
                                      "RequestLimitExceeded", "OperationAborted", "IncompleteBody"};
  return std::any_of(std::begin(codes), std::end(codes), [&](const char* c) { return code == c; });
}

// Error codes of keys the service does not take (expired, unknown, to be
// renewed) or of a clock it does not accept: new keys or a corrected clock
// let the same request succeed.
bool isKeyOrClockCode(const std::string& code) {
  static const char* const codes[] = {"ExpiredToken",        "ExpiredTokenException", "InvalidToken",
                                      "TokenRefreshRequired", "InvalidAccessKeyId",    "RequestTimeTooSkewed"};
  return std::any_of(std::begin(codes), std::end(codes), [&](const char* c) { return code == c; });
}

// Answers 0 when the entry is missing or holds no number; 0 lies outside the ranges tested below,
// so such an error is never a final refusal.
long httpStatusOf(const Error& error) {
  auto it = error.userInfo.find("HTTPStatus");
  return it == error.userInfo.end() ? 0 : std::strtol(it->second.c_str(), nullptr, 10);
}

std::string codeOf(const Error& error) {
  auto it = error.userInfo.find("Code");
  return it == error.userInfo.end() ? std::string() : it->second;
}

}  // namespace

bool isPassingS3Failure(const Error& error) {
  if (error.isPosix()) {
    return error.code == ETIMEDOUT || error.code == ECONNRESET || error.code == ECONNREFUSED ||
           error.code == ECONNABORTED || error.code == EHOSTUNREACH || error.code == ENETUNREACH ||
           error.code == EPIPE;
  }
  if (error.domain != kS3ErrorDomain) return false;
  const long status = httpStatusOf(error);
  // The code counts beside the status because a 4xx can also ask for a repeat: a 400 with
  // RequestTimeout passes, a 400 with InvalidArgument does not.
  return status >= 500 || status == 408 || status == 429 || isTryLaterCode(codeOf(error));
}

bool isFinalS3Refusal(const Error& error) {
  const long status = httpStatusOf(error);
  if (status < 400 || status >= 500) return false;
  if (status == 401 || status == 404 || status == 408 || status == 429) return false;
  const std::string code = codeOf(error);
  // The status alone cannot settle a 403: with AccessDenied it is final, with RequestTimeTooSkewed
  // it is not.
  return !isTryLaterCode(code) && !isKeyOrClockCode(code);
}

}  // namespace korimo::platform

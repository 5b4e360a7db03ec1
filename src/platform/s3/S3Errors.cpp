#include "platform/s3/S3Errors.h"

#include <curl/curl.h>

#include <cerrno>

#include "platform/s3/S3Xml.h"

namespace korimo::platform {

Error s3ReplyError(long httpStatus, const std::string& body) {
  Error error;
  error.domain = kS3ErrorDomain;
  error.code = static_cast<int>(httpStatus);
  error.userInfo["HTTPStatus"] = std::to_string(httpStatus);
  std::string description = "The server answered HTTP " + std::to_string(httpStatus);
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

}  // namespace korimo::platform

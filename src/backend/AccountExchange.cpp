/*
 * Sends one HTTPS POST with libcurl on the calling thread and turns the outcome into a reply
 * (status and body) or an Error. postAccountRequest settles the time limit, fills a curl handle
 * and lets collect gather the body in a Sink. Afterwards the order of checks matters: the Sink's
 * overflow flag, then curl's code, then the status. Transfer failures pass through transportError,
 * which leaves refused certificates to refusedCertificateError. A 4xx or 5xx status is an ordinary
 * reply here, left to the caller to judge. Calls share only the atomic test time limit.
 */
#include "backend/AccountExchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <memory>

#include "foundation/CallDeadline.h"
#include "platform/http/CurlSetup.h"

namespace korimo::account {

namespace {

constexpr size_t maxReplyBytes = 4u << 20;
// 0 means that no override is set and accountRequestTimeout applies.
std::atomic<long long> testTimeoutMillis{0};

// The flag is needed because curl reports a refused piece only as a general write error.
struct Sink {
  std::string body;
  bool tooLong = false;
};

// curl calls this once for each piece of the body, and any return value other than the piece's
// size ends the transfer.
size_t collect(char* data, size_t size, size_t count, void* context) {
  auto* sink = static_cast<Sink*>(context);
  size_t n = size * count;
  // Checked before appending, so the body never passes 4,194,304 bytes: with 4,194,000 held, a
  // piece of 304 still fits and one of 305 stops the transfer.
  if (sink->body.size() + n > maxReplyBytes) {
    sink->tooLong = true;
    return 0;  // makes curl stop with a write error
  }
  sink->body.append(data, n);
  return n;
}

// A certificate the TLS layer refused (CURLE_PEER_FAILED_VERIFICATION),
// told by the verification result curl kept: a chain the checks passed (0,
// or the 1 curl sets before they run) was refused for the host name; the
// certificate's dates (X509_V_ERR_CERT_NOT_YET_VALID 9, _HAS_EXPIRED 10);
// any other result is a certificate no trusted authority vouches for.
Error refusedCertificateError(long verifyResult, const std::string& host) {
  if (verifyResult == 0 || verifyResult == 1) {
    // The name without its port.
    const auto colon = host.rfind(':');
    // Only digits up to the end count as a port: "example.com:8443" gives "example.com", while
    // "[::1]" stays whole because "1]" is not a number.
    const bool port = colon != std::string::npos && colon + 1 < host.size() &&
                      host.find_first_not_of("0123456789", colon + 1) == std::string::npos;
    const std::string name = port ? host.substr(0, colon) : host;
    return makeError(urlErrorDomain, urlErrorServerCertificateUntrusted,
                     "The server's certificate is made out for another name than \"" + name +
                         "\": a secure connection to it cannot be made.");
  }
  if (verifyResult == 9 || verifyResult == 10) {
    return makeError(urlErrorDomain, urlErrorServerCertificateHasBadDate,
                     "The server's certificate has expired or is not valid yet: a secure connection to the server "
                     "cannot be made.");
  }
  return makeError(urlErrorDomain, urlErrorServerCertificateHasUnknownRoot,
                   "The server's certificate is not signed by an authority this computer trusts: a secure "
                   "connection to the server cannot be made.");
}

// `verifyResult` and `host`: what tells a refused certificate apart.
Error transportError(CURLcode code, const char* detail, long verifyResult, const std::string& host) {
  if (code == CURLE_PEER_FAILED_VERIFICATION) {
    Error e = refusedCertificateError(verifyResult, host);
    // curl's error buffer can be empty even after a failure; the general text for the code then
    // stands in.
    e.userInfo["detail"] = (detail && *detail) ? detail : curl_easy_strerror(code);
    return e;
  }
  // Codes without a case below keep these values, and the detail still tells them apart.
  int urlCode = urlErrorUnknown;
  std::string text = "An unknown error occurred.";
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      urlCode = urlErrorTimedOut;
      text = "The request timed out.";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      urlCode = urlErrorCannotFindHost;
      text = "A server with the specified hostname could not be found.";
      break;
    case CURLE_COULDNT_CONNECT:
      urlCode = urlErrorCannotConnectToHost;
      text = "Could not connect to the server.";
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      urlCode = urlErrorBadURL;
      text = "unsupported URL";
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      urlCode = urlErrorNetworkConnectionLost;
      text = "The network connection was lost.";
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      urlCode = urlErrorSecureConnectionFailed;
      text = "An SSL error has occurred and a secure connection to the server cannot be made.";
      break;
    default:
      break;
  }
  Error e = makeError(urlErrorDomain, urlCode, text);
  e.userInfo["detail"] = (detail && *detail) ? detail : curl_easy_strerror(code);
  return e;
}

// Frees the header list and the handle on every return path. curl does not copy the list, so it
// has to live until the transfer is over. Do not copy this struct: both copies would free the same
// pointers.
struct CurlHandle {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    if (headers) curl_slist_free_all(headers);
    if (handle) curl_easy_cleanup(handle);
  }
};

}  // namespace

std::string hostOfURL(const std::string& url) {
  auto start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  const auto end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Raised to at least 1 ms, since a stored 0 would switch the override off.
void setAccountRequestTimeoutForTesting(std::optional<std::chrono::milliseconds> timeout) {
  testTimeoutMillis.store(timeout ? std::max<long long>(1, timeout->count()) : 0);
}

Result<AccountReply> postAccountRequest(const AccountRequest& request) {
  platform::ensureCurlInitialised();
  CurlHandle curl;
  if (!curl.handle) return posixError(ENOMEM);
  platform::applyCurlDefaults(curl.handle);

  long long timeoutMs = testTimeoutMillis.load();
  if (timeoutMs == 0) {
    timeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(accountRequestTimeout).count();
  }
  // Inside a call on a volume (a re-login for a request), only the time
  // left until the call's deadline.
  bool cutByCall = false;
  // The call's deadline can only shorten the limit: with 5000 ms allowed and 1200 ms left, the
  // request gets 1200 and cutByCall is set. Less than 1 ms left ends here, because curl takes a
  // timeout of 0 as no limit.
  if (auto left = realTimeLeftInCall()) {
    const long long leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count();
    if (leftMs < 1) return callDeadlineError("The call's time limit has passed");
    cutByCall = leftMs < timeoutMs;
    timeoutMs = std::min(timeoutMs, leftMs);
  }
  Sink sink;
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl.handle, CURLOPT_URL, request.url.c_str());
  // Any other scheme fails with CURLE_UNSUPPORTED_PROTOCOL, which transportError reports as
  // urlErrorBadURL.
  curl_easy_setopt(curl.handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl.handle, CURLOPT_POST, 1L);
  // curl keeps only the pointer, so request.body must stay unchanged until the transfer ends. The
  // explicit size lets the body contain zero bytes.
  curl_easy_setopt(curl.handle, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(curl.handle, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(curl.handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  curl_easy_setopt(curl.handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
  curl_easy_setopt(curl.handle, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl.handle, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl.handle, CURLOPT_ERRORBUFFER, errorText);
  // No "Expect: 100-continue" round trip for the small bodies.
  curl.headers = curl_slist_append(curl.headers, "Expect:");
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl.headers = curl_slist_append(curl.headers, line.c_str());
  }
  curl_easy_setopt(curl.handle, CURLOPT_HTTPHEADER, curl.headers);

  CURLcode code = curl_easy_perform(curl.handle);
  // Must come before the test of the code, or an oversized reply would be reported as an unknown
  // transport error.
  if (sink.tooLong) return posixError(EIO);
  if (code != CURLE_OK) {
    // The account hosts are not the storage service: their failures say
    // nothing about its reach (the service-link watch hears only of it).
    long verifyResult = 0;
    curl_easy_getinfo(curl.handle, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    const std::string host = hostOfURL(request.url);
    Error error = transportError(code, errorText, verifyResult, host);
    error.userInfo[accountHostKey] = host;
    // The error code stays urlErrorTimedOut; this key marks a timeout whose limit came from the
    // surrounding call rather than from the request's own.
    if (code == CURLE_OPERATION_TIMEDOUT && cutByCall) error.userInfo[callDeadlineErrorKey] = "1";
    return error;
  }
  AccountReply reply;
  curl_easy_getinfo(curl.handle, CURLINFO_RESPONSE_CODE, &reply.status);
  // A redirection is never followed (the request carries the password),
  // and its body is no answer: said as what it is.
  if (reply.status >= 300 && reply.status < 400) {
    Error error = makeError(urlErrorDomain, urlErrorBadServerResponse,
                            "The server answered with a redirection (HTTP " + std::to_string(reply.status) +
                                ") to another address, which is not followed: check the service address.");
    error.userInfo[accountHostKey] = hostOfURL(request.url);
    return error;
  }
  reply.body = std::move(sink.body);
  return reply;
}

}  // namespace korimo::account

// The blocking HTTP exchange of the account requests (login, invitation,
// account creation): one POST on the calling thread through libcurl, with a
// total deadline, TLS verification always on and no redirects followed (a
// redirect would carry the password to another host). Its failures are not
// reported to the service-link watch: the account hosts are not the storage
// service. The caller's thread
// is the only one involved, so a caller holding a lock cannot deadlock with
// a reply handler.
//
// Thread-safe; no lock of its own (the test timeout is an atomic).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Result.h"

namespace korimo::account {

// Transport failures: the codes of the URL loading system ("NSURLErrorDomain"),
// with a description for the user.
inline constexpr const char* urlErrorDomain = "NSURLErrorDomain";
enum UrlErrorCode {
  urlErrorUnknown = -1,
  urlErrorBadURL = -1000,
  urlErrorTimedOut = -1001,
  urlErrorCannotFindHost = -1003,
  urlErrorCannotConnectToHost = -1004,
  urlErrorNetworkConnectionLost = -1005,
  urlErrorBadServerResponse = -1011,
  urlErrorSecureConnectionFailed = -1200,
  urlErrorServerCertificateHasBadDate = -1201,
  urlErrorServerCertificateUntrusted = -1202,  // also: made out for another name
  urlErrorServerCertificateHasUnknownRoot = -1203,
};

struct AccountRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct AccountReply {
  long status = 0;
  std::string body;
};

// The transport error of a request carries the host (with its port) it was
// sent to under this key of its user information.
inline constexpr const char* accountHostKey = "host";

// The host (with its port) of an https URL.
std::string hostOfURL(const std::string& url);

// Every account request may take this long in all (10 s).
inline constexpr std::chrono::seconds accountRequestTimeout{10};

// Sends `request` as a POST and waits for the whole reply, at most the
// request timeout. A reply body over 4 MiB fails with EIO; a redirection
// (HTTP 3xx) is not followed and fails with urlErrorBadServerResponse.
Result<AccountReply> postAccountRequest(const AccountRequest& request);

// Tests only: a shorter timeout than accountRequestTimeout; none restores it.
void setAccountRequestTimeoutForTesting(std::optional<std::chrono::milliseconds> timeout);

}  // namespace korimo::account

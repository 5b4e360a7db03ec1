/*
 * Turns a failed account request into two texts, a localised one for the alert and an
 * English-framed line for the log. Both get the server from the same lookup, so alert and log name
 * the same host for the same error.
 */
#include "windows/AccountFailure.h"

#include "windows/MenuText.h"
#include "backend/AccountExchange.h"
#include "backend/BackendState.h"
#include "foundation/Error.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"

namespace korimo {

namespace {

// The host the request went to, when the error says; else the service.
std::string failedServer(const Error& error) {
  const auto host = error.userInfo.find(account::accountHostKey);
  // An entry that is present but empty counts as missing and also falls back to the service
  // domain.
  return host != error.userInfo.end() && !host->second.empty() ? host->second : serviceDomain();
}

}  // namespace

std::string accountFailureDetail(const Error& error) {
  const std::string server = failedServer(error);
  std::string detail = error.localizedDescription() + "\n\n" +
                       formatText(Localizer::localizedStringForKey("account-failure-server"), server);
  // The server was not reached at all: what to check.
  if (error.domain == account::urlErrorDomain &&
      (error.code == account::urlErrorTimedOut || error.code == account::urlErrorCannotFindHost ||
       error.code == account::urlErrorCannotConnectToHost || error.code == account::urlErrorNetworkConnectionLost)) {
    // Error codes are only unique within their domain, so the condition tests the domain as well
    // as the four codes.
    detail += "\n" + Localizer::localizedStringForKey("account-failure-check");
  }
  return detail;
}

void logAccountFailure(const std::string& what, const Error& error) {
  const std::string server = failedServer(error);
  std::string line = what + " failed at " + server + ": " + error.localizedDescription();
  // An empty detail is skipped, so the line never ends in a bare pair of brackets.
  if (auto detail = error.userInfo.find("detail"); detail != error.userInfo.end() && !detail->second.empty()) {
    line += " (" + detail->second + ")";
  }
  writeLog(line);
}

}  // namespace korimo

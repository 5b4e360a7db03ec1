#include "windows/AccountFailure.h"

#include "windows/MenuText.h"
#include "backend/AccountExchange.h"
#include "backend/BackendState.h"
#include "foundation/Error.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"

namespace korimo {

std::string accountFailureDetail(const Error& error) {
  std::string detail = error.localizedDescription() + "\n\n" +
                       formatText(Localizer::localizedStringForKey("account-failure-server"), serviceDomain());
  // The server was not reached at all: what to check.
  if (error.domain == account::urlErrorDomain &&
      (error.code == account::urlErrorTimedOut || error.code == account::urlErrorCannotFindHost ||
       error.code == account::urlErrorCannotConnectToHost || error.code == account::urlErrorNetworkConnectionLost)) {
    detail += "\n" + Localizer::localizedStringForKey("account-failure-check");
  }
  return detail;
}

void logAccountFailure(const std::string& what, const Error& error) {
  std::string line = what + " failed at " + serviceDomain() + ": " + error.localizedDescription();
  if (auto detail = error.userInfo.find("detail"); detail != error.userInfo.end() && !detail->second.empty()) {
    line += " (" + detail->second + ")";
  }
  writeLog(line);
}

}  // namespace korimo

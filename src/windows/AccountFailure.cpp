#include "windows/AccountFailure.h"

#include "app/MenuText.h"
#include "backend/BackendState.h"
#include "foundation/Error.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"

namespace korimo {

std::string accountFailureDetail(const Error& error) {
  return error.localizedDescription() + "\n\n" +
         formatText(Localizer::localizedStringForKey("account-failure-server"), serviceDomain());
}

void logAccountFailure(const std::string& what, const Error& error) {
  std::string line = what + " failed at " + serviceDomain() + ": " + error.localizedDescription();
  if (auto detail = error.userInfo.find("detail"); detail != error.userInfo.end() && !detail->second.empty()) {
    line += " (" + detail->second + ")";
  }
  writeLog(line);
}

}  // namespace korimo

/*
 * Keeps one process-wide callback, replaced and copied under a mutex, and answers true while none
 * is set.
 */
#include "windows/InternetCheck.h"

#include <mutex>

#include "foundation/RankedMutex.h"

namespace korimo {

namespace {

RankedMutex checkMutex{lockRank::leaf, "InternetCheck checkMutex"};
std::function<bool()> installedCheck;  // protected by checkMutex

}  // namespace

void setWindowsInternetCheck(std::function<bool()> check) {
  std::lock_guard guard(checkMutex);
  installedCheck = std::move(check);
}

bool windowsInternetCheck() {
  std::function<bool()> check;
  {
    // The copy keeps the callable alive if another thread replaces it mid-call.
    std::lock_guard guard(checkMutex);
    check = installedCheck;
  }
  return check ? check() : true;
}

}  // namespace korimo

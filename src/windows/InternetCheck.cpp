#include "windows/InternetCheck.h"

#include <mutex>

namespace korimo {

namespace {

std::mutex checkMutex;
std::function<bool()> installedCheck;  // protected by checkMutex

}  // namespace

void setWindowsInternetCheck(std::function<bool()> check) {
  std::lock_guard<std::mutex> guard(checkMutex);
  installedCheck = std::move(check);
}

bool windowsInternetCheck() {
  std::function<bool()> check;
  {
    std::lock_guard<std::mutex> guard(checkMutex);
    check = installedCheck;
  }
  return check ? check() : true;
}

}  // namespace korimo

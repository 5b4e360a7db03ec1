#include "platform/power/IdleInhibitor.h"

#include <sys/stat.h>

#include <mutex>

#include "foundation/Log.h"

namespace korimo::platform {

IdleInhibitor::IdleInhibitor(std::string why) : why_(std::move(why)) {
  static std::once_flag logged;
  std::call_once(logged, [] {
    struct stat st {};
    if (::stat(systemBusSocket, &st) != 0) {
      writeLog("no system bus: transfers do not keep the machine awake");
    }
  });
}

IdleInhibitor::~IdleInhibitor() = default;

}  // namespace korimo::platform

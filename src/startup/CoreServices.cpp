/*
 * Fills four process-wide hooks in one pass: the data folders object and the kernel routes are
 * obtained right here, while the settings store and the badge sink are passed as callables that
 * obtain their object when invoked.
 */
#include "startup/CoreServices.h"

#include <memory>

#include "engine/mounts/KernelAdapters.h"
#include "engine/PathBadges.h"
#include "filemanager/VQFSyncServer.h"
#include "foundation/DataFolders.h"
#include "foundation/UserDefaults.h"
#include "kernel/KernelRoutes.h"
#include "platform/resources/PlatformDataFolders.h"
#include "platform/settings/JsonSettingsStore.h"

namespace korimo {

void installCoreServices() {
  installDataFolders(std::make_shared<platform::PlatformDataFolders>());
  setStandardUserDefaultsFactory(
      [] { return std::make_unique<platform::JsonSettingsStore>(platform::standardSettingsFile()); });
  setKernelAdapters(kernelRoutes());
  setPathBadgesProvider([]() -> PathBadges& { return VQFSyncServer::sharedInstance(); });
}

}  // namespace korimo

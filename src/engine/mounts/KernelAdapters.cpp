/*
 * Keeps the one process-wide table of kernel routes, in which every entry can be called without a
 * test for empty, because withDefaults fills the gaps before a table is stored.
 */
#include "engine/mounts/KernelAdapters.h"

#include <mutex>

#include "foundation/Log.h"
#include "foundation/RankedMutex.h"

namespace korimo {

namespace {

// A new member of KernelAdapters needs a default here too: calling an empty std::function throws
// std::bad_function_call.
KernelAdapters withDefaults(KernelAdapters a) {
  if (!a.fuseLayerUsable) a.fuseLayerUsable = [] { return false; };
  if (!a.fuseProblem) {
    a.fuseProblem = [] {
      return std::optional<FuseProblem>(FuseProblem{FuseProblem::Cause::other, "no FUSE layer in this program"});
    };
  }
  if (!a.makeFuseMount) a.makeFuseMount = [](std::weak_ptr<FileSystemDelegate>) { return nullptr; };
  if (!a.mountHVD) {
    a.mountHVD = [](std::shared_ptr<FileSystemDelegate>, const std::string& path, bool, bool) -> std::int64_t {
      writeLog("cannot mount " + path + ": no HVD route in this program");
      return -1;
    };
  }
  if (!a.unmountHVD) a.unmountHVD = [](std::int64_t) {};
  if (!a.invalidateHVD) a.invalidateHVD = [](std::int64_t, const std::string&) {};
  if (!a.renewHVD) a.renewHVD = [](std::int64_t, const std::string&, const std::string&) {};
  if (!a.appendFavoriteItemWithURL) {
    a.appendFavoriteItemWithURL = [](const std::string&) { return std::optional<std::string>(); };
  }
  if (!a.removeFavoriteItemWithItem) a.removeFavoriteItemWithItem = [](const std::string&) {};
  return a;
}

RankedMutex adaptersMutex{lockRank::leaf, "KernelAdapters adaptersMutex"};
// protected by adaptersMutex
KernelAdapters& installed() {
  // Built on the first call, so a reader that comes before setKernelAdapters gets the defaults.
  static KernelAdapters adapters = withDefaults({});
  return adapters;
}

}  // namespace

void setKernelAdapters(KernelAdapters adapters) {
  std::lock_guard guard(adaptersMutex);
  // Replaces the whole table: an entry left empty goes back to its default, not to the one plugged
  // in before.
  installed() = withDefaults(std::move(adapters));
}

KernelAdapters kernelAdapters() {
  std::lock_guard guard(adaptersMutex);
  // The copy is complete before the guard unlocks, so callers run the adapters without this lock.
  return installed();
}

}  // namespace korimo

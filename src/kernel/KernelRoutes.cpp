/*
 * Fills the engine's table of kernel adapters with thin closures over the FUSE layer and the HVD
 * functions. None of them captures anything, so the table may outlive this call. Whether FUSE can
 * be used is checked afresh at each question, not once when the table is built.
 */
#include "kernel/KernelRoutes.h"

#include "kernel/fuse/FuseAvailability.h"
#include "kernel/fuse/FuseFileSystem.h"
#include "kernel/hvd.h"

namespace korimo {

KernelAdapters kernelRoutes() {
  KernelAdapters routes;
  routes.fuseLayerUsable = [] { return platform::fuseLayerUsable(); };
  routes.fuseProblem = []() -> std::optional<FuseProblem> {
    const platform::FuseAvailability availability = platform::checkFuseAvailability();
    // An empty answer means FUSE can be used; the cause counts only when it cannot.
    if (availability.usable) return std::nullopt;
    return FuseProblem{availability.cause, availability.problem};
  };
  // The volume keeps only this weak pointer: someone else must hold the delegate, or requests fail
  // with EIO.
  routes.makeFuseMount = [](std::weak_ptr<FileSystemDelegate> delegate) -> std::shared_ptr<FuseMount> {
    return platform::FuseFileSystem::make(std::move(delegate));
  };
  routes.mountHVD = [](std::shared_ptr<FileSystemDelegate> delegate, const std::string& mountPath,
                       bool dontBrowse, bool allowOthers) {
    return hvd::makeHVD(std::move(delegate), mountPath, dontBrowse, allowOthers);
  };
  routes.unmountHVD = [](std::int64_t handle) { hvd::unmount(handle); };
  routes.invalidateHVD = [](std::int64_t handle, const std::string& path) { hvd::invalidate(handle, path); };
  routes.renewHVD = [](std::int64_t handle, const std::string& path, const std::string& gone) {
    hvd::renew(handle, path, gone);
  };
  routes.appendFavoriteItemWithURL = [](const std::string& url) { return hvd::appendFavoriteItemWithURL(url); };
  routes.removeFavoriteItemWithItem = [](const std::string& item) { hvd::removeFavoriteItemWithItem(item); };
  return routes;
}

}  // namespace korimo

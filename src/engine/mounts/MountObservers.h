// The handlers of the system's mount notices. They run on the main queue;
// they are also plain functions so that tests (and the application) can call
// them directly.
#pragma once

#include <optional>
#include <string>

namespace korimo {

// The volume at `path` went away (whoever caused it): the connection mounted
// there leaves the registry, is unmounted for good and its empty mount
// folder is removed (rmdir only, once it is no longer a mount point); the
// file-manager server is told in any case.
void volumeUnmounted(const std::string& path);
// The volume at `path` came up: the sidebar-favourite step is queued (1 s
// later, on the unmount queue, under the connection's mountLock), a volume
// mounted from the user interface is revealed, badges are re-sent and the
// file-manager server is told.
void volumeMounted(const std::string& path);
// A FUSE mount at `path` failed: logged, then handled as an unmount.
void mountFailed(const std::string& path, const std::optional<std::string>& error);

}  // namespace korimo

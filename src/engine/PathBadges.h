// What the engine, the file operations and folder encryption report about
// paths for the file manager's badges: volumes mounted and unmounted, and
// the add / del family of the transfer and encryption path sets. The engine
// owns this interface; the file-manager server implements it and the
// program plugs it in at start (setPathBadgesProvider). Until then every
// report goes nowhere: the engine runs without the file-manager link.
//
// Paths of the add / del family: `mountPath` (none: the call does nothing)
// and a path inside the volume.
//
// Threads: every method may be called from any thread and returns at once
// (the implementation queues its work). The provider is set once at start;
// pathBadges() asks it on every call, so a replaced implementation is
// reached at once.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace korimo {

using MountPathRef = std::optional<std::string>;

class PathBadges {
 public:
  virtual ~PathBadges() = default;

  virtual void mounted(const std::string& mountPath) = 0;
  virtual void unmounted(const std::string& mountPath) = 0;

  // Transfer group: an added path leaves the other three sets.
  virtual void addUploadPath(const MountPathRef& mountPath, const std::string& path) = 0;
  virtual void addWaitPath(const MountPathRef& mountPath, const std::string& path) = 0;
  virtual void addDownloadPath(const MountPathRef& mountPath, const std::string& path) = 0;
  virtual void addErrorPath(const MountPathRef& mountPath, const std::string& path) = 0;
  virtual void delUploadPath(const MountPathRef& mountPath, const std::string& path) = 0;
  virtual void delWaitPath(const MountPathRef& mountPath, const std::string& path) = 0;
  virtual void delDownloadPath(const MountPathRef& mountPath, const std::string& path) = 0;
  virtual void delErrorPath(const MountPathRef& mountPath, const std::string& path) = 0;

  // Encryption group.
  virtual void addEncryptedPath(const MountPathRef& mountPath, const std::string& path) = 0;
  virtual void addLockedPath(const MountPathRef& mountPath, const std::string& path) = 0;
  virtual void addEncryptingPath(const MountPathRef& mountPath, const std::string& path) = 0;
  virtual void addDecryptingPath(const MountPathRef& mountPath, const std::string& path) = 0;
  virtual void delEncryptedPath(const MountPathRef& mountPath, const std::string& path) = 0;
  virtual void delLockedPath(const MountPathRef& mountPath, const std::string& path) = 0;
  virtual void delEncryptingPath(const MountPathRef& mountPath, const std::string& path) = 0;
  virtual void delDecryptingPath(const MountPathRef& mountPath, const std::string& path) = 0;
};

// Answers the implementation to report to; it must stay alive for as long as
// callers may hold the reference it answers.
using PathBadgesProvider = std::function<PathBadges&()>;
void setPathBadgesProvider(PathBadgesProvider provider);

// The plugged-in implementation, else one that drops every report.
PathBadges& pathBadges();

}  // namespace korimo

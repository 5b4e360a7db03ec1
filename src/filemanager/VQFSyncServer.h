// The server the file-manager extension talks to: it keeps path sets per
// badge kind and pushes badges and the list of mounted volumes. The engine
// only tells it what happens to paths; every call returns at once.
//
// Paths: `mountPath` (none: the call does nothing) and a path inside the
// volume; the full path is their join, in canonical decomposition.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korimo {

using MountPathRef = std::optional<std::string>;

class VQFSyncServer {
 public:
  virtual ~VQFSyncServer() = default;

  // The one server of the process (a RecordingSyncServer until the
  // file-manager link installs its own).
  static VQFSyncServer& sharedInstance();
  static void setSharedInstance(std::shared_ptr<VQFSyncServer> server);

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

// Records every call as "<call> <full path>" ("mounted /x", "addWaitPath /x/a").
class RecordingSyncServer : public VQFSyncServer {
 public:
  void mounted(const std::string& mountPath) override;
  void unmounted(const std::string& mountPath) override;
  void addUploadPath(const MountPathRef& m, const std::string& p) override { record("addUploadPath", m, p); }
  void addWaitPath(const MountPathRef& m, const std::string& p) override { record("addWaitPath", m, p); }
  void addDownloadPath(const MountPathRef& m, const std::string& p) override { record("addDownloadPath", m, p); }
  void addErrorPath(const MountPathRef& m, const std::string& p) override { record("addErrorPath", m, p); }
  void delUploadPath(const MountPathRef& m, const std::string& p) override { record("delUploadPath", m, p); }
  void delWaitPath(const MountPathRef& m, const std::string& p) override { record("delWaitPath", m, p); }
  void delDownloadPath(const MountPathRef& m, const std::string& p) override { record("delDownloadPath", m, p); }
  void delErrorPath(const MountPathRef& m, const std::string& p) override { record("delErrorPath", m, p); }
  void addEncryptedPath(const MountPathRef& m, const std::string& p) override { record("addEncryptedPath", m, p); }
  void addLockedPath(const MountPathRef& m, const std::string& p) override { record("addLockedPath", m, p); }
  void addEncryptingPath(const MountPathRef& m, const std::string& p) override { record("addEncryptingPath", m, p); }
  void addDecryptingPath(const MountPathRef& m, const std::string& p) override { record("addDecryptingPath", m, p); }
  void delEncryptedPath(const MountPathRef& m, const std::string& p) override { record("delEncryptedPath", m, p); }
  void delLockedPath(const MountPathRef& m, const std::string& p) override { record("delLockedPath", m, p); }
  void delEncryptingPath(const MountPathRef& m, const std::string& p) override { record("delEncryptingPath", m, p); }
  void delDecryptingPath(const MountPathRef& m, const std::string& p) override { record("delDecryptingPath", m, p); }

  std::vector<std::string> calls();
  void clear();

 private:
  void record(const char* call, const MountPathRef& mountPath, const std::string& path);
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

}  // namespace korimo

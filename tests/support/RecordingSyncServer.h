// A test double of the file-manager server: it records every call as
// "<call> <full path>" ("mounted /x", "addWaitPath /x/a") and keeps no sets.
// Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "filemanager/VQFSyncServer.h"

namespace korimo {

// Turns calls on the server interface into lines of text that a test can compare with what it
// expects. The path calls hand their own name to record(), which joins the mount path and the path
// below it, while mounted() and unmounted() append their single path themselves. Both ways take
// the same mutex, so the list is in the order in which the calls got it.
class RecordingSyncServer : public VQFSyncServer {
 public:
  void mounted(const std::string& mountPath) override;
  void unmounted(const std::string& mountPath) override;
  // The name is passed by hand here and in the overrides below, and tests compare that text, so a
  // new override needs a literal that matches it.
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

  // Answers a copy, so a test can walk it while other threads go on recording.
  std::vector<std::string> calls();
  void clear();

 private:
  // Adds nothing when mountPath is empty. Call it without mu_ held, as it takes the mutex itself.
  void record(const char* call, const MountPathRef& mountPath, const std::string& path);
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

}  // namespace korimo

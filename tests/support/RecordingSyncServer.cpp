/*
 * Appends each call, with its path in canonical form, to one list behind a mutex and hands tests a
 * copy of it.
 */
#include "support/RecordingSyncServer.h"

#include "filemanager/ConnectionForPath.h"
#include "foundation/PathHelpers.h"

namespace korimo {

void RecordingSyncServer::mounted(const std::string& mountPath) {
  std::lock_guard<std::mutex> g(mu_);
  calls_.push_back("mounted " + canonicalPath(mountPath));
}

void RecordingSyncServer::unmounted(const std::string& mountPath) {
  std::lock_guard<std::mutex> g(mu_);
  calls_.push_back("unmounted " + canonicalPath(mountPath));
}

void RecordingSyncServer::record(const char* call, const MountPathRef& mountPath, const std::string& path) {
  // A call without a mount path leaves no entry.
  if (!mountPath) return;
  // The path is built before locking, so the mutex covers just the append.
  std::string full = canonicalPath(appendingPathComponent(*mountPath, path));
  std::lock_guard<std::mutex> g(mu_);
  calls_.push_back(std::string(call) + " " + full);
}

std::vector<std::string> RecordingSyncServer::calls() {
  std::lock_guard<std::mutex> g(mu_);
  return calls_;
}

void RecordingSyncServer::clear() {
  std::lock_guard<std::mutex> g(mu_);
  calls_.clear();
}

}  // namespace korimo

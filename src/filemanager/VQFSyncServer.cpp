#include "filemanager/VQFSyncServer.h"

#include "foundation/PathHelpers.h"
#include "platform/unicode/Unicode.h"

namespace korimo {

namespace {

struct SharedServer {
  std::mutex mu;
  // protects the following
  std::shared_ptr<VQFSyncServer> server = std::make_shared<RecordingSyncServer>();
  // Servers replaced since: kept, because callers hold plain references.
  std::vector<std::shared_ptr<VQFSyncServer>> retired;
};

// Never destroyed: engine threads may still report paths at exit.
SharedServer& shared() {
  static auto* state = new SharedServer;
  return *state;
}

// The text in canonical decomposition (unchanged when it is not UTF-8).
std::string nfd(const std::string& text) {
  auto d = platform::decomposed(text);
  return d ? *d : text;
}

}  // namespace

VQFSyncServer& VQFSyncServer::sharedInstance() {
  auto& state = shared();
  std::lock_guard<std::mutex> g(state.mu);
  return *state.server;
}

void VQFSyncServer::setSharedInstance(std::shared_ptr<VQFSyncServer> server) {
  if (!server) server = std::make_shared<RecordingSyncServer>();
  auto& state = shared();
  std::lock_guard<std::mutex> g(state.mu);
  state.retired.push_back(std::move(state.server));
  state.server = std::move(server);
}

void RecordingSyncServer::mounted(const std::string& mountPath) {
  std::lock_guard<std::mutex> g(mu_);
  calls_.push_back("mounted " + nfd(mountPath));
}

void RecordingSyncServer::unmounted(const std::string& mountPath) {
  std::lock_guard<std::mutex> g(mu_);
  calls_.push_back("unmounted " + nfd(mountPath));
}

void RecordingSyncServer::record(const char* call, const MountPathRef& mountPath,
                                 const std::string& path) {
  if (!mountPath) return;
  std::string full = nfd(appendingPathComponent(*mountPath, path));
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

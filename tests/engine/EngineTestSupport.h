// Shared pieces of the engine tests: small connection classes with settings
// (a "remotePath" text), a derived class of one of them, counters that show
// what connection objects did, a recorder of notifications and a bounded
// flush of the main queue.
#pragma once

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/AppDelegateServices.h"
#include "engine/ConnectionClass.h"
#include "engine/ConnectionRegistry.h"
#include "engine/baseConnection.h"
#include "engine/cache/cacheObj.h"
#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"

namespace korimo::test {

// Objects alive and sweeps run, over every SubConnection.
inline std::atomic<int>& liveSubConnections() {
  static std::atomic<int> count{0};
  return count;
}
inline std::atomic<int>& subConnectionSweeps() {
  static std::atomic<int> count{0};
  return count;
}

// A connection whose settings are {"remotePath": ...}.
class SubConnection : public baseConnection {
 public:
  explicit SubConnection(const ConnectionOptions& options, const ConnectionClass& cls)
      : baseConnection(options), options_(options), class_(cls) {
    ++liveSubConnections();
  }
  ~SubConnection() override { --liveSubConnections(); }
  const ConnectionClass& connectionClass() const override { return class_; }
  ConnectionOptions options() const override { return options_; }
  void sweepCachedFiles() override { ++subConnectionSweeps(); }

 private:
  const ConnectionOptions options_;
  const ConnectionClass& class_;
};

class SubConnectionClass : public ConnectionClass {
 public:
  SubConnectionClass(std::string name, const ConnectionClass* super) : name_(std::move(name)), super_(super) {}
  std::string className() const override { return name_; }
  const ConnectionClass* superclass() const override { return super_; }
  ConnectionPtr makeConnection(const ConnectionOptions& options) const override {
    return finishConstruction(std::make_shared<SubConnection>(options, *this));
  }
  bool optionsEqual(const ConnectionOptions& a, const ConnectionOptions& b) const override {
    return a.is_object() && b.is_object() && a.contains("remotePath") && b.contains("remotePath") &&
           a["remotePath"].is_string() && a["remotePath"] == b["remotePath"];
  }

 private:
  const std::string name_;
  const ConnectionClass* super_;
};

// "SubConnection", derived from the base class, registered by name.
inline const SubConnectionClass& subConnectionClass() {
  static const auto* cls = [] {
    auto* made = new SubConnectionClass("SubConnection", &baseConnectionClass());
    registerConnectionClass(*made);
    return made;
  }();
  return *cls;
}

// "DerivedSubConnection", derived from "SubConnection", registered by name.
inline const SubConnectionClass& derivedSubConnectionClass() {
  static const auto* cls = [] {
    auto* made = new SubConnectionClass("DerivedSubConnection", &subConnectionClass());
    registerConnectionClass(*made);
    return made;
  }();
  return *cls;
}

inline ConnectionOptions bucket(const std::string& name) {
  return ConnectionOptions{{"remotePath", "/" + name}};
}

// A cache entry of `c` under `key` in `state`, with a real local file.
inline std::shared_ptr<cacheObj> entryWithFile(const ConnectionPtr& c, const std::string& key,
                                               cacheObjState state) {
  bool forWrite = state == cacheObjState::writeInProgress || state == cacheObjState::uploadInProgress ||
                  state == cacheObjState::uploadError;
  auto entry = cacheObj::make(c, forWrite);
  std::ofstream(entry->localUrl()) << "data of " << key;
  if (entry->state() != state) entry->setState(state);
  entry->setUnencryptedPath(key);
  c->cachedFiles.set(key, entry);
  return entry;
}

// Runs what the main queue holds so far; waits at most 10 s of real time
// (whatever the process clock does).
inline bool flushMainQueue() {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  mainQueue()->async([done] { done->set_value(); });
  return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// Counts notifications by name (delivered on the posting thread).
class NotificationRecorder {
 public:
  explicit NotificationRecorder(std::vector<std::string> names) {
    for (const auto& name : names) {
      ids_.push_back(NotificationCenter::defaultCenter().addObserver(
          name, nullptr, [this](const Notification& n) {
            std::lock_guard<std::mutex> g(mu_);
            ++counts_[n.name];
          }));
    }
  }
  ~NotificationRecorder() {
    for (auto id : ids_) NotificationCenter::defaultCenter().removeObserver(id);
  }
  int count(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    return counts_[name];
  }

 private:
  std::vector<NotificationCenter::ObserverId> ids_;
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

// Installs a fresh recording application shell for the life of the object.
class RecordingShell {
 public:
  RecordingShell() : shell(std::make_shared<RecordingAppDelegateServices>()) { setAppDelegate(shell); }
  ~RecordingShell() { setAppDelegate(nullptr); }
  std::shared_ptr<RecordingAppDelegateServices> shell;
};

// An open folder-encryption window working on a connection.
class FakeEncryptWindow : public EncryptFolderWindowRef {
 public:
  explicit FakeEncryptWindow(ConnectionPtr connection) : connection_(std::move(connection)) {}
  std::shared_ptr<baseConnection> connection() const override { return connection_; }
  void clickCancel() override { ++cancelClicks; }
  std::atomic<int> cancelClicks{0};

 private:
  ConnectionPtr connection_;
};

}  // namespace korimo::test

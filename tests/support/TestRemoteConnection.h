// A connection class for tests: a remote store kept in memory (or in a real
// folder) behind the engine's remote primitives, so that the engine lists,
// mounts and polls before a real backend exists.
//
// Each primitive logs itself (which one, which path), then waits out its
// injected latency on the process clock (so a test that scales the clock
// sees a 40 s answer in a fraction of a second), then answers an injected
// failure when one is set, else works on the store. Helpers change the store
// behind the engine's back.
//
// Lock: `mu_` guards the store, the fault settings, the log, the queued
// changes and the recorded notifications. It is never held across the
// latency wait or a call into the engine. Every method is thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/ConnectionClass.h"
#include "engine/baseConnection.h"

namespace korimo::test {

enum class RemoteCall {
  fileSystemAttributes,
  contentsOfDirectory,
  createDirectory,
  removeItem,
  removeDirectory,
  moveItem,
  upload,
  download,
};

const char* remoteCallName(RemoteCall call);

struct RemoteCallRecord {
  RemoteCall call;
  std::string path;   // the remote path (the source of a move)
  std::string other;  // a move's destination, a transfer's local file
};

class TestRemoteConnection : public baseConnection {
 public:
  // A connection of this class with options {"remotePath": remotePath}; the
  // objects live in memory (an empty root folder to start with).
  static std::shared_ptr<TestRemoteConnection> make(const std::string& remotePath = "/test");
  // The same, with the objects kept in the real folder `folder` (which must
  // exist); its files and sub-folders are the remote objects.
  static std::shared_ptr<TestRemoteConnection> makeInFolder(const std::filesystem::path& folder,
                                                            const std::string& remotePath = "/test");

  const ConnectionClass& connectionClass() const override;
  ConnectionOptions options() const override;
  // The last component of the remote path.
  std::string volumeName() const override;
  // Saved folder passwords of this test remote live under its remote path.
  std::string keychainServiceName() const override { return "test-remote:" + remotePath_; }

  // ---- the store, behind the engine's back (remote paths: "/a/b") ----------
  // Adds a folder (and missing folders above it).
  void addFolder(const std::string& path, std::optional<Time> modified = std::nullopt);
  // Adds or replaces a file (making missing folders above it).
  void addFile(const std::string& path, const std::string& bytes,
               std::optional<Time> modified = std::nullopt);
  // Removes an object with everything below it; nothing when it is missing.
  void removeObject(const std::string& path);
  bool exists(const std::string& path) const;
  bool isFolder(const std::string& path) const;
  std::optional<std::string> fileContents(const std::string& path) const;
  // An entry the listing of `folder` shows as given, whatever its name (for
  // names no store could hold: "", "..", "a/b").
  void addRawListingEntry(const std::string& folder, const std::string& name,
                          const FileAttributeDict& attributes);

  // ---- faults ----------------------------------------------------------------
  // Process-clock seconds each call of `call` takes before it answers. With
  // `pages` above 1 the time passes in that many equal steps, each reported
  // as a received listing page (ListingProgress::notePage).
  void setLatency(RemoteCall call, double seconds, int pages = 1);
  // The next `times` calls of `call` answer `error` (times < 0: every call).
  void setFailure(RemoteCall call, const Error& error, int times = -1);
  void clearFailures();
  // Whether create, move and upload answer the new item's attributes (the
  // default) or none.
  void setAnswersAttributes(bool answers);
  // The next `times` moves run as planned that fail answer that they go
  // back (as a backend that turned the move round does) instead of that
  // nothing moved.
  void setFailedMovesGoBack(int times);
  void setVolumeSizes(std::uint64_t total, std::uint64_t free);
  // Runs once, after the next listing has read the store and before it
  // answers: what it does to the store, the listing does not show.
  void afterNextListingRead(std::function<void(const std::string& path)> hook);

  // ---- the call log ------------------------------------------------------------
  std::vector<RemoteCallRecord> callLog() const;
  std::size_t callCount(RemoteCall call) const;
  std::size_t callCount(RemoteCall call, const std::string& path) const;
  void clearCallLog();

  // ---- polling -----------------------------------------------------------------
  // The change set the next newPathSet() answers (then empty again).
  void queueChanges(PathSet changes);
  PathSet newPathSet() override;
  // Every notifyFinderOfChanges argument, in order (the base version runs too).
  std::vector<std::vector<std::string>> notifiedChanges() const;
  void notifyFinderOfChanges(const std::vector<std::string>& paths) override;

  // ---- remote primitives ---------------------------------------------------------
  Result<std::shared_ptr<fileAttributes>> remoteUpload(const std::string& localFile,
                                                       const std::string& remotePath,
                                                       TransferProgress progress) override;
  // The whole object into an emptied file; `version` is not used.
  Status remoteDownload(const std::string& remotePath, const std::string& localFile, TransferProgress progress,
                        VersionPin* version = nullptr) override;
  Result<std::shared_ptr<fileSystemAttributes>> remoteFileSystemAttributes(const std::string& path) override;
  Result<std::shared_ptr<folderContent>> remoteContentsOfDirectory(const std::string& path) override;
  Status remoteRemoveDirectory(const std::string& path) override;
  Status remoteRemoveItem(const std::string& path) override;
  Result<std::shared_ptr<fileAttributes>> remoteMoveItem(const std::string& source,
                                                         const std::string& destination) override;
  MoveAttemptResult remoteMoveAsPlanned(RunningMove& move) override;
  Result<std::shared_ptr<fileAttributes>> remoteCreateDirectory(
      const std::string& path, const std::optional<FileAttributeDict>& attributes) override;

 protected:
  explicit TestRemoteConnection(const ConnectionOptions& options);

 private:
  friend class TestRemoteConnectionClass;

  struct Object {
    bool folder = false;
    std::string bytes;
    Time modified;
    Time created;
  };
  struct Failure {
    Error error;
    int times = -1;
  };

  // Logs the call, waits out its latency, answers an injected failure.
  std::optional<Error> begin(RemoteCall call, const std::string& path, const std::string& other = {});

  // Store access; mu_ must be held.
  std::optional<Object> _lookup(const std::string& path) const;
  std::vector<std::pair<std::string, Object>> _children(const std::string& folder) const;
  void _makeFolder(const std::string& path, Time modified);
  void _writeFile(const std::string& path, const std::string& bytes, Time modified);
  void _remove(const std::string& path);
  void _move(const std::string& source, const std::string& destination);
  std::filesystem::path _diskPath(const std::string& path) const;
  static std::shared_ptr<fileAttributes> attributesOf(const Object& object);

  const std::string remotePath_;
  const std::optional<std::filesystem::path> folder_;

  mutable std::mutex mu_;
  // protects the following
  std::map<std::string, Object> objects_;  // memory store, "/" always present
  std::map<std::string, std::vector<std::pair<std::string, FileAttributeDict>>> rawEntries_;
  std::map<RemoteCall, std::pair<double, int>> latency_;  // seconds, pages
  std::map<RemoteCall, Failure> failures_;
  bool answersAttributes_ = true;
  int failedMovesGoBack_ = 0;
  std::uint64_t totalSize_ = 5000000000000ULL;
  std::uint64_t freeSize_ = 4000000000000ULL;
  std::vector<RemoteCallRecord> log_;
  PathSet queuedChanges_;
  std::function<void(const std::string&)> afterListingRead_;
  std::vector<std::vector<std::string>> notified_;
};

// The class object ("TestRemoteConnection", derived from the base class),
// registered by name on first use. Options are equal when both hold the same
// "remotePath" text.
const ConnectionClass& testRemoteConnectionClass();

}  // namespace korimo::test

// A tiny in-memory volume for the FUSE layer tests: a tree of folders,
// files and symbolic links behind a FileSystemDelegate, with failures that
// a test can plant per operation and path.
//
// Lock: `mu_` guards every field; no hook runs under it.
#pragma once

#include <cerrno>
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/FileSystemDelegate.h"

namespace korimo::test {

// Keeps the whole tree in one ordered map from absolute path to Node, so parent and child are
// related only through path prefixes. Operations that can fail take `mu_` and go through `_check`,
// which logs the call and ends it early for an absent path or a planted failure; only after that
// may `*path` be read. The creating operations share `_add`; listing and folder removal share
// `_children`. A test seeds nodes with `put`, drives the volume through the delegate interface and
// reads copies back through `node`, `paths`, `calls` and `openFlags`.
class MemoryVolume : public FileSystemDelegate {
 public:
  // An unset mode or date is passed on as unset by attributesOfItem, so a volume that reports no
  // value differs from one that reports zero.
  struct Node {
    FileType type = FileType::regular;
    // Its length is the size that attributesOfItem reports, so a link to "/a/b" has size 4.
    std::string data;  // file contents, or the destination of a link
    std::optional<std::uint32_t> mode;
    std::optional<Time> modified;
  };

  // The root is there from the start because `_add` demands an existing parent: without it not
  // even "/x" could be created.
  MemoryVolume() { nodes_["/"] = Node{FileType::directory, {}, std::nullopt, std::nullopt}; }

  // Every call of operation `op` ("attributesOfItem", "openFile", ...) on
  // `path` fails with `error`.
  void fail(const std::string& op, const std::string& path, Error error) {
    std::lock_guard<std::mutex> lock(mu_);
    // The pair must match exactly: a failure for "openFile" on "/a" leaves reads of "/a" alone.
    // Planting the same pair again replaces the error.
    failures_[{op, path}] = std::move(error);
  }
  // Runs on the request thread before attributesOfItem answers.
  void setAttributesHook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    attributesHook_ = std::move(hook);
  }
  // Replaces a node already there and consults neither the parent nor the planted failures.
  // Putting "/a/b" without "/a" works, but listing "/a" then still answers ENOENT.
  void put(const std::string& path, Node node) {
    std::lock_guard<std::mutex> lock(mu_);
    nodes_[path] = std::move(node);
  }
  // Hands out a copy, so the result stays valid after the lock is gone and request threads change
  // the tree.
  std::optional<Node> node(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = nodes_.find(path);
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> paths() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    // Map order puts a folder ahead of its contents, as "/a" sorts before "/a/b".
    for (const auto& [path, node] : nodes_) out.push_back(path);
    return out;
  }
  // "op path" for every call, in order.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Holds the flags of openFile and createFile in one list, in call order. A call stopped by
  // `_check` adds nothing, while opening a path that has no node still does.
  std::vector<int> openFlags() const {
    std::lock_guard<std::mutex> lock(mu_);
    return openFlags_;
  }

  FileSystemAttributeDict attributesOfFileSystem(const OptionalPath& path) override {
    // Uses `record`, not `_check`: the plain return type has no room for an error, so a failure
    // planted for this operation has no effect.
    record("attributesOfFileSystem", path);
    FileSystemAttributeDict attributes;
    // Fixed figures, whatever the tree holds. The total is 12345 bytes above 1 GiB, so it is no
    // whole number of 512-byte or 4096-byte blocks, while the free 512 MiB is.
    attributes.size = (1ull << 30) + 12345;
    attributes.freeSize = 512ull << 20;
    attributes.nodes = 1000;
    attributes.freeNodes = 900;
    return attributes;
  }

  Result<FileAttributeDict> attributesOfItem(const OptionalPath& path, const UserData*) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Copied under the lock and called after its release, so the hook can call back into this
      // volume without deadlocking on the non-recursive mutex.
      hook = attributesHook_;
    }
    // Runs ahead of `_check`, so nodes or failures that the hook changes already count for this
    // answer, and the call is logged only once the hook returns.
    if (hook && path) hook(*path);
    std::lock_guard<std::mutex> lock(mu_);
    if (auto failure = _check("attributesOfItem", path)) return *failure;
    auto it = nodes_.find(*path);
    if (it == nodes_.end()) return posixError(ENOENT);
    FileAttributeDict attributes;
    attributes.type = it->second.type;
    attributes.size = it->second.data.size();
    attributes.posixPermissions = it->second.mode;
    attributes.modificationDate = it->second.modified;
    return attributes;
  }

  Result<std::vector<std::string>> contentsOfDirectory(const OptionalPath& path) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto failure = _check("contentsOfDirectory", path)) return *failure;
    auto it = nodes_.find(*path);
    if (it == nodes_.end()) return posixError(ENOENT);
    if (it->second.type != FileType::directory) return posixError(ENOTDIR);
    return _children(*path);
  }

  Status setAttributes(const std::optional<FileAttributeDict>& attributes, const OptionalPath& path,
                       const UserData*) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto failure = _check("setAttributes", path)) return *failure;
    auto it = nodes_.find(*path);
    if (it == nodes_.end()) return posixError(ENOENT);
    // Each attribute is applied only if present, so a change of mode leaves data and date alone. A
    // new size cuts the data or pads it with zero bytes: "hello" resized to 7 gains two.
    if (attributes && attributes->size) it->second.data.resize(*attributes->size);
    if (attributes && attributes->posixPermissions) it->second.mode = *attributes->posixPermissions;
    if (attributes && attributes->modificationDate)
      it->second.modified = *attributes->modificationDate;
    return {};
  }

  Status openFile(const OptionalPath& path, int mode, UserData*) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto failure = _check("openFile", path)) return *failure;
    openFlags_.push_back(mode);
    if (!nodes_.count(*path)) return posixError(ENOENT);
    return {};
  }

  void releaseFile(const OptionalPath& path, const UserData*) override {
    record("releaseFile", path);
  }

  // Answers the byte count, 0 at or past the end, or -1 with `*error` set, so `error` must point
  // to an object.
  long readFile(const OptionalPath& path, const UserData*, char* buffer, std::size_t size,
                off_t offset, Error* error) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto failure = _check("readFile", path)) {
      *error = *failure;
      return -1;
    }
    auto it = path ? nodes_.find(*path) : nodes_.end();
    if (it == nodes_.end()) {
      *error = posixError(ENOENT);
      return -1;
    }
    const std::string& data = it->second.data;
    // Has to precede the subtraction below, which would wrap round for an offset past the end.
    if (static_cast<std::size_t>(offset) >= data.size()) return 0;
    // Reads near the end come up short: with 10 bytes of data, offset 8 and size 4, the count is
    // min(4, 2) = 2.
    std::size_t count = std::min(size, data.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, data.data() + offset, count);
    return static_cast<long>(count);
  }

  long writeFile(const OptionalPath& path, const UserData*, const char* buffer, std::size_t size,
                 off_t offset, Error* error) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto failure = _check("writeFile", path)) {
      *error = *failure;
      return -1;
    }
    auto it = path ? nodes_.find(*path) : nodes_.end();
    if (it == nodes_.end()) {
      *error = posixError(ENOENT);
      return -1;
    }
    std::string& data = it->second.data;
    // Grows the data but does not shrink it: 2 bytes written at offset 5 into "abc" make 7 bytes,
    // with zeros at 3 and 4.
    if (data.size() < static_cast<std::size_t>(offset) + size) data.resize(offset + size);
    std::memcpy(data.data() + offset, buffer, size);
    return static_cast<long>(size);
  }

  Status createDirectory(const OptionalPath& path,
                         const std::optional<FileAttributeDict>& attributes) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto failure = _check("createDirectory", path)) return *failure;
    // Only the permissions are taken from `attributes`; the new node's date stays unset.
    return _add(*path, Node{FileType::directory,
                            {},
                            attributes ? attributes->posixPermissions : std::nullopt,
                            std::nullopt});
  }

  Status createFile(const OptionalPath& path, const std::optional<FileAttributeDict>& attributes,
                    int flags, UserData*) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto failure = _check("createFile", path)) return *failure;
    openFlags_.push_back(flags);
    return _add(*path, Node{FileType::regular,
                            {},
                            attributes ? attributes->posixPermissions : std::nullopt,
                            std::nullopt});
  }

  Status createSymbolicLink(const OptionalPath& path, const OptionalPath& destination) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto failure = _check("createSymbolicLink", path)) return *failure;
    // The destination is stored without being looked up, so a link may point to nothing.
    return _add(*path,
                Node{FileType::symbolicLink, destination.value_or(""), std::nullopt, std::nullopt});
  }

  Result<std::string> destinationOfSymbolicLink(const OptionalPath& path) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto failure = _check("destinationOfSymbolicLink", path)) return *failure;
    auto it = nodes_.find(*path);
    if (it == nodes_.end()) return posixError(ENOENT);
    if (it->second.type != FileType::symbolicLink) return posixError(EINVAL);
    return it->second.data;
  }

  Status moveItem(const OptionalPath& source, const OptionalPath& destination) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto failure = _check("moveItem", source)) return *failure;
    if (!nodes_.count(*source)) return posixError(ENOENT);
    // Renamed nodes wait here until the walk is over. Put straight back into `nodes_`, they could
    // land ahead of the iterator and match again, as when "/a" moves to "/a/b".
    std::map<std::string, Node> moved;
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      const std::string& p = it->first;
      // Takes the item and everything beneath it. The added slash keeps siblings out: for "/a",
      // "/a/x" matches and "/ab" does not.
      if (p == *source || p.rfind(*source + "/", 0) == 0) {
        // Swaps the front of the path: when "/a" moves to "/b", "/a/x" leaves "/x" after substr(2)
        // and becomes "/b/x". `p` refers into the map entry, so it must be used before the erase.
        moved[*destination + p.substr(source->size())] = std::move(it->second);
        it = nodes_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [p, n] : moved) nodes_[p] = std::move(n);
    return {};
  }

  Status removeDirectory(const OptionalPath& path) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto failure = _check("removeDirectory", path)) return *failure;
    auto it = nodes_.find(*path);
    if (it == nodes_.end()) return posixError(ENOENT);
    if (it->second.type != FileType::directory) return posixError(ENOTDIR);
    if (!_children(*path).empty()) return posixError(ENOTEMPTY);
    nodes_.erase(it);
    return {};
  }

  Status removeItem(const OptionalPath& path) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto failure = _check("removeItem", path)) return *failure;
    // Erasing by key answers how many nodes went, 0 or 1, which saves a separate lookup.
    if (nodes_.erase(*path) == 0) return posixError(ENOENT);
    return {};
  }

  Time defaultModificationDate() override { return defaultDate(); }

  static Time defaultDate() { return Time(std::chrono::seconds(1'600'000'000)); }

 private:
  // Takes the lock itself, unlike `_check`; calling it with `mu_` held would deadlock.
  void record(const char* op, const OptionalPath& path) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::string(op) + " " + path.value_or("<none>"));
  }

  // Records the call; answers the planted failure, if any. Caller holds mu_.
  std::optional<Error> _check(const char* op, const OptionalPath& path) {
    calls_.push_back(std::string(op) + " " + path.value_or("<none>"));
    // Logged above first, so a call without a path still shows up. Ending here is what lets
    // callers dereference `path` once `_check` returns nothing.
    if (!path) return posixError(ENOENT);
    auto it = failures_.find({op, *path});
    if (it == failures_.end()) return std::nullopt;
    return it->second;
  }

  // Names of the direct children in sorted order; the caller holds `mu_`. A folder that does not
  // exist gives an empty list too, so callers test for it first.
  std::vector<std::string> _children(const std::string& folder) const {
    // The root already ends in a slash; a second one would give "//" and match none of its
    // children.
    std::string prefix = folder == "/" ? "/" : folder + "/";
    std::vector<std::string> names;
    for (const auto& [p, n] : nodes_) {
      // The length test drops the root itself when "/" is listed. For "/a" the prefix is "/a/":
      // "/a/b" gives "b", while "/a/b/c" has a further slash and is left out.
      if (p.size() > prefix.size() && p.rfind(prefix, 0) == 0 &&
          p.find('/', prefix.size()) == std::string::npos) {
        names.push_back(p.substr(prefix.size()));
      }
    }
    return names;
  }

  // The caller holds `mu_`. The parent is tested before the path itself, so ENOENT and ENOTDIR
  // come ahead of EEXIST.
  Status _add(const std::string& path, Node node) {
    auto slash = path.find_last_of('/');
    // "/a/b" has its last slash at 2, giving "/a". "/x" has it at 0, where substr would give an
    // empty string, so the root is named outright.
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    auto it = nodes_.find(parent);
    if (it == nodes_.end()) return posixError(ENOENT);
    if (it->second.type != FileType::directory) return posixError(ENOTDIR);
    if (nodes_.count(path)) return posixError(EEXIST);
    nodes_[path] = std::move(node);
    return {};
  }

  // Mutable so that const readers such as `node` can lock it.
  mutable std::mutex mu_;
  // protects the following
  std::map<std::string, Node> nodes_;
  std::map<std::pair<std::string, std::string>, Error> failures_;
  std::function<void(const std::string&)> attributesHook_;
  std::vector<std::string> calls_;
  std::vector<int> openFlags_;
};

// A regular file holding `data`.
inline MemoryVolume::Node fileNode(std::string data) {
  // Mode and date stay unset; a test that needs them fills them in before `put`.
  return MemoryVolume::Node{FileType::regular, std::move(data), std::nullopt, std::nullopt};
}

}  // namespace korimo::test

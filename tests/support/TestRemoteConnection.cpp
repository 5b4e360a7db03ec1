/*
 * Plays a remote storage service for the engine, with its objects either in a map or, when the
 * options name a local folder, as real files in it. A primitive first passes through begin(),
 * which logs the call, waits out the set latency and answers a planned failure, and then checks
 * and changes the store under mu_. The functions with a leading underscore hide which store is in
 * use and expect mu_ to be held. Test helpers change the same store directly, without a log entry,
 * so a test can compare what the engine did with what the store holds.
 */
#include "support/FileContents.h"
#include "support/TestRemoteConnection.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <tuple>
#include <utility>

#include "engine/moves/MoveAttemptResult.h"
#include "foundation/ListingProgress.h"
#include "foundation/PathHelpers.h"

namespace korimo::test {

namespace fs = std::filesystem;

namespace {

// Step between two progress reports: a transfer of 10000 bytes reports 4096, 8192 and 10000.
constexpr std::int64_t transferChunk = 4096;

// The added slash keeps siblings apart: "/a/b" lies below "/a", but "/ab" does not. The root
// already ends in a slash, so it matches every absolute path.
bool isAtOrBelow(const std::string& candidate, const std::string& path) {
  if (candidate == path) return true;
  return candidate.starts_with(path == "/" ? path : path + "/");
}

// The file clock may count from another epoch than the system clock, so times are converted
// between the clocks and not just cast.
Time fromFileTime(fs::file_time_type t) {
  return std::chrono::time_point_cast<Time::duration>(std::chrono::file_clock::to_sys(t));
}

fs::file_time_type toFileTime(Time t) {
  return std::chrono::file_clock::from_sys(t);
}

}  // namespace

const char* remoteCallName(RemoteCall call) {
  switch (call) {
    case RemoteCall::fileSystemAttributes: return "fileSystemAttributes";
    case RemoteCall::contentsOfDirectory: return "contentsOfDirectory";
    case RemoteCall::createDirectory: return "createDirectory";
    case RemoteCall::removeItem: return "removeItem";
    case RemoteCall::removeDirectory: return "removeDirectory";
    case RemoteCall::moveItem: return "moveItem";
    case RemoteCall::upload: return "upload";
    case RemoteCall::download: return "download";
  }
  return "?";
}

// ---- the class object ----------------------------------------------------------

class TestRemoteConnectionClass final : public ConnectionClass {
 public:
  std::string className() const override { return "TestRemoteConnection"; }
  const ConnectionClass* superclass() const override { return &baseConnectionClass(); }
  ConnectionPtr makeConnection(const ConnectionOptions& options) const override {
    // make() and makeInFolder() come through here too, so they get a connection that has passed
    // finishConstruction and not a bare object.
    return finishConstruction(ConnectionPtr(new TestRemoteConnection(options)));
  }
  // Equal means that both sides hold a remotePath string and the strings match. Two option sets
  // without one are not equal, and localFolder plays no part.
  bool optionsEqual(const ConnectionOptions& a, const ConnectionOptions& b) const override {
    auto remotePath = [](const ConnectionOptions& o) -> std::optional<std::string> {
      if (!o.is_object()) return std::nullopt;
      auto it = o.find("remotePath");
      if (it == o.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto pa = remotePath(a);
    auto pb = remotePath(b);
    return pa && pb && *pa == *pb;
  }
};

const ConnectionClass& testRemoteConnectionClass() {
  // Initialising a local static happens once even when threads race, so the class is registered a
  // single time. The object is never deleted, which keeps the reference valid for as long as the
  // process runs.
  static const auto* cls = [] {
    auto* made = new TestRemoteConnectionClass;
    registerConnectionClass(*made);
    return made;
  }();
  return *cls;
}

// ---- construction ---------------------------------------------------------------

namespace {

std::string remotePathOption(const ConnectionOptions& options) {
  if (options.is_object() && options.contains("remotePath") && options["remotePath"].is_string()) {
    return options["remotePath"].get<std::string>();
  }
  return "/";
}

// No value selects the store in memory; a value makes every store function work on the disk below
// that folder.
std::optional<fs::path> folderOption(const ConnectionOptions& options) {
  if (options.is_object() && options.contains("localFolder") && options["localFolder"].is_string()) {
    return fs::path(options["localFolder"].get<std::string>());
  }
  return std::nullopt;
}

}  // namespace

TestRemoteConnection::TestRemoteConnection(const ConnectionOptions& options)
    : baseConnection(options), remotePath_(remotePathOption(options)), folder_(folderOption(options)) {
  const Time now = Clock::shared().now();
  // The root must be there from the start, because creating, moving and uploading look up the
  // parent first: without this entry, creating "/a" would answer ENOENT.
  objects_["/"] = Object{true, {}, now, now};
}

std::shared_ptr<TestRemoteConnection> TestRemoteConnection::make(const std::string& remotePath) {
  return std::dynamic_pointer_cast<TestRemoteConnection>(
      testRemoteConnectionClass().makeConnection({{"remotePath", remotePath}}));
}

std::shared_ptr<TestRemoteConnection> TestRemoteConnection::makeInFolder(const fs::path& folder,
                                                                         const std::string& remotePath) {
  return std::dynamic_pointer_cast<TestRemoteConnection>(testRemoteConnectionClass().makeConnection(
      {{"remotePath", remotePath}, {"localFolder", folder.string()}}));
}

const ConnectionClass& TestRemoteConnection::connectionClass() const { return testRemoteConnectionClass(); }

ConnectionOptions TestRemoteConnection::options() const { return {{"remotePath", remotePath_}}; }

// "/bucket/photos" gives "photos"; a connection to the root has no last component to use and gets
// the fixed name.
std::string TestRemoteConnection::volumeName() const {
  std::string name = lastPathComponent(remotePath_);
  return name.empty() || name == "/" ? std::string("TestRemote") : name;
}

// ---- store access (mu_ held) --------------------------------------------------

fs::path TestRemoteConnection::_diskPath(const std::string& path) const {
  // The leading slash has to go: joining a filesystem path with an absolute one drops the left
  // side, so "/a/b" would leave the folder and name a place on the real disk.
  return path == "/" ? *folder_ : *folder_ / path.substr(1);
}

// Answers a copy, so changing it does not change the store. With a folder on disk each lookup of a
// file reads its whole contents, the creation time is given as the modification time, and a path
// whose status cannot be read counts as absent.
std::optional<TestRemoteConnection::Object> TestRemoteConnection::_lookup(const std::string& path) const {
  if (!folder_) {
    auto it = objects_.find(path);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  std::error_code ec;
  fs::path disk = _diskPath(path);
  auto status = fs::status(disk, ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  Object object;
  object.folder = fs::is_directory(status);
  object.modified = fromFileTime(fs::last_write_time(disk, ec));
  object.created = object.modified;
  if (!object.folder) object.bytes = test::readWholeFile(disk).value_or("");
  return object;
}

std::vector<std::pair<std::string, TestRemoteConnection::Object>> TestRemoteConnection::_children(
    const std::string& folder) const {
  std::vector<std::pair<std::string, Object>> children;
  if (!folder_) {
    for (const auto& [path, object] : objects_) {
      // Direct children only: for "/a", the entry "/a/b" is taken and "/a/b/c" is not. The root is
      // skipped so that it cannot appear in its own listing.
      if (path != "/" && deletingLastPathComponent(path) == folder) {
        children.emplace_back(lastPathComponent(path), object);
      }
    }
    return children;
  }
  std::error_code ec;
  // With an error code the iterator does not throw on a folder it cannot open; it equals the end,
  // and the listing comes out empty.
  for (const auto& item : fs::directory_iterator(_diskPath(folder), ec)) {
    const std::string name = item.path().filename().string();
    if (auto object = _lookup(appendingPathComponent(folder, name))) children.emplace_back(name, *object);
  }
  return children;
}

// Makes one level and does not check the parent, so callers make sure that it exists. On disk a
// missing parent would make create_directory fail, and the error is dropped.
void TestRemoteConnection::_makeFolder(const std::string& path, Time modified) {
  if (!folder_) {
    objects_[path] = Object{true, {}, modified, modified};
    return;
  }
  std::error_code ec;
  fs::create_directory(_diskPath(path), ec);
  fs::last_write_time(_diskPath(path), toFileTime(modified), ec);
}

void TestRemoteConnection::_writeFile(const std::string& path, const std::string& bytes, Time modified) {
  if (!folder_) {
    auto found = objects_.find(path);
    // Overwriting a file keeps its creation time; only a new path gets the modification time for
    // both.
    Time created = found != objects_.end() ? found->second.created : modified;
    objects_[path] = Object{false, bytes, modified, created};
    return;
  }
  {
    // The stream closes at the end of this block, before the time is set below. A flush after that
    // would put the current time back on the file.
    std::ofstream out(_diskPath(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::error_code ec;
  fs::last_write_time(_diskPath(path), toFileTime(modified), ec);
}

// Removes the path with everything below it, and does nothing for a path that is not there. The
// root entry stays, since later parent lookups depend on it.
void TestRemoteConnection::_remove(const std::string& path) {
  if (!folder_) {
    for (auto it = objects_.begin(); it != objects_.end();) {
      if (it->first != "/" && isAtOrBelow(it->first, path)) {
        it = objects_.erase(it);
      } else {
        ++it;
      }
    }
    return;
  }
  if (path == "/") return;
  std::error_code ec;
  fs::remove_all(_diskPath(path), ec);
}

void TestRemoteConnection::_move(const std::string& source, const std::string& destination) {
  if (!folder_) {
    // Moved entries wait in a map of their own, so the loop neither meets them again nor inserts
    // into the map it walks. For a move of "/a" to "/c", "/a/x" loses the first two characters and
    // becomes "/c/x", while "/a" itself leaves an empty rest and becomes "/c".
    std::map<std::string, Object> moved;
    for (auto it = objects_.begin(); it != objects_.end();) {
      if (isAtOrBelow(it->first, source)) {
        moved[destination + it->first.substr(source.size())] = it->second;
        it = objects_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [path, object] : moved) objects_[path] = object;
    return;
  }
  std::error_code ec;
  fs::rename(_diskPath(source), _diskPath(destination), ec);
}

std::shared_ptr<fileAttributes> TestRemoteConnection::attributesOf(const Object& object) {
  FileAttributeDict d;
  d.type = object.folder ? FileType::directory : FileType::regular;
  if (!object.folder) d.size = object.bytes.size();
  d.modificationDate = object.modified;
  d.creationDate = object.created;
  return std::make_shared<fileAttributes>(d);
}

// ---- helpers behind the engine's back --------------------------------------------

void TestRemoteConnection::addFolder(const std::string& path, std::optional<Time> modified) {
  std::lock_guard<std::mutex> g(mu_);
  const Time when = modified.value_or(Clock::shared().now());
  std::vector<std::string> chain;
  // Collects the path and its ancestors with the topmost first: "/a/b/c" gives "/a", "/a/b",
  // "/a/b/c". The loop below relies on this order, as a folder on disk can be made only inside an
  // existing one.
  for (std::string p = path; p != "/" && !p.empty(); p = deletingLastPathComponent(p)) chain.insert(chain.begin(), p);
  for (const std::string& p : chain) {
    auto existing = _lookup(p);
    if (!existing || !existing->folder) _makeFolder(p, when);
  }
  if (auto existing = _lookup(path); existing && modified && !folder_) objects_[path].modified = *modified;
}

void TestRemoteConnection::addFile(const std::string& path, const std::string& bytes,
                                   std::optional<Time> modified) {
  const std::string parent = deletingLastPathComponent(path);
  // addFolder locks mu_ itself, and a std::mutex cannot be locked twice by one thread, so the
  // parents are made before the lock is taken here.
  if (parent != "/") addFolder(parent);
  std::lock_guard<std::mutex> g(mu_);
  _writeFile(path, bytes, modified.value_or(Clock::shared().now()));
}

void TestRemoteConnection::removeObject(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  _remove(path);
}

bool TestRemoteConnection::exists(const std::string& path) const {
  std::lock_guard<std::mutex> g(mu_);
  return _lookup(path).has_value();
}

bool TestRemoteConnection::isFolder(const std::string& path) const {
  std::lock_guard<std::mutex> g(mu_);
  auto object = _lookup(path);
  return object && object->folder;
}

std::optional<std::string> TestRemoteConnection::fileContents(const std::string& path) const {
  std::lock_guard<std::mutex> g(mu_);
  auto object = _lookup(path);
  if (!object || object->folder) return std::nullopt;
  return object->bytes;
}

void TestRemoteConnection::addRawListingEntry(const std::string& folder, const std::string& name,
                                              const FileAttributeDict& attributes) {
  std::lock_guard<std::mutex> g(mu_);
  // Raw entries show up only in listings of this folder. Lookups do not see them, so exists()
  // stays false for such a name unless the store holds it as well.
  rawEntries_[folder].emplace_back(name, attributes);
}

// ---- faults and log ------------------------------------------------------------

void TestRemoteConnection::setLatency(RemoteCall call, double seconds, int pages) {
  std::lock_guard<std::mutex> g(mu_);
  // At least one page, because begin() divides the seconds by this number.
  latency_[call] = {seconds, std::max(pages, 1)};
}

void TestRemoteConnection::setFailure(RemoteCall call, const Error& error, int times) {
  std::lock_guard<std::mutex> g(mu_);
  // A positive count is used up one failure at a time, zero means no failure, and a negative count
  // never runs out.
  failures_[call] = Failure{error, times};
}

void TestRemoteConnection::clearFailures() {
  std::lock_guard<std::mutex> g(mu_);
  failures_.clear();
}

void TestRemoteConnection::setAnswersAttributes(bool answers) {
  std::lock_guard<std::mutex> g(mu_);
  answersAttributes_ = answers;
}

void TestRemoteConnection::setVolumeSizes(std::uint64_t total, std::uint64_t free) {
  std::lock_guard<std::mutex> g(mu_);
  totalSize_ = total;
  freeSize_ = free;
}

std::vector<RemoteCallRecord> TestRemoteConnection::callLog() const {
  std::lock_guard<std::mutex> g(mu_);
  return log_;
}

std::size_t TestRemoteConnection::callCount(RemoteCall call) const {
  std::lock_guard<std::mutex> g(mu_);
  std::size_t n = 0;
  for (const auto& record : log_) n += record.call == call ? 1 : 0;
  return n;
}

std::size_t TestRemoteConnection::callCount(RemoteCall call, const std::string& path) const {
  std::lock_guard<std::mutex> g(mu_);
  std::size_t n = 0;
  for (const auto& record : log_) n += (record.call == call && record.path == path) ? 1 : 0;
  return n;
}

void TestRemoteConnection::clearCallLog() {
  std::lock_guard<std::mutex> g(mu_);
  log_.clear();
}

// The common entry of the primitives; call it without mu_ held. The call is logged before the
// wait, so a test can see one that is still under way, and failures are looked up after it, so one
// that is set or cleared during the wait still counts.
std::optional<Error> TestRemoteConnection::begin(RemoteCall call, const std::string& path,
                                                 const std::string& other) {
  double wait = 0;
  int pages = 1;
  {
    std::lock_guard<std::mutex> g(mu_);
    log_.push_back({call, path, other});
    auto it = latency_.find(call);
    if (it != latency_.end()) std::tie(wait, pages) = it->second;
  }
  for (int page = 0; wait > 0 && page < pages; ++page) {
    // The wait is split evenly and runs without the lock, so other calls go on. Three seconds in 3
    // pages sleep one second three times and note a page after each; a single page notes none.
    Clock::shared().sleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(wait / pages)));
    if (pages > 1) ListingProgress::notePage();
  }
  std::lock_guard<std::mutex> g(mu_);
  auto it = failures_.find(call);
  if (it == failures_.end() || it->second.times == 0) return std::nullopt;
  Error error = it->second.error;
  if (it->second.times > 0) --it->second.times;
  return error;
}

// ---- polling --------------------------------------------------------------------

void TestRemoteConnection::queueChanges(PathSet changes) {
  std::lock_guard<std::mutex> g(mu_);
  queuedChanges_ = std::move(changes);
}

PathSet TestRemoteConnection::newPathSet() {
  std::lock_guard<std::mutex> g(mu_);
  PathSet changes;
  // Swapping with an empty set hands each queued set out once; the next poll finds nothing until a
  // test queues more.
  changes.swap(queuedChanges_);
  return changes;
}

std::vector<std::vector<std::string>> TestRemoteConnection::notifiedChanges() const {
  std::lock_guard<std::mutex> g(mu_);
  return notified_;
}

void TestRemoteConnection::notifyFinderOfChanges(const std::vector<std::string>& paths) {
  {
    std::lock_guard<std::mutex> g(mu_);
    notified_.push_back(paths);
  }
  // Called after mu_ is released, so the base class may call back into this object without a
  // deadlock.
  baseConnection::notifyFinderOfChanges(paths);
}

// ---- primitives -----------------------------------------------------------------

Result<std::shared_ptr<fileSystemAttributes>> TestRemoteConnection::remoteFileSystemAttributes(
    const std::string& path) {
  if (auto failure = begin(RemoteCall::fileSystemAttributes, path)) return *failure;
  std::lock_guard<std::mutex> g(mu_);
  FileSystemAttributeDict d;
  d.size = totalSize_;
  d.freeSize = freeSize_;
  return std::make_shared<fileSystemAttributes>(d);
}

Result<std::shared_ptr<folderContent>> TestRemoteConnection::remoteContentsOfDirectory(const std::string& path) {
  if (auto failure = begin(RemoteCall::contentsOfDirectory, path)) return *failure;
  FolderEntries entries;
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto folder = _lookup(path);
    if (!folder) return posixError(ENOENT);
    if (!folder->folder) return posixError(ENOTDIR);
    for (const auto& [name, object] : _children(path)) entries.emplace_back(name, attributesOf(object));
    if (auto raw = rawEntries_.find(path); raw != rawEntries_.end()) {
      for (const auto& [name, attributes] : raw->second) {
        entries.emplace_back(name, std::make_shared<fileAttributes>(attributes));
      }
    }
    // Taking the hook out while locked makes it run for one listing only, even when several are
    // read at once.
    hook = std::exchange(afterListingRead_, nullptr);
  }
  // The entries are already gathered and the lock is free, so the hook can change the store
  // through the helpers, and the caller then gets a listing that is out of date. This lets a test
  // place a change exactly between reading and answering.
  if (hook) hook(path);
  return std::make_shared<folderContent>(std::move(entries));
}

void TestRemoteConnection::afterNextListingRead(std::function<void(const std::string& path)> hook) {
  std::lock_guard<std::mutex> g(mu_);
  afterListingRead_ = std::move(hook);
}

Result<std::shared_ptr<fileAttributes>> TestRemoteConnection::remoteCreateDirectory(
    const std::string& path, const std::optional<FileAttributeDict>& /*attributes*/) {
  if (auto failure = begin(RemoteCall::createDirectory, path)) return *failure;
  std::lock_guard<std::mutex> g(mu_);
  auto parent = _lookup(deletingLastPathComponent(path));
  if (!parent) return posixError(ENOENT);
  if (!parent->folder) return posixError(ENOTDIR);
  if (_lookup(path)) return posixError(EEXIST);
  _makeFolder(path, Clock::shared().now());
  // A success with a null pointer stands for a service that confirms the change but sends no
  // attributes. Callers have to tell it apart from an error.
  if (!answersAttributes_) return std::shared_ptr<fileAttributes>();
  return attributesOf(*_lookup(path));
}

Status TestRemoteConnection::remoteRemoveItem(const std::string& path) {
  if (auto failure = begin(RemoteCall::removeItem, path)) return *failure;
  std::lock_guard<std::mutex> g(mu_);
  auto object = _lookup(path);
  if (!object || path == "/") return posixError(ENOENT);
  // Unlike the helper removeObject(), which takes a whole tree, this refuses a folder that still
  // has children.
  if (object->folder && !_children(path).empty()) return posixError(ENOTEMPTY);
  _remove(path);
  return {};
}

Status TestRemoteConnection::remoteRemoveDirectory(const std::string& path) {
  if (auto failure = begin(RemoteCall::removeDirectory, path)) return *failure;
  std::lock_guard<std::mutex> g(mu_);
  auto object = _lookup(path);
  if (!object || path == "/") return posixError(ENOENT);
  // The difference from remoteRemoveItem: a plain file is refused here, while that one removes
  // files and empty folders alike.
  if (!object->folder) return posixError(ENOTDIR);
  if (!_children(path).empty()) return posixError(ENOTEMPTY);
  _remove(path);
  return {};
}

Result<std::shared_ptr<fileAttributes>> TestRemoteConnection::remoteMoveItem(const std::string& source,
                                                                             const std::string& destination) {
  if (auto failure = begin(RemoteCall::moveItem, source, destination)) return *failure;
  std::lock_guard<std::mutex> g(mu_);
  if (source == "/" || !_lookup(source)) return posixError(ENOENT);
  auto parent = _lookup(deletingLastPathComponent(destination));
  if (!parent || !parent->folder) return posixError(ENOENT);
  // Refuses a move onto itself or into its own tree, such as "/a" to "/a/b". It has to come before
  // the next step, which would delete part of the source.
  if (isAtOrBelow(destination, source)) return posixError(EINVAL);
  // Whatever stood at the destination goes first. Otherwise the old children of a replaced folder
  // would mix with the moved ones in memory, and on disk the rename would fail on a folder that is
  // not empty.
  _remove(destination);
  _move(source, destination);
  if (!answersAttributes_) return std::shared_ptr<fileAttributes>();
  return attributesOf(*_lookup(destination));
}

void TestRemoteConnection::setFailedMovesGoBack(int times) {
  std::lock_guard<std::mutex> g(mu_);
  failedMovesGoBack_ = times;
}

MoveAttemptResult TestRemoteConnection::remoteMoveAsPlanned(RunningMove& move) {
  // Runs before mu_ is taken, because the primitives of this class lock it themselves.
  MoveAttemptResult moved = baseConnection::remoteMoveAsPlanned(move);
  std::lock_guard<std::mutex> g(mu_);
  // Only a move that is not done uses up the count, so successful moves in between do not shift
  // which failures are reported as going back.
  if (!moved.isDone() && failedMovesGoBack_ > 0) {
    --failedMovesGoBack_;
    moved.outcome = MoveAttemptOutcome::goingBack;
  }
  return moved;
}

Result<std::shared_ptr<fileAttributes>> TestRemoteConnection::remoteUpload(const std::string& localFile,
                                                                           const std::string& remotePath,
                                                                           TransferProgress progress) {
  if (auto failure = begin(RemoteCall::upload, remotePath, localFile)) return *failure;
  auto bytes = test::readWholeFile(localFile);
  if (!bytes) return posixError(ENOENT);
  const auto total = static_cast<std::int64_t>(bytes->size());
  // Progress is played through before the store is touched, so a canceled upload leaves the old
  // remote file as it was. Without a callback the loop is skipped, and an empty file makes no
  // report.
  for (std::int64_t done = 0; progress && done < total;) {
    done = std::min(total, done + transferChunk);
    if (!progress(done, total)) return canceledByUserError();
  }
  std::lock_guard<std::mutex> g(mu_);
  auto parent = _lookup(deletingLastPathComponent(remotePath));
  if (!parent || !parent->folder) return posixError(ENOENT);
  _writeFile(remotePath, *bytes, Clock::shared().now());
  if (!answersAttributes_) return std::shared_ptr<fileAttributes>();
  return attributesOf(*_lookup(remotePath));
}

Status TestRemoteConnection::remoteDownload(const std::string& remotePath, const std::string& localFile,
                                            TransferProgress progress, VersionPin* /*version*/) {
  if (auto failure = begin(RemoteCall::download, remotePath, localFile)) return *failure;
  std::string bytes;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto object = _lookup(remotePath);
    if (!object) return posixError(ENOENT);
    if (object->folder) return posixError(EISDIR);
    // The copy lets the local writing and the callbacks run without the lock; a remote change made
    // meanwhile does not reach this download.
    bytes = object->bytes;
  }
  // Opened only after the remote checks, so a missing object leaves an existing local file
  // untouched. An empty object still creates or empties the file, as the loop does not run.
  std::ofstream out(localFile, std::ios::binary | std::ios::trunc);
  if (!out) return posixError(EIO);
  const auto total = static_cast<std::int64_t>(bytes.size());
  for (std::int64_t done = 0; done < total;) {
    const std::int64_t next = std::min(total, done + transferChunk);
    out.write(bytes.data() + done, static_cast<std::streamsize>(next - done));
    // Flushing hands the chunk to the system before progress is reported, so a callback can find
    // those bytes in the file, and a full disk shows up at this chunk.
    out.flush();
    done = next;
    if (!out) return posixError(EIO);
    // Canceling leaves the chunks written so far in the local file; nothing here removes them.
    if (progress && !progress(done, total)) return canceledByUserError();
  }
  return {};
}

}  // namespace korimo::test

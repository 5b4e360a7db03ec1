#define FUSE_USE_VERSION 314
#include "kernel/fuse/FuseFileSystem.h"

#include "foundation/RankedMutex.h"
#include "kernel/fuse/FuseAvailability.h"
#include "kernel/fuse/ItemNumbers.h"
#include "kernel/fuse/DeviceHooks.h"
#include "kernel/fuse/EntryGenerations.h"

#include <fcntl.h>
#include <fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/CallDeadline.h"
#include "foundation/Clock.h"
#include "foundation/DispatchQueue.h"
#include "foundation/Log.h"
#include "foundation/NotificationCenter.h"
#include "foundation/PooledQueue.h"
#include "kernel/fuse/RemovedOpenFileNames.h"
#include "platform/mounts/ItemModes.h"
#include "platform/mounts/ShownStat.h"
#include "platform/mounts/MountTable.h"
#include "platform/mounts/NameLength.h"

namespace korimo::platform {

namespace {

// How long unmount() waits for the loop to end (process clock).
constexpr auto unmountDeadline = std::chrono::seconds(10);
// Request threads of one volume: requests wait on the network for seconds,
// so the library's default of 10 would stall a busy volume.
constexpr unsigned maxRequestThreads = 64;
// Request threads kept waiting once a burst of requests is over. Each holds
// a receive buffer of up to 1 MiB (the largest write request), and the
// library keeps every thread it ever started unless told otherwise: after a
// large write and many small files these idle buffers held several MiB. Too
// few, and a program that makes many small files (a copy, a checkout) has a
// thread started and ended for nearly every request, which a busy machine
// makes slow: eight, as on the other route.
constexpr unsigned maxIdleRequestThreads = 8;
constexpr const char* fsSubtype = "korimo";

// The volume a request thread is serving right now (also set on the loop
// thread itself), to tell when unmount() is called from inside the loop.
thread_local const void* servingVolume = nullptr;

// Notifications leave from one serial queue, so that an observer that runs
// on the posting thread never runs inside a request (where touching the
// volume would wait on itself), and mounted always comes before unmounted.
std::shared_ptr<DispatchQueue> notificationQueue() {
  static auto* queue = new std::shared_ptr<DispatchQueue>(SerialQueue::make("FUSE notifications"));
  return *queue;
}

void postNotification(const char* name, const std::string& path, const std::string& error = {}) {
  nlohmann::json info = {{fuseMountPathKey, path}};
  if (!error.empty()) info[fuseErrorKey] = error;
  notificationQueue()->async([name = std::string(name), info = std::move(info)] {
    NotificationCenter::defaultCenter().post(Notification{name, nullptr, info});
  });
}

// What the engine's option strings ask for, in libfuse's terms.
//
//   "volname=NAME"     -> fsname=korimo:NAME and subtype=korimo (what df and
//                         /proc/self/mountinfo show).
//   "allow_other"      -> allow_other plus default_permissions: other users
//                         may enter, and the kernel then checks every access
//                         against the modes the volume shows (which belong
//                         to this process's user). Without it only this
//                         user gets in, the FUSE default.
//   "auto_cache"       -> the library's auto_cache: cached file data is
//                         dropped when size or modification date change.
//   "noreadahead"      -> a readahead window of kReadaheadWindow instead of
//                         the kernel's default: with none at all the
//                         kernel splits every read into 4 KiB requests
//                         (a sequential read ran 13 times slower), and the
//                         whole object is fetched into the download cache
//                         whatever is read, so a window costs no extra
//                         transfer.
//   "daemon_timeout=", "volicon=", "local", "defer_permissions" and anything
//   else: no meaning on Linux, ignored. "defer_permissions" in particular
//   would switch permission checks off; default_permissions is kept.
constexpr unsigned kReadaheadWindow = 1u << 20;

struct MountSettings {
  std::string volumeName;
  bool allowOther = false;
  bool autoCache = false;
  bool noReadahead = false;
};

MountSettings settingsFromOptions(const std::vector<std::string>& options,
                                  const std::string& path) {
  MountSettings settings;
  for (const auto& option : options) {
    if (option.rfind("volname=", 0) == 0) {
      settings.volumeName = option.substr(8);
    } else if (option == "allow_other") {
      settings.allowOther = true;
    } else if (option == "auto_cache") {
      settings.autoCache = true;
    } else if (option == "noreadahead") {
      settings.noReadahead = true;
    }
  }
  if (settings.volumeName.empty()) {
    auto slash = path.find_last_of('/');
    settings.volumeName = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  return settings;
}

// One option value for libfuse's "-o" parser, which splits at commas and
// takes a backslash as escape.
std::string escapedOptionValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == ',' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Whether fusermount3 is on PATH.
bool fusermountInstalled() {
  const char* path = std::getenv("PATH");
  return programOnPath("fusermount3", path ? std::optional<std::string>(path) : std::nullopt);
}

// Whether /etc/fuse.conf lets users other than root mount with
// allow_other (fusermount3 refuses it otherwise).
bool usersMayAllowOthers() {
  std::ifstream conf("/etc/fuse.conf");
  std::string line;
  while (std::getline(conf, line)) {
    auto first = line.find_first_not_of(" \t");
    auto last = line.find_last_not_of(" \t\r");
    if (first != std::string::npos && line.compare(first, last - first + 1, "user_allow_other") == 0) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> fuseArguments(const MountSettings& settings) {
  std::vector<std::string> args = {"korimo"};
  auto add = [&](const std::string& option) {
    args.push_back("-o");
    args.push_back(option);
  };
  add("fsname=" + escapedOptionValue(std::string(fsSubtype) + ":" + settings.volumeName));
  add(std::string("subtype=") + fsSubtype);
  if (settings.allowOther) {
    add("allow_other");
    add("default_permissions");
  }
  // A crashed process leaves no dead mount behind (one that answers
  // ENOTCONN and blocks the next mount at the same folder): fusermount3,
  // which mounts for a user anyway, stays as a small helper that unmounts
  // the volume when this process is gone (one sleeping helper per mount
  // made during the life of the process). Root mounts directly with
  // mount(2) and goes without: asking for the helper would make the
  // library fork this multithreaded process just to start it, and a fork
  // child that needs a lock another thread held (allocator, environment)
  // never reaches exec, which leaves the mount hanging.
  if (::geteuid() != 0 && fusermountInstalled()) add("auto_unmount");
  return args;
}

OptionalPath pathArgument(const char* path) {
  if (path == nullptr) return std::nullopt;
  return std::string(path);
}

timespec timespecOf(Time time) {
  auto since = time.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds.count());
  ts.tv_nsec = static_cast<long>(nanos.count());
  return ts;
}

Time timeOf(const timespec& ts) {
  auto since = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return Time(std::chrono::duration_cast<Time::duration>(since));
}

void fillStat(const FileAttributeDict& attributes, Time fallbackDate, struct stat* st) {
  platform::ShownItem item;
  FileType type = attributes.type.value_or(FileType::regular);
  if (type == FileType::directory) {
    item.kind = platform::ShownItemKind::folder;
  } else if (type == FileType::symbolicLink) {
    item.kind = platform::ShownItemKind::symbolicLink;
  }
  item.permissions = platform::shownPermissions(item.kind, attributes.posixPermissions);
  item.size = attributes.size.value_or(0);
  item.modified = timespecOf(attributes.modificationDate.value_or(fallbackDate));
  platform::fillShownStat(item, platform::volumeOwner(), st);
}

// The file-type bits of a directory entry of `type`.
mode_t typeBits(FileType type) {
  switch (type) {
    case FileType::directory:
      return S_IFDIR;
    case FileType::symbolicLink:
      return S_IFLNK;
    case FileType::regular:
      break;
  }
  return S_IFREG;
}

// A name the kernel can take as a directory entry.
bool isListableName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

// The state of one mounted volume, shared by the FuseFileSystem object, its
// loop thread and helpers, so that none of them outlives what it uses.
//
// Locks, never two at once and never across a delegate call or an unmount:
//   `mu` guards the fields below it up to `ownDevice`;
//   `fuseMu` guards `fuse`: held shared while an invalidation notice is
//   written to the kernel (a short write, never a wait on a request), and
//   exclusive by the loop thread alone to clear it before the session is
//   freed;
//   `handlesMu` guards `openHandles`.
struct FuseVolume {
  enum class Phase { idle, starting, mounted, finished };

  mutable RankedMutex mu{lockRank::kernelAdapter, "FuseVolume::mu"};
  std::condition_variable_any finishedCv;
  // protects the following (the first three are written once, by
  // mountAtPath before the loop thread starts, and read freely after)
  std::string path;        // as the engine gave it (notifications)
  std::string kernelPath;  // the same, resolved, as the mount table shows it
  MountSettings settings;
  std::weak_ptr<FileSystemDelegate> delegate;
  Phase phase = Phase::idle;
  bool initDone = false;
  bool unmountRequested = false;
  std::optional<std::pair<unsigned, unsigned>> ownDevice;  // major:minor once mounted

  RankedSharedMutex fuseMu{lockRank::kernelAdapter, "fuseMu"};
  // protected by fuseMu
  struct fuse* fuse = nullptr;

  // The inode numbers the volume answers (its own lock).
  ItemNumbers numbers;

  RankedMutex handlesMu{lockRank::kernelAdapter, "FuseVolume handlesMu"};
  // protected by handlesMu: the open handles, each with the path it is
  // open at now (followed through renames)
  std::map<UserData*, OptionalPath> openHandles;

  void handleOpened(std::unique_ptr<UserData> userData, const char* path, fuse_file_info* fi);
  std::unique_ptr<UserData> handleReleased(fuse_file_info* fi);
  void handleMoved(const std::string& from, const std::string& to);
  bool isOpenAt(const std::string& path);
  void releaseLeftoverHandles();

  std::shared_ptr<FileSystemDelegate> currentDelegate() const {
    std::lock_guard lock(mu);
    return delegate.lock();
  }

  void run();
  void didInit();
  void finish(const char* notification, const std::string& error);
  void stop();
  bool waitFinished(std::chrono::nanoseconds span);
  void invalidate(const std::string& volumePath);
};

namespace {

// A request in progress: its call and paths, the volume and delegate it is
// for, the mark that this thread serves that volume until the request
// ends, and the request's deadline (CallDeadline.h). Every answer of EIO
// writes one log line naming the call, the paths and why.
class Request {
 public:
  Request(const char* call, const char* path, const char* path2 = nullptr)
      : call_(call), path_(path), path2_(path2),
        volume_(static_cast<FuseVolume*>(fuse_get_context()->private_data)),
        previous_(servingVolume) {
    servingVolume = volume_;
    delegate_ = volume_->currentDelegate();
  }
  ~Request() { servingVolume = previous_; }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  FileSystemDelegate* delegate() const { return delegate_.get(); }
  FuseVolume& volume() const { return *volume_; }

  // 0 when the request may go to the delegate; otherwise the answer: a
  // name longer than the volume takes, or a volume whose owner is gone.
  int refusal() const {
    if (hasOverlongName(path_) || hasOverlongName(path2_)) return -ENAMETOOLONG;
    if (delegate_ == nullptr) return inputOutputError("the volume has no owner any more");
    // The inode of a file another client replaced since: the new version's
    // size and bytes are not its own, and a change would go to the new one.
    // An open is sent on to the new inode (fuseOpen).
    if (std::strcmp(call_, "open") != 0 && servingAnEarlierInode(volume_->numbers, path_)) {
      return inputOutputError("another client replaced the file since this inode was looked up");
    }
    return 0;
  }
  int answer(const Error& error) const { return -errnoForRequest(call_, paths(), error); }
  int answer(const Status& status) const { return status.ok() ? 0 : answer(status.error()); }
  int inputOutputError(const std::string& why) const {
    logInputOutputError(call_, paths(), why);
    return -EIO;
  }

 private:
  std::string paths() const {
    std::string text = path_ != nullptr ? path_ : "(no path)";
    if (path2_ != nullptr) text += std::string(" -> ") + path2_;
    return text;
  }

  const char* call_;
  const char* path_;
  const char* path2_;
  FuseVolume* volume_;
  const void* previous_;
  std::shared_ptr<FileSystemDelegate> delegate_;
  CallDeadlineScope bound_;
};

UserData* userDataOf(const fuse_file_info* fi) {
  return fi == nullptr ? nullptr : reinterpret_cast<UserData*>(static_cast<std::uintptr_t>(fi->fh));
}

void* fuseInit(fuse_conn_info* conn, fuse_config* cfg) {
  auto* volume = static_cast<FuseVolume*>(fuse_get_context()->private_data);
  // Unlinking an open file renames it to a hidden ".fuse_hidden..." name
  // that the library keeps for the open handles (with hard_remove the file
  // would lose its path, and every later request of its handles would fail
  // before reaching this layer). The rename never reaches the remote store
  // as a move: fuseRename hands it to the delegate as a removal that keeps
  // the content for the handles (removeOpenItem).
  cfg->hard_remove = 0;
  // Inode numbers are the volume's own (ItemNumbers), not
  // the library's node numbers, which change when the kernel forgets a path.
  cfg->use_ino = 1;
  cfg->nullpath_ok = 0;
  cfg->auto_cache = volume->settings.autoCache ? 1 : 0;
  if (volume->settings.noReadahead) conn->max_readahead = std::min<unsigned>(conn->max_readahead, kReadaheadWindow);
  // Reads through the kernel's cache (read-ahead) are "background"
  // requests, of which the kernel passes only max_background (12 by
  // default) at a time and queues the rest in order. With many files read
  // at once, the next read of a file whose bytes have arrived would wait
  // behind the reads of files still waiting for their download: let as many
  // through as there are request threads to take them.
  conn->max_background = maxRequestThreads;
  conn->congestion_threshold = maxRequestThreads * 3 / 4;
  // Truncation on open arrives as a separate size change (setAttributes),
  // never as an O_TRUNC flag the open handler would have to honour.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_ATOMIC_O_TRUNC);
  volume->didInit();
  return volume;
}

int fuseGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  Request request("getattr", path);
  if (int refused = request.refusal()) return refused;
  // The library looks for a free hidden name before it renames a removed
  // open file: such a name is there only while a file is open under it.
  if (path != nullptr && isRemovedOpenFilePath(path) && !request.volume().isOpenAt(path)) return -ENOENT;
  // The number is taken before the item is looked up, so that an item
  // renamed meanwhile answers its own number, not that of its old name.
  const std::uint64_t number = path != nullptr ? request.volume().numbers.numberOf(path) : 0;
  auto attributes = request.delegate()->attributesOfItem(pathArgument(path), userDataOf(fi));
  if (!attributes) return request.answer(attributes.error());
  // Taken after the item was looked up, which may have found it replaced:
  // then the new version's attributes are not the old inode's.
  if (servingAnEarlierInode(request.volume().numbers, path)) {
    return request.inputOutputError("another client replaced the file while it was looked at");
  }
  if (path != nullptr) answerItemGeneration(request.volume().numbers, path);
  Time fallback =
      attributes->modificationDate ? Time{} : request.delegate()->defaultModificationDate();
  fillStat(*attributes, fallback, st);
  if (path != nullptr) st->st_ino = static_cast<ino_t>(number);
  return 0;
}

int fuseReaddir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t /*offset*/,
                fuse_file_info* /*fi*/, fuse_readdir_flags /*flags*/) {
  Request request("readdir", path);
  if (int refused = request.refusal()) return refused;
  ItemNumbers& numbers = request.volume().numbers;
  const std::uint64_t mark = numbers.begin();
  bool complete = true;
  auto names = request.delegate()->folderContents(pathArgument(path), complete);
  if (!names) return request.answer(names.error());
  std::vector<std::string> shown;
  shown.reserve(names->size());
  for (const auto& name : *names) {
    if (isListableName(name)) shown.push_back(name);
  }
  // Each entry carries the number a lookup of it answers.
  std::vector<std::uint64_t> inodes;
  if (path != nullptr) inodes = numbers.listed(
      path, shown, mark, [](const std::string& name) { return isRemovedOpenFileName(name); }, complete);
  // ... and the type known here, so that a walk need not look each name up
  // to learn it.
  const std::vector<std::optional<FileType>> types = request.delegate()->knownTypesIn(pathArgument(path), shown);
  struct stat entry {};
  filler(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  filler(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (std::size_t i = 0; i < shown.size(); ++i) {
    std::memset(&entry, 0, sizeof entry);
    if (i < inodes.size()) entry.st_ino = static_cast<ino_t>(inodes[i]);
    if (i < types.size() && types[i]) entry.st_mode = typeBits(*types[i]);
    // An entry without its number goes without a type too: a zero number
    // would hide it from readdir(3).
    if (filler(buffer, shown[i].c_str(), i < inodes.size() ? &entry : nullptr, 0,
               static_cast<fuse_fill_dir_flags>(0)) != 0) {
      break;
    }
  }
  return 0;
}

int fuseOpen(const char* path, fuse_file_info* fi) {
  Request request("open", path);
  if (int refused = request.refusal()) return refused;
  // An open of the inode of a version another client replaced: the kernel
  // tries once more after looking the path up, which gives it the new one.
  if (servingAnEarlierInode(request.volume().numbers, path)) return -ESTALE;
  auto userData = std::make_unique<UserData>();
  Status status = request.delegate()->openFile(pathArgument(path), fi->flags, userData.get());
  // ... also when opening found it replaced just now.
  if (servingAnEarlierInode(request.volume().numbers, path)) {
    if (status) request.delegate()->releaseFile(pathArgument(path), userData.get());
    return -ESTALE;
  }
  if (!status) return request.answer(status);
  request.volume().handleOpened(std::move(userData), path, fi);
  return 0;
}

// Creating is also opening: the handle the delegate fills is the one that
// read, write and release get, as after openFile.
int fuseCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  Request request("create", path);
  if (int refused = request.refusal()) return refused;
  FileAttributeDict attributes;
  attributes.posixPermissions = mode & 07777;
  auto userData = std::make_unique<UserData>();
  Status status =
      request.delegate()->createFile(pathArgument(path), attributes, fi->flags, userData.get());
  if (!status) return request.answer(status);
  request.volume().handleOpened(std::move(userData), path, fi);
  return 0;
}

int fuseRelease(const char* path, fuse_file_info* fi) {
  Request request("release", path);
  std::unique_ptr<UserData> userData = request.volume().handleReleased(fi);
  if (request.delegate() != nullptr)
    request.delegate()->releaseFile(pathArgument(path), userData.get());
  return 0;
}

// fsync and fdatasync alike: the file's pending change reaches the local
// disk before the answer.
int fuseFsync(const char* path, int /*datasync*/, fuse_file_info* fi) {
  Request request("fsync", path);
  if (int refused = request.refusal()) return refused;
  return request.answer(request.delegate()->synchronizeFile(pathArgument(path), userDataOf(fi)));
}

int fuseRead(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  Request request("read", path);
  if (int refused = request.refusal()) return refused;
  Error error;
  long count = request.delegate()->readFile(pathArgument(path), userDataOf(fi), buffer, size,
                                            offset, &error);
  if (count < 0) return request.answer(error);
  if (static_cast<unsigned long>(count) > size) return request.inputOutputError("more bytes read than asked for");
  return static_cast<int>(count);
}

int fuseWrite(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  Request request("write", path);
  if (int refused = request.refusal()) return refused;
  Error error;
  long count = request.delegate()->writeFile(pathArgument(path), userDataOf(fi), buffer, size,
                                             offset, &error);
  if (count < 0) return request.answer(error);
  if (static_cast<unsigned long>(count) > size) return request.inputOutputError("more bytes written than given");
  return static_cast<int>(count);
}

int setAttributes(const char* call, const char* path, const FileAttributeDict& attributes, fuse_file_info* fi) {
  Request request(call, path);
  if (int refused = request.refusal()) return refused;
  return request.answer(request.delegate()->setAttributes(attributes, pathArgument(path), userDataOf(fi)));
}

int fuseTruncate(const char* path, off_t size, fuse_file_info* fi) {
  if (size < 0) return -EINVAL;
  FileAttributeDict attributes;
  attributes.size = static_cast<std::uint64_t>(size);
  return setAttributes("truncate", path, attributes, fi);
}

// The request is offered to the volume, which answers whether it keeps the
// mode (one that stores no modes refuses any but the one the item shows).
int fuseChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  FileAttributeDict attributes;
  attributes.posixPermissions = mode & 07777;
  return setAttributes("chmod", path, attributes, fi);
}

// Every item belongs to the user who mounted the volume: keeping that owner
// succeeds (after the item is found), any other owner is refused.
int fuseChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  Request request("chown", path);
  if (int refused = request.refusal()) return refused;
  auto attributes = request.delegate()->attributesOfItem(pathArgument(path), userDataOf(fi));
  if (!attributes) return request.answer(attributes.error());
  const platform::VolumeOwner owner = platform::volumeOwner();
  const bool sameUser = uid == static_cast<uid_t>(-1) || uid == owner.uid;
  const bool sameGroup = gid == static_cast<gid_t>(-1) || gid == owner.gid;
  return sameUser && sameGroup ? 0 : -EPERM;
}

// Only the modification date is kept; a change of the access time alone
// succeeds without a call.
int fuseUtimens(const char* path, const timespec times[2], fuse_file_info* fi) {
  FileAttributeDict attributes;
  if (times == nullptr || times[1].tv_nsec == UTIME_NOW) {
    attributes.modificationDate = Clock::shared().now();
  } else if (times[1].tv_nsec == UTIME_OMIT) {
    return 0;
  } else {
    attributes.modificationDate = timeOf(times[1]);
  }
  return setAttributes("utimens", path, attributes, fi);
}

int fuseMkdir(const char* path, mode_t mode) {
  Request request("mkdir", path);
  if (int refused = request.refusal()) return refused;
  FileAttributeDict attributes;
  attributes.posixPermissions = mode & 07777;
  return request.answer(request.delegate()->createDirectory(pathArgument(path), attributes));
}

int fuseUnlink(const char* path) {
  Request request("unlink", path);
  if (int refused = request.refusal()) return refused;
  Status status = request.delegate()->removeItem(pathArgument(path));
  if (status && path != nullptr) request.volume().numbers.removed(path);
  return request.answer(status);
}

int fuseRmdir(const char* path) {
  Request request("rmdir", path);
  if (int refused = request.refusal()) return refused;
  Status status = request.delegate()->removeDirectory(pathArgument(path));
  if (status && path != nullptr) request.volume().numbers.removed(path);
  return request.answer(status);
}

// RENAME_NOREPLACE: refused with EEXIST when the destination is there (the
// kernel has checked its own entries already; this catches one it has not
// seen yet). RENAME_EXCHANGE cannot be honoured by a move of the store.
int fuseRename(const char* from, const char* to, unsigned int flags) {
  if ((flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) != 0) return -EINVAL;
  Request request("rename", from, to);
  if (int refused = request.refusal()) return refused;
  Status status;
  if (from != nullptr && to != nullptr && isRemovedOpenFilePath(to)) {
    // The library hides an open file that is removed (or replaced by a
    // rename): a removal for the delegate, with the content kept under the
    // hidden name. Such names are not for files that are not open.
    if (!inSameFolder(from, to) || !request.volume().isOpenAt(from)) return -EINVAL;
    status = request.delegate()->removeOpenItem(pathArgument(from), pathArgument(to));
  } else {
    if ((flags & RENAME_NOREPLACE) != 0) {
      auto existing = request.delegate()->attributesOfItem(pathArgument(to), nullptr);
      if (existing) return -EEXIST;
      if (!existing.error().isPosix() || existing.error().code != ENOENT) return request.answer(existing.error());
    }
    status = request.delegate()->moveItem(pathArgument(from), pathArgument(to));
  }
  if (status && from != nullptr && to != nullptr) {
    request.volume().handleMoved(from, to);
    request.volume().numbers.moved(from, to);
  }
  return request.answer(status);
}

// Fifos, sockets and device nodes cannot be stored on the service (regular
// files come through create): the answer mknod(2) gives for a type the
// filesystem does not support.
int fuseMknod(const char* /*path*/, mode_t /*mode*/, dev_t /*device*/) { return -EPERM; }

int fuseSymlink(const char* destination, const char* path) {
  Request request("symlink", path);
  if (int refused = request.refusal()) return refused;
  return request.answer(
      request.delegate()->createSymbolicLink(pathArgument(path), pathArgument(destination)));
}

// The destination is cut to the buffer and always NUL-terminated.
int fuseReadlink(const char* path, char* buffer, size_t size) {
  if (size == 0) return -EINVAL;
  Request request("readlink", path);
  if (int refused = request.refusal()) return refused;
  auto destination = request.delegate()->destinationOfSymbolicLink(pathArgument(path));
  if (!destination) return request.answer(destination.error());
  std::size_t length = std::min(destination->size(), size - 1);
  std::memcpy(buffer, destination->data(), length);
  buffer[length] = '\0';
  return 0;
}

int fuseStatfs(const char* path, struct statvfs* st) {
  Request request("statfs", path);
  if (int refused = request.refusal()) return refused;
  FileSystemAttributeDict attributes =
      request.delegate()->attributesOfFileSystem(pathArgument(path));
  constexpr unsigned long blockSize = 4096;
  std::memset(st, 0, sizeof *st);
  st->f_bsize = blockSize;
  st->f_frsize = blockSize;
  st->f_blocks = attributes.size.value_or(0) / blockSize;
  st->f_bfree = attributes.freeSize.value_or(0) / blockSize;
  st->f_bavail = st->f_bfree;
  st->f_files = attributes.nodes.value_or(0);
  st->f_ffree = attributes.freeNodes.value_or(0);
  st->f_favail = st->f_ffree;
  st->f_namemax = maxNameBytes;
  return 0;
}

fuse_operations makeOperations() {
  fuse_operations ops{};
  ops.init = fuseInit;
  ops.getattr = fuseGetattr;
  ops.readdir = fuseReaddir;
  ops.open = fuseOpen;
  ops.create = fuseCreate;
  ops.release = fuseRelease;
  ops.fsync = fuseFsync;
  ops.read = fuseRead;
  ops.write = fuseWrite;
  ops.truncate = fuseTruncate;
  ops.chmod = fuseChmod;
  ops.chown = fuseChown;
  ops.utimens = fuseUtimens;
  ops.mkdir = fuseMkdir;
  ops.unlink = fuseUnlink;
  ops.rmdir = fuseRmdir;
  ops.rename = fuseRename;
  ops.symlink = fuseSymlink;
  ops.mknod = fuseMknod;
  ops.readlink = fuseReadlink;
  ops.statfs = fuseStatfs;
  return ops;
}

// The topmost FUSE mount at `path` now (major:minor), if any.
std::optional<std::pair<unsigned, unsigned>> fuseDeviceAt(const std::string& path) {
  std::optional<std::pair<unsigned, unsigned>> device;
  for (const auto& entry : currentMounts()) {
    if (entry.mountPoint == path && entry.fsType.rfind("fuse", 0) == 0) {
      device = std::make_pair(entry.major, entry.minor);
    }
  }
  return device;
}

// Asks the kernel to drop the mount at `path`. First a plain unmount; when
// the volume is busy (a process has a file or its working folder in it),
// as root a forced one, which also cuts the connection so that the request
// loop ends at once, then a lazy detach. Without root, fusermount3 cannot
// force: the mount is detached and the loop ends when the last user lets go.
void dropKernelMount(const std::string& path) {
  if (::geteuid() == 0) {
    if (::umount2(path.c_str(), UMOUNT_NOFOLLOW) == 0) return;
    if (errno != EBUSY) {
      // EINVAL most often means that the volume went already (the kernel's
      // side ended first): a failure only while it is still mounted.
      const int code = errno;
      if (fuseDeviceAt(path)) writeLog("unmount of " + path + " failed: " + posixError(code).localizedDescription());
      return;
    }
    if (::umount2(path.c_str(), MNT_FORCE | UMOUNT_NOFOLLOW) == 0) return;
  } else if (runProgram({"fusermount3", "-u", "-q", "--", path}, 10000).ok()) {
    return;
  }
  (void)forceUnmount(path);
}

}  // namespace

void FuseVolume::handleOpened(std::unique_ptr<UserData> userData, const char* openPath,
                              fuse_file_info* fi) {
  std::lock_guard lock(handlesMu);
  fi->fh = reinterpret_cast<std::uintptr_t>(userData.get());
  openHandles.emplace(userData.release(), pathArgument(openPath));
}

std::unique_ptr<UserData> FuseVolume::handleReleased(fuse_file_info* fi) {
  std::lock_guard lock(handlesMu);
  UserData* userData = userDataOf(fi);
  fi->fh = 0;
  if (userData == nullptr || openHandles.erase(userData) == 0) return nullptr;
  return std::unique_ptr<UserData>(userData);
}

void FuseVolume::handleMoved(const std::string& from, const std::string& to) {
  std::lock_guard lock(handlesMu);
  for (auto& [userData, openPath] : openHandles) {
    if (!openPath) continue;
    if (*openPath == from) {
      openPath = to;
    } else if (openPath->size() > from.size() && openPath->compare(0, from.size(), from) == 0 &&
               (*openPath)[from.size()] == '/') {
      openPath = to + openPath->substr(from.size());
    }
  }
}

bool FuseVolume::isOpenAt(const std::string& openPath) {
  std::lock_guard lock(handlesMu);
  for (const auto& [userData, at] : openHandles) {
    if (at == openPath) return true;
  }
  return false;
}

// A connection that ends (forced unmount, detached volume whose last user
// left) drops the release of every file still open. The delegate still
// hears of each, so that what it keeps per open file (a pending upload, the
// content of a file removed while open) is settled.
void FuseVolume::releaseLeftoverHandles() {
  std::map<UserData*, OptionalPath> leftovers;
  {
    std::lock_guard lock(handlesMu);
    leftovers.swap(openHandles);
  }
  if (leftovers.empty()) return;
  writeLog("FUSE volume " + path + " ended with " + std::to_string(leftovers.size()) +
           " open file(s); releasing them");
  auto owner = currentDelegate();
  std::set<std::string> removedWhileOpen;
  for (auto& [userData, openPath] : leftovers) {
    std::unique_ptr<UserData> owned(userData);
    if (owner) owner->releaseFile(openPath, owned.get());
    if (openPath && isRemovedOpenFilePath(*openPath)) removedWhileOpen.insert(*openPath);
  }
  // The library would remove the hidden name after the last close.
  for (const auto& keptPath : removedWhileOpen) {
    if (owner) (void)owner->removeItem(keptPath);
  }
}

void FuseVolume::didInit() {
  {
    std::lock_guard lock(mu);
    initDone = true;
  }
  postNotification(fuseDidMountNotification, path);
}

void FuseVolume::finish(const char* notification, const std::string& error) {
  // Finished before the notice leaves: whoever hears it finds this volume
  // over, and tells it from a newer one at the same path.
  {
    std::lock_guard lock(mu);
    phase = Phase::finished;
    finishedCv.notify_all();
  }
  postNotification(notification, path, error);
}

void FuseVolume::run() {
  servingVolume = this;
  if (settings.allowOther && ::geteuid() != 0 && !usersMayAllowOthers()) {
    // Said plainly rather than left to fusermount3's message on stderr; the
    // volume is not mounted unshared behind the user's back.
    writeLog("FUSE mount at " + path + " refused: sharing needs user_allow_other in /etc/fuse.conf");
    finish(fuseMountFailedNotification,
           "sharing with other users needs \"user_allow_other\" in /etc/fuse.conf");
    return;
  }
  std::vector<std::string> arguments = fuseArguments(settings);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(arguments.size()), argv.data());
  fuse_operations ops = makeOperations();

  struct fuse* session = fuse_new(&args, &ops, sizeof ops, this);
  if (session == nullptr) {
    fuse_opt_free_args(&args);
    writeLog("FUSE session for " + path + " could not be created");
    finish(fuseMountFailedNotification, "the FUSE session could not be created");
    return;
  }
  errno = 0;
  if (fuse_mount(session, kernelPath.c_str()) != 0) {
    // The kernel's answer as libfuse left it (it prints it too).
    const int code = errno;
    fuse_destroy(session);
    fuse_opt_free_args(&args);
    const std::string cause = code != 0 ? "the system refused the FUSE mount at " + path + " (" +
                                              posixError(code).localizedDescription() + ")"
                                        : "the FUSE mount at " + path + " failed";
    writeLog("FUSE mount at " + path + " failed: " + cause);
    finish(fuseMountFailedNotification, cause);
    return;
  }
  if (!hookDeviceTraffic(session)) {
    writeLog("FUSE volume at " + path + ": lookups of a folder run one at a time, and a replaced file keeps its inode");
  }
  bool stopAtOnce = false;
  {
    std::unique_lock lock(fuseMu);
    fuse = session;
  }
  auto device = fuseDeviceAt(kernelPath);
  {
    std::lock_guard lock(mu);
    ownDevice = device;
    phase = Phase::mounted;
    stopAtOnce = unmountRequested;
  }
  // unmount() came while the mount was being made: drop it now; the loop
  // then ends as soon as it starts.
  if (stopAtOnce) dropKernelMount(kernelPath);

  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(config, maxRequestThreads);
  fuse_loop_cfg_set_idle_threads(config, maxIdleRequestThreads);
  int result = fuse_loop_mt(session, config);
  fuse_loop_cfg_destroy(config);

  {
    std::unique_lock lock(fuseMu);
    fuse = nullptr;
  }
  // The kernel has normally cut the connection by now, and this only closes
  // the device; otherwise it unmounts what is still ours.
  fuse_unmount(session);
  fuse_destroy(session);
  fuse_opt_free_args(&args);
  // No request thread is left: whatever is still open never gets released.
  releaseLeftoverHandles();

  bool inited = false;
  {
    std::lock_guard lock(mu);
    inited = initDone;
  }
  if (inited) {
    finish(fuseDidUnmountNotification, {});
  } else {
    finish(fuseMountFailedNotification,
           "the volume went away before the kernel started it (loop result " +
               std::to_string(result) + ")");
  }
}

void FuseVolume::stop() {
  std::optional<std::pair<unsigned, unsigned>> own;
  {
    std::lock_guard lock(mu);
    own = ownDevice;
  }
  // Only a mount that is still ours (the topmost at the path) is dropped:
  // after an outside unmount the path may already hold something else.
  if (!own || fuseDeviceAt(kernelPath) == own) dropKernelMount(kernelPath);
  if (!waitFinished(unmountDeadline)) {
    writeLog("FUSE loop of " + path + " still running after unmount; leaving it");
  }
}

bool FuseVolume::waitFinished(std::chrono::nanoseconds span) {
  std::unique_lock lock(mu);
  return Clock::shared().waitFor(finishedCv, lock, span,
                                 [this] { return phase == Phase::finished; });
}

void FuseVolume::invalidate(const std::string& volumePath) {
  std::shared_lock lock(fuseMu);
  if (fuse == nullptr) return;
  // -ENOENT only means the kernel holds nothing for that path.
  fuse_invalidate_path(fuse, volumePath.c_str());
  // The parent too: its listing and dates change with its children.
  auto slash = volumePath.find_last_of('/');
  if (slash != std::string::npos && volumePath.size() > 1) {
    std::string parent = slash == 0 ? "/" : volumePath.substr(0, slash);
    fuse_invalidate_path(fuse, parent.c_str());
  }
}

struct FuseFileSystem::Impl {
  std::shared_ptr<FuseVolume> volume = std::make_shared<FuseVolume>();
};

bool fuseLayerUsable() {
  static std::once_flag logged;
  std::call_once(logged, [] { writeLog(std::string("libfuse version ") + fuse_pkgversion()); });
  const FuseAvailability availability = checkFuseAvailability();
  if (!availability.usable) writeLog("FUSE not usable: " + availability.problem);
  return availability.usable;
}

std::shared_ptr<FuseFileSystem> FuseFileSystem::make(std::weak_ptr<FileSystemDelegate> delegate) {
  return std::shared_ptr<FuseFileSystem>(new FuseFileSystem(std::move(delegate)));
}

FuseFileSystem::FuseFileSystem(std::weak_ptr<FileSystemDelegate> delegate)
    : impl_(std::make_unique<Impl>()) {
  impl_->volume->delegate = std::move(delegate);
}

FuseFileSystem::~FuseFileSystem() { unmount(); }

Status FuseFileSystem::mountAtPath(const std::string& path,
                                   const std::vector<std::string>& options) {
  auto volume = impl_->volume;
  if (path.empty() || path.front() != '/') return posixError(EINVAL);
  {
    std::lock_guard lock(volume->mu);
    if (volume->phase != FuseVolume::Phase::idle) return posixError(EBUSY);
    volume->phase = FuseVolume::Phase::starting;
  }
  // The kernel would also mount over a plain file, making a volume whose
  // root is a file: only a folder will do.
  // Made here with mode 0700 whatever the umask; a link at the place is
  // never followed.
  std::error_code ec;
  int madeErrno = ::mkdir(path.c_str(), 0700) == 0 ? 0 : errno;
  if (madeErrno == ENOENT) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    madeErrno = ec ? ec.value() : (::mkdir(path.c_str(), 0700) == 0 ? 0 : errno);
  }
  if (madeErrno == 0) {
    (void)::chmod(path.c_str(), 0700);
  } else if (madeErrno != EEXIST) {
    ec = std::error_code(madeErrno, std::generic_category());
  }
  struct stat st {};
  if (!ec && ::lstat(path.c_str(), &st) != 0) ec = std::error_code(errno, std::generic_category());
  if (!ec && !S_ISDIR(st.st_mode)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    std::lock_guard lock(volume->mu);
    volume->phase = FuseVolume::Phase::idle;
    return posixError(ec.value());
  }
  char resolved[PATH_MAX];
  std::string kernelPath = ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
  {
    std::lock_guard lock(volume->mu);
    volume->path = path;
    volume->kernelPath = std::move(kernelPath);
    volume->settings = settingsFromOptions(options, path);
  }
  mountPath_ = path;
  try {
    std::thread([volume] { volume->run(); }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(volume->mu);
    volume->phase = FuseVolume::Phase::idle;
    return posixError(e.code().value());
  }
  return {};
}

void FuseFileSystem::unmount() {
  auto volume = impl_->volume;
  bool stopHere = false;
  std::string where;
  {
    std::lock_guard lock(volume->mu);
    where = volume->path;
    switch (volume->phase) {
      case FuseVolume::Phase::idle:
      case FuseVolume::Phase::finished:
        return;
      case FuseVolume::Phase::starting:
        // The loop thread drops the mount as soon as it is made.
        volume->unmountRequested = true;
        break;
      case FuseVolume::Phase::mounted:
        stopHere = !volume->unmountRequested;
        volume->unmountRequested = true;
        break;
    }
  }
  if (servingVolume == volume.get()) {
    // Inside a request of this very volume (or its loop thread): waiting
    // here for the loop would wait on ourselves. A helper does the work.
    if (stopHere) std::thread([volume] { volume->stop(); }).detach();
    return;
  }
  if (stopHere) {
    volume->stop();
  } else if (!volume->waitFinished(unmountDeadline)) {
    writeLog("FUSE loop of " + where + " still running after unmount; leaving it");
  }
}

void FuseFileSystem::renewItem(const std::string& path, const std::string& gone) {
  impl_->volume->numbers.renewed(path, gone);
}

void FuseFileSystem::invalidatePath(const std::string& path) {
  auto volume = impl_->volume;
  if (servingVolume == volume.get()) {
    // Telling the kernel from inside a request can wait on that request.
    globalQueue()->async([volume, path] { volume->invalidate(path); });
    return;
  }
  volume->invalidate(path);
}

void FuseFileSystem::setDelegate(std::weak_ptr<FileSystemDelegate> delegate) {
  std::lock_guard lock(impl_->volume->mu);
  impl_->volume->delegate = std::move(delegate);
}

bool FuseFileSystem::hasDelegate() const { return impl_->volume->currentDelegate() != nullptr; }

bool FuseFileSystem::hasEnded() const {
  std::lock_guard lock(impl_->volume->mu);
  return impl_->volume->phase == FuseVolume::Phase::finished;
}

}  // namespace korimo::platform

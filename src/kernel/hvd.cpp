#include "kernel/hvd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/CallDeadline.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"
#include "foundation/RankedMutex.h"
#include "platform/bookmarks/SidebarFavorites.h"
#include "platform/mounts/ItemModes.h"
#include "kernel/fuse/RemovedOpenFileNames.h"

namespace korimo {

struct hvdDelegateHolder {
  explicit hvdDelegateHolder(std::weak_ptr<FileSystemDelegate> d) : delegate(std::move(d)) {}

  std::shared_ptr<FileSystemDelegate> get() {
    std::lock_guard lock(mu);
    return delegate.lock();
  }
  void drop() {
    std::lock_guard lock(mu);
    delegate.reset();
  }

  RankedMutex mu{lockRank::leaf, "an HVD record mu"};
  // protected by mu
  std::weak_ptr<FileSystemDelegate> delegate;
};

namespace {

// Size of the destination buffer readlink hands to the library.
constexpr std::size_t kLinkBufferSize = 1024;
// Shown for a volume that tells no sizes.
constexpr std::uint64_t kUnknownVolumeSize = 1000000000000ULL;

RankedMutex& mountLock() {
  static RankedMutex lock{lockRank::hvdRoute, "the HVD mount lock"};
  return lock;
}

// Records of every mount made (by handle) and of failed attempts. Kept for
// the life of the process: the library may call a record's callbacks until
// a busy volume is let go, after unmount has returned.
RankedMutex& recordsLock() {
  static RankedMutex lock{lockRank::hvdRoute, "the HVD records lock"};
  return lock;
}
// protected by recordsLock()
std::map<std::int64_t, std::shared_ptr<hvd::MountRecord>>& mountedRecords() {
  static std::map<std::int64_t, std::shared_ptr<hvd::MountRecord>> records;
  return records;
}
// protected by recordsLock()
std::vector<std::shared_ptr<hvd::MountRecord>>& failedRecords() {
  static std::vector<std::shared_ptr<hvd::MountRecord>> records;
  return records;
}

std::shared_ptr<FileSystemDelegate> delegateOf(void* word) {
  if (word == nullptr) return nullptr;
  return static_cast<hvdDelegateHolder*>(word)->get();
}

OptionalPath pathOf(const char* path) {
  if (path == nullptr) return std::nullopt;
  return std::string(path);
}

void store(int* err, int code) {
  if (err != nullptr) *err = code;
}

std::string pathText(const char* path) { return path != nullptr ? path : "(no path)"; }

// Whether the library answers a stored code to the kernel as EIO: only
// errno values below 512 that the system names pass as they are.
bool reachesKernelAsEIO(int code) {
  return code == EIO || code < 1 || code >= 512 || strerrordesc_np(code) == nullptr;
}

// Stores the code for a failed delegate operation: a POSIX error as the
// kernel is to get it (errnoForError: network failures become EIO), any
// other error's code unchanged. One that reaches the kernel as EIO is logged
// with the call, the path and why.
void storeFailure(int* err, const char* call, const std::string& paths, const Error& error) {
  const int code = error.isPosix() ? errnoForError(error) : error.code;
  if (reachesKernelAsEIO(code)) logInputOutputError(call, paths, errorReason(error));
  store(err, code);
}

// Runs `body`; an exception (which must not reach the C library) answers
// `failure` with EIO stored (and logged).
template <class T, class Body>
T guarded(int* err, const char* call, const char* path, T failure, Body&& body) {
  // Each request of the kernel answers within the call time limit.
  CallDeadlineScope bound;
  try {
    return body();
  } catch (const std::exception& e) {
    logInputOutputError(call, pathText(path), std::string("exception: ") + e.what());
  } catch (...) {
    logInputOutputError(call, pathText(path), "unknown exception");
  }
  store(err, EIO);
  return failure;
}

void split(Time t, std::int64_t& sec, std::int64_t& nsec) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  sec = ns / 1000000000;
  nsec = ns % 1000000000;
  if (nsec < 0) {  // keep the fraction positive before 1970
    nsec += 1000000000;
    sec -= 1;
  }
}

Time timeOf(const struct timespec& ts) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(ts.tv_sec) +
                                                         std::chrono::nanoseconds(ts.tv_nsec)));
}

// Permission bits (0755) with each octal digit in a hexadecimal digit (0x755).
std::int32_t hexMode(std::uint32_t permissions) {
  return static_cast<std::int32_t>((((permissions >> 6) & 7u) << 8) |
                                   (((permissions >> 3) & 7u) << 4) | (permissions & 7u));
}

// ---- the fifteen callbacks -----------------------------------------------

int cbStatfs(const char* path, uint64_t out[2], int* err, void* word) {
  return guarded(err, "statfs", path, 0, [&] {
    auto d = delegateOf(word);
    if (!d) return 1;
    FileSystemAttributeDict attributes = d->attributesOfFileSystem(pathOf(path));
    std::uint64_t freeBytes = attributes.freeSize.value_or(0);
    std::uint64_t totalBytes = attributes.size.value_or(0);
    if (freeBytes == 0 && totalBytes == 0) freeBytes = totalBytes = kUnknownVolumeSize;
    out[0] = freeBytes;
    out[1] = totalBytes;
    return 1;
  });
}

int cbGetattr(const char* path, hvdStatRecord* out, int* err, void* word) {
  return guarded(err, "getattr", path, 0, [&] {
    auto d = delegateOf(word);
    if (!d) {
      store(err, ENOENT);
      return 0;
    }
    auto attributes = d->attributesOfItem(pathOf(path), nullptr);
    if (!attributes) {
      storeFailure(err, "getattr", pathText(path), attributes.error());
      return 0;
    }
    const FileAttributeDict& a = *attributes;
    *out = hvdStatRecord{};
    out->size = out->size2 = a.size.value_or(0);
    Time modified = a.modificationDate ? *a.modificationDate : d->defaultModificationDate();
    split(modified, out->mtime_sec, out->mtime_nsec);
    // Access and change times are not kept: both show the modification time.
    out->atime_sec = out->ctime_sec = out->mtime_sec;
    out->atime_nsec = out->ctime_nsec = out->mtime_nsec;
    platform::ShownItemKind shown = platform::ShownItemKind::file;
    if (a.type == FileType::directory) {
      out->type = 1;
      shown = platform::ShownItemKind::folder;
    } else if (a.type == FileType::symbolicLink) {
      out->type = 4;
      shown = platform::ShownItemKind::symbolicLink;
    } else {
      out->type = 0;
    }
    out->mode = hexMode(platform::shownPermissions(shown, a.posixPermissions));
    return 1;
  });
}

// The per-open value of the open file whose open or read runs on this
// thread, kept with it by the library until the file is closed (made when
// it is opened); null for a read of no open file.
const UserData* openFileValue(FileSystemDelegate& delegate, const char* path) {
  if (void* kept = hvd_open_value()) return static_cast<const UserData*>(kept);
  auto fresh = std::make_unique<UserData>();
  delegate.attachOpenFile(pathOf(path), fresh.get());
  void* kept = hvd_keep_open_value(fresh.get(), [](void* value) { delete static_cast<UserData*>(value); });
  if (kept == fresh.get()) return fresh.release();
  // No open file, or another read of it kept its value first.
  return static_cast<const UserData*>(kept);
}

// The library opened a file: its per-open value is made now, before the
// kernel may answer any read of it from its cache.
void onOpen(const char* path, void* word) {
  try {
    if (auto d = delegateOf(word)) (void)openFileValue(*d, path);
  } catch (const std::exception& e) {
    logInputOutputError("open", pathText(path), std::string("exception: ") + e.what());
  } catch (...) {
    logInputOutputError("open", pathText(path), "unknown exception");
  }
}

int64_t cbRead(const char* path, char* buf, int64_t offset, uint64_t size, int* err, void* word) {
  return guarded<int64_t>(err, "read", path, -1, [&]() -> int64_t {
    auto d = delegateOf(word);
    if (!d) {
      store(err, EACCES);
      return -1;
    }
    Error error;
    long n = d->readFile(pathOf(path), openFileValue(*d, path), buf, size, offset, &error);
    if (n < 0) storeFailure(err, "read", pathText(path), error);
    return n;
  });
}

int64_t cbWrite(const char* path, const char* buf, int64_t offset, uint64_t size, int* err,
                void* word) {
  return guarded<int64_t>(err, "write", path, -1, [&]() -> int64_t {
    auto d = delegateOf(word);
    if (!d) {
      store(err, EACCES);
      return -1;
    }
    Error error;
    long n = d->writeFile(pathOf(path), nullptr, buf, size, offset, &error);
    if (n < 0) {
      storeFailure(err, "write", pathText(path), error);
    } else if (static_cast<uint64_t>(n) != size) {
      // A short count usually comes without an error of its own: EIO then.
      // Only a write of nothing reaches the kernel as that error; a partial
      // count is answered as such, so it is not logged as an EIO.
      if (!error.domain.empty()) {
        storeFailure(err, "write", pathText(path), error);
      } else {
        if (n == 0) logInputOutputError("write", pathText(path), "no bytes written");
        store(err, EIO);
      }
    }
    return n;
  });
}

// The status of a plain delegate operation as the callbacks answer it.
int answer(const char* call, const std::string& paths, const Status& status, int* err) {
  if (status) return 1;
  storeFailure(err, call, paths, status.error());
  return 0;
}

int cbSymlink(const char* path, const char* destination, int* err, void* word) {
  return guarded(err, "symlink", path, 0, [&] {
    auto d = delegateOf(word);
    if (!d) {
      store(err, EACCES);
      return 0;
    }
    return answer("symlink", pathText(path), d->createSymbolicLink(pathOf(path), pathOf(destination)), err);
  });
}

int cbReadlink(const char* path, char** out, int* err, void* word) {
  return guarded(err, "readlink", path, 0, [&] {
    auto d = delegateOf(word);
    if (!d) {
      store(err, EACCES);
      return 0;
    }
    auto destination = d->destinationOfSymbolicLink(pathOf(path));
    if (!destination) {
      storeFailure(err, "readlink", pathText(path), destination.error());
      return 0;
    }
    // The destination travels as it is (a link may point outside the volume,
    // where the bytes matter); it must fit the buffer with its final NUL.
    const std::string& text = *destination;
    if (text.find('\0') != std::string::npos) {
      store(err, EINVAL);
      return 0;
    }
    if (text.size() >= kLinkBufferSize) {
      store(err, ENAMETOOLONG);
      return 0;
    }
    char* buffer = static_cast<char*>(std::calloc(kLinkBufferSize, 1));
    if (buffer == nullptr) {
      store(err, ENOMEM);
      return 0;
    }
    std::memcpy(buffer, text.data(), text.size());
    *out = buffer;
    return 1;
  });
}

int cbCreate(const char* path, int* err, void* word) {
  return guarded(err, "create", path, 0, [&] {
    auto d = delegateOf(word);
    if (!d) {
      store(err, EACCES);
      return 0;
    }
    UserData handle;
    OptionalPath p = pathOf(path);
    Status created = d->createFile(p, std::nullopt, 0, &handle);
    if (!created) return answer("create", pathText(path), created, err);
    d->releaseFile(p, &handle);
    return 1;
  });
}

int cbUnlink(const char* path, int* err, void* word) {
  return guarded(err, "unlink", path, 0, [&] {
    auto d = delegateOf(word);
    if (!d) {
      store(err, EACCES);
      return 0;
    }
    return answer("unlink", pathText(path), d->removeItem(pathOf(path)), err);
  });
}

int cbRename(const char* path, const char* newPath, int* err, void* word) {
  return guarded(err, "rename", path, 0, [&] {
    auto d = delegateOf(word);
    if (!d) {
      store(err, EACCES);
      return 0;
    }
    // The library renames an open file that is removed to a hidden name
    // (it checked that the file is open): a removal that keeps the content.
    if (newPath != nullptr && platform::isRemovedOpenFilePath(newPath)) {
      return answer("rename", pathText(path) + " -> " + pathText(newPath),
                    d->removeOpenItem(pathOf(path), pathOf(newPath)), err);
    }
    return answer("rename", pathText(path) + " -> " + pathText(newPath), d->moveItem(pathOf(path), pathOf(newPath)),
                  err);
  });
}

int cbTruncate(const char* path, uint64_t size, int* err, void* word) {
  return guarded(err, "truncate", path, 0, [&] {
    auto d = delegateOf(word);
    if (!d) {
      store(err, EPERM);
      return 0;
    }
    FileAttributeDict attributes;
    attributes.size = size;
    return answer("truncate", pathText(path), d->setAttributes(attributes, pathOf(path), nullptr), err);
  });
}

// fsync and fdatasync: the file's pending change is flushed to the local
// disk (its data and its record) before the answer.
int cbNoop(int* err, void* word) {
  const char* path = hvd_request_path();
  if (path == nullptr) return 1;
  return guarded(err, "fsync", path, 0, [&] {
    auto d = delegateOf(word);
    if (!d) {
      store(err, EIO);
      return 0;
    }
    return answer("fsync", pathText(path), d->synchronizeFile(pathOf(path), nullptr), err);
  });
}

int cbUtimes(const char* path, const void* /*unused*/, const hvdTimeSpec* mtime, int* err,
             void* word) {
  return guarded(err, "utimens", path, 0, [&] {
    auto d = delegateOf(word);
    if (!d) {
      store(err, EPERM);
      return 0;
    }
    if (mtime == nullptr) return 1;
    // Seconds before 1970 arrive as their two's complement. Dates beyond
    // what the clock can hold (about 1678 to 2262) are refused.
    auto sec = static_cast<std::int64_t>(mtime->sec);
    constexpr std::int64_t kLimit = 9000000000LL;
    if (sec < -kLimit || sec > kLimit || mtime->nsec >= 1000000000ULL) {
      store(err, EINVAL);
      return 0;
    }
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(mtime->nsec);
    FileAttributeDict attributes;
    attributes.modificationDate = timeOf(ts);
    return answer("utimens", pathText(path), d->setAttributes(attributes, pathOf(path), nullptr), err);
  });
}

int cbMkdir(const char* path, int* err, void* word) {
  return guarded(err, "mkdir", path, 0, [&] {
    auto d = delegateOf(word);
    if (!d) {
      store(err, EACCES);
      return 0;
    }
    return answer("mkdir", pathText(path), d->createDirectory(pathOf(path), std::nullopt), err);
  });
}

int cbRmdir(const char* path, int* err, void* word) {
  return guarded(err, "rmdir", path, 0, [&] {
    auto d = delegateOf(word);
    if (!d) {
      store(err, EACCES);
      return 0;
    }
    return answer("rmdir", pathText(path), d->removeDirectory(pathOf(path)), err);
  });
}

int cbReaddir(const char* path, void* contents, int* err, void* word) {
  return guarded(err, "readdir", path, 0, [&] {
    auto d = delegateOf(word);
    if (!d) {
      store(err, EACCES);
      return 0;
    }
    bool complete = true;
    auto names = d->folderContents(pathOf(path), complete);
    if (!names) {
      storeFailure(err, "readdir", pathText(path), names.error());
      return 0;
    }
    if (!complete) hvdcontents_incomplete(contents);
    hvdcontents_append(contents, ".");
    hvdcontents_append(contents, "..");
    for (const std::string& name : *names) {
      auto representation = fileSystemRepresentation(name);
      if (!representation || representation->empty() || *representation == "." ||
          *representation == ".." || representation->find('/') != std::string::npos) {
        writeLog("bad filename: " + name);
        continue;
      }
      hvdcontents_append(contents, representation->c_str());
    }
    return 1;
  });
}

// Decodes %XX escapes; none for a malformed escape.
std::optional<std::string> percentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(text[i + 1]);
    int lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The local path of a "file://" URL (empty host or "localhost"); none for
// any other URL.
std::optional<std::string> pathOfFileURL(const std::string& url) {
  constexpr std::string_view scheme = "file://";
  if (url.compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  std::string rest = url.substr(scheme.size());
  if (rest.compare(0, 9, "localhost") == 0) rest.erase(0, 9);
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  auto query = rest.find_first_of("?#");
  if (query != std::string::npos) rest.erase(query);
  auto path = percentDecoded(rest);
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  return path;
}

}  // namespace

// ---- hvd::MountRecord ---------------------------------------------------------

hvd::MountRecord::MountRecord(std::weak_ptr<FileSystemDelegate> delegate, std::string mountPath)
    : holder_(std::make_unique<hvdDelegateHolder>(std::move(delegate))),
      mountPath_(std::move(mountPath)) {
  table_.statfs = cbStatfs;
  table_.getattr = cbGetattr;
  table_.read = cbRead;
  table_.write = cbWrite;
  table_.symlink = cbSymlink;
  table_.readlink = cbReadlink;
  table_.create = cbCreate;
  table_.unlink = cbUnlink;
  table_.rename = cbRename;
  table_.truncate = cbTruncate;
  table_.noop = cbNoop;
  table_.utimes = cbUtimes;
  table_.mkdir = cbMkdir;
  table_.rmdir = cbRmdir;
  table_.readdir = cbReaddir;
  table_.mountPath = mountPath_.c_str();
  table_.delegate = holder_.get();
  table_.delegate2 = holder_.get();
}

hvd::MountRecord::~MountRecord() = default;

void hvd::MountRecord::dropDelegate() { holder_->drop(); }

// ---- hvd ----------------------------------------------------------------------

std::string hvd::volumeNameForMountPath(const std::string& mountPath) {
  std::string name = lastPathComponent(mountPath);
  for (char& c : name) {
    if (c == ':') c = ' ';
  }
  return name;
}

std::int64_t hvd::makeHVD(std::shared_ptr<FileSystemDelegate> delegate,
                          const std::string& mountPath, bool dontBrowse, bool allowOthers) {
  // The path and the name go to the kernel as the bytes they are: the folder
  // was made under exactly these bytes.
  if (mountPath.find('\0') != std::string::npos) {
    writeLog(lastPathComponent(mountPath) + ": mount path holds a NUL");
    return -1;
  }
  auto record = std::make_shared<MountRecord>(delegate, mountPath);
  std::string volumeName = volumeNameForMountPath(mountPath);
  // Every open file of the volume gets its per-open value when it opens.
  hvd_set_open_observer(&onOpen);
  std::int64_t handle = -1;
  {
    std::lock_guard lock(mountLock());
    handle = hvd_mount3(&record->table(), volumeName.c_str(), dontBrowse ? 1 : 0,
                        allowOthers ? static_cast<unsigned>(HVD_MOUNT_ALLOW_OTHER) : 0u);
  }
  if (handle < 0) {
    record->dropDelegate();
    hvd_perror(lastPathComponent(mountPath).c_str());
  }
  std::lock_guard lock(recordsLock());
  if (handle >= 0) {
    mountedRecords()[handle] = record;
  } else {
    failedRecords().push_back(record);
  }
  return handle;
}

void hvd::unmount(std::int64_t handle) {
  {
    std::lock_guard lock(mountLock());
    hvd_unmount(handle);
  }
  std::shared_ptr<MountRecord> record;
  {
    std::lock_guard lock(recordsLock());
    auto it = mountedRecords().find(handle);
    if (it != mountedRecords().end()) record = it->second;
  }
  if (record) record->dropDelegate();
}

void hvd::invalidate(std::int64_t handle, const std::string& path) { hvd_invalidate(handle, path.c_str()); }

void hvd::renew(std::int64_t handle, const std::string& path, const std::string& gone) {
  hvd_renew(handle, path.c_str(), gone.c_str());
}

void hvd::perror(const std::string& prefix) { hvd_perror(prefix.c_str()); }

std::optional<std::string> hvd::appendFavoriteItemWithURL(const std::string& url) {
  auto path = pathOfFileURL(url);
  if (!path) return std::nullopt;
  return platform::appendFavoriteItemWithURL(*path);
}

void hvd::removeFavoriteItemWithItem(const std::string& item) {
  platform::removeFavoriteItemWithItem(item);
}

Status hvd::runUnsafeBlock(const blockContainer& block) {
  try {
    block.runBlock();
    return Status::success();
  } catch (const std::exception& e) {
    return Error{e.what(), -1, {}};
  } catch (...) {
    return Error{"unknown exception", -1, {}};
  }
}

}  // namespace korimo

// The HVD library over libfuse3's high-level path API: each mount is a
// `fuse` object whose multithreaded request loop runs on a thread of its own
// and turns every kernel request into one call of the table's callbacks.
//
// Locks:
// - gMountsLock guards gMounts (the handle table). Held only for lookups and
//   insertions, never across a mount, a wait or a callback.
// - Mount::fuseMu guards a mount's `fuse` against its release: held shared
//   while an invalidation notice is written to the kernel (hvd_invalidate),
//   exclusive by the loop thread alone to clear it before freeing it.
// - Mount::mu guards a mount's initialized / loopEnded / device.
//   Held only to read or set them and to wait on Mount::cv (with a deadline).
// - Mount::openMu guards a mount's openCounts and openFiles, held only to
//   change or read them.
// - OpenFile::mu guards the value kept with one open file, held only to
//   read or set it.
// No two are ever held together. No lock is held while a callback runs.
//
// A file removed while it is open is renamed by libfuse to a hidden name
// (RemovedOpenFileNames.h) that keeps serving its handles; that rename
// reaches the rename callback, and the bridge hands it to the delegate as
// a removal that keeps the content. The library counts the open files per
// path to tell such a rename from one a program asked for.
//
// Life of a mount: hvd_mount2 makes the Mount, mounts, starts the (detached)
// loop thread, which holds a reference until it has destroyed the fuse
// object. hvd_unmount takes the handle out of the table, detaches the kernel
// mount and waits (bounded) for the loop to end. A volume still in use when
// it is detached keeps being served until its last user lets go; the loop
// then ends on its own and cleans up.
#define FUSE_USE_VERSION 312

#include "kernel/hvd/hvd.h"

#include <fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "foundation/RankedMutex.h"
#include "platform/mounts/MountTable.h"
#include "platform/mounts/ItemModes.h"
#include "platform/mounts/NameLength.h"
#include "platform/mounts/ShownStat.h"
#include "kernel/fuse/ItemNumbers.h"
#include "kernel/fuse/DeviceHooks.h"
#include "kernel/fuse/EntryGenerations.h"
#include "kernel/fuse/RemovedOpenFileNames.h"

static_assert(offsetof(hvdStatRecord, type) == 0);
static_assert(offsetof(hvdStatRecord, mode) == 4);
static_assert(offsetof(hvdStatRecord, size) == 8);
static_assert(offsetof(hvdStatRecord, size2) == 16);
static_assert(offsetof(hvdStatRecord, atime_sec) == 24);
static_assert(offsetof(hvdStatRecord, atime_nsec) == 32);
static_assert(offsetof(hvdStatRecord, mtime_sec) == 40);
static_assert(offsetof(hvdStatRecord, mtime_nsec) == 48);
static_assert(offsetof(hvdStatRecord, ctime_sec) == 56);
static_assert(offsetof(hvdStatRecord, ctime_nsec) == 64);
static_assert(sizeof(hvdStatRecord) == 72);
static_assert(sizeof(hvdMountTable) == 18 * sizeof(void*));
static_assert(offsetof(hvdMountTable, readdir) == 14 * sizeof(void*));
static_assert(offsetof(hvdMountTable, mountPath) == 15 * sizeof(void*));
static_assert(offsetof(hvdMountTable, delegate) == 16 * sizeof(void*));
static_assert(offsetof(hvdMountTable, delegate2) == 17 * sizeof(void*));

namespace {

// The kernel answers the mount handshake at once; this only catches a wedged
// kernel or daemon. Real time: it waits on the kernel, not on a timer of the
// program.
constexpr auto kInitDeadline = std::chrono::seconds(10);
// Clock seconds an unmount waits for the request loop after detaching the
// volume, and again after aborting the connection.
constexpr auto kLoopEndDeadline = std::chrono::seconds(10);
constexpr auto kAbortDeadline = std::chrono::seconds(5);
// Real milliseconds fusermount3 may take.
constexpr int kFusermountDeadlineMs = 10000;
// Requests may block for seconds (network), so allow many at once.
constexpr unsigned kMaxThreads = 64;
constexpr unsigned kMaxIdleThreads = 8;
// Block size reported by statfs.
constexpr std::uint64_t kBlockSize = 4096;

thread_local std::string tLastError;

// One open file (the kernel's file handle): the value the bridge keeps with
// it (hvd_keep_open_value), released when the file is closed.
struct OpenFile {
  korimo::RankedMutex mu{korimo::lockRank::leaf, "HVD OpenFile::mu"};
  // protected by mu
  void* value = nullptr;
  void (*release)(void*) = nullptr;

  // Lets the kept value go (no lock held by the caller).
  void drop() {
    void* kept = nullptr;
    void (*releaseKept)(void*) = nullptr;
    {
      std::lock_guard lock(mu);
      kept = std::exchange(value, nullptr);
      releaseKept = std::exchange(release, nullptr);
    }
    if (kept != nullptr && releaseKept != nullptr) releaseKept(kept);
  }
};

// The open file whose read or write callback (or open observer) runs on
// this thread.
thread_local OpenFile* tOpenFile = nullptr;
// The path of the fsync being answered on this thread (hvd_request_path).
thread_local const char* tRequestPath = nullptr;

// The process's open observer (hvd_set_open_observer).
std::atomic<hvd_open_observer> gOpenObserver{nullptr};

void setLastError(std::string text) { tLastError = std::move(text); }

struct Mount {
  hvdMountTable table{};
  std::string mountPath;   // canonical, what the kernel shows
  std::string volumeName;
  uid_t uid = 0;
  gid_t gid = 0;
  // Whether other users may enter the volume (allow_other); set before the
  // loop starts, read-only after.
  bool sharedWithOthers = false;
  // Set by hvd_mount2 before the loop starts; cleared (under fuseMu, held
  // exclusively) by the loop thread before it frees the object.
  struct fuse* fuse = nullptr;
  // Held shared while an invalidation notice is written to the kernel (a
  // short write, never a wait on a request), so that the loop thread does
  // not free `fuse` under it.
  korimo::RankedSharedMutex fuseMu{korimo::lockRank::kernelAdapter, "HVD Mount::fuseMu"};

  korimo::RankedMutex mu{korimo::lockRank::kernelAdapter, "HVD Mount::mu"};
  std::condition_variable_any cv;
  // protected by mu
  bool initialized = false;
  bool loopEnded = false;
  std::string device;  // "major:minor" of the mount, once known

  // The inode numbers the volume answers (its own lock).
  korimo::platform::ItemNumbers numbers;

  korimo::RankedMutex openMu{korimo::lockRank::leaf, "HVD Mount::openMu"};
  // protected by openMu: open files per path (followed through renames),
  // and every open file's record (owned here until its release)
  std::map<std::string, int> openCounts;
  std::set<OpenFile*> openFiles;

  // A new record for an open file at `path`, in `fi->fh`; the open
  // observer hears of it.
  void recordOpenFile(const char* path, struct fuse_file_info* fi) {
    if (fi == nullptr) return;
    auto* file = new OpenFile();
    {
      std::lock_guard lock(openMu);
      openFiles.insert(file);
      fi->fh = reinterpret_cast<std::uintptr_t>(file);
    }
    if (hvd_open_observer observer = gOpenObserver.load()) {
      OpenFile* previous = std::exchange(tOpenFile, file);
      observer(path, table.delegate);
      tOpenFile = previous;
    }
  }
  // The record of `fi`, taken out (null when it has none).
  std::unique_ptr<OpenFile> takeOpenFile(struct fuse_file_info* fi) {
    if (fi == nullptr || fi->fh == 0) return nullptr;
    auto* file = reinterpret_cast<OpenFile*>(static_cast<std::uintptr_t>(fi->fh));
    fi->fh = 0;
    std::lock_guard lock(openMu);
    if (openFiles.erase(file) == 0) return nullptr;
    return std::unique_ptr<OpenFile>(file);
  }
  // Every record still there (the volume ended with files open).
  std::vector<std::unique_ptr<OpenFile>> takeLeftoverOpenFiles() {
    std::vector<std::unique_ptr<OpenFile>> leftovers;
    std::lock_guard lock(openMu);
    for (OpenFile* file : openFiles) leftovers.emplace_back(file);
    openFiles.clear();
    return leftovers;
  }

  void opened(const char* path) {
    if (path == nullptr) return;
    std::lock_guard lock(openMu);
    ++openCounts[path];
  }
  void released(const char* path) {
    if (path == nullptr) return;
    std::lock_guard lock(openMu);
    auto it = openCounts.find(path);
    if (it != openCounts.end() && --it->second <= 0) openCounts.erase(it);
  }
  bool isOpen(const char* path) {
    if (path == nullptr) return false;
    std::lock_guard lock(openMu);
    return openCounts.count(path) != 0;
  }
  // The counts of `from` and of everything below it move to `to`.
  void moved(const std::string& from, const std::string& to) {
    std::lock_guard lock(openMu);
    std::map<std::string, int> renamed;
    for (auto it = openCounts.begin(); it != openCounts.end();) {
      const std::string& at = it->first;
      if (at == from || (at.size() > from.size() && at.compare(0, from.size(), from) == 0 && at[from.size()] == '/')) {
        renamed[to + at.substr(from.size())] += it->second;
        it = openCounts.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& [at, count] : renamed) openCounts[at] += count;
  }
};

// The mount whose request the current thread is serving (none outside
// requests); lets an unmount from inside a request skip waiting on itself.
thread_local const Mount* tServing = nullptr;

korimo::RankedMutex gMountsLock{korimo::lockRank::kernelAdapter, "gMountsLock"};
// protected by gMountsLock; index = handle; slots are never reused
std::vector<std::shared_ptr<Mount>> gMounts;

// ---- requests ------------------------------------------------------------

struct Serving {
  explicit Serving(const Mount* m) : previous(tServing) { tServing = m; }
  ~Serving() { tServing = previous; }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  const Mount* previous;
};

// Marks the open file a read or write callback serves, for as long as it runs.
struct ServingOpenFile {
  explicit ServingOpenFile(const struct fuse_file_info* fi) : previous(tOpenFile) {
    tOpenFile = fi == nullptr ? nullptr : reinterpret_cast<OpenFile*>(static_cast<std::uintptr_t>(fi->fh));
  }
  ~ServingOpenFile() { tOpenFile = previous; }
  ServingOpenFile(const ServingOpenFile&) = delete;
  ServingOpenFile& operator=(const ServingOpenFile&) = delete;
  OpenFile* previous;
};

Mount* currentMount() { return static_cast<Mount*>(fuse_get_context()->private_data); }

// A stored error code as the kernel gets it: an errno value as it is, any
// other code as EIO. The kernel takes no error from 512 up, and libfuse turns
// codes libc has no name for into ERANGE, so only named codes below 512 pass.
// (The callbacks log every code that ends as EIO, with its reason.)
int kernelError(int code) {
  if (code >= 1 && code < 512 && strerrordesc_np(code) != nullptr) return -code;
  return -EIO;
}

// A path with a component longer than the volume takes never reaches a
// callback.
bool overlong(const char* path, const char* path2 = nullptr) {
  return korimo::platform::hasOverlongName(path) || korimo::platform::hasOverlongName(path2);
}

void fillTime(struct timespec& ts, std::int64_t sec, std::int64_t nsec) {
  // Keep 0 <= tv_nsec < 1e9 whatever the callback stored.
  std::int64_t carry = nsec / 1000000000;
  nsec %= 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    carry -= 1;
  }
  ts.tv_sec = static_cast<time_t>(sec + carry);
  ts.tv_nsec = static_cast<long>(nsec);
}

// The mode's hexadecimal digits (0x755) as permission bits (0755).
mode_t permissionBits(std::int32_t hexMode) {
  auto m = static_cast<std::uint32_t>(hexMode);
  return static_cast<mode_t>((((m >> 8) & 7u) << 6) | (((m >> 4) & 7u) << 3) | (m & 7u));
}

void* opInit(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  Mount* m = currentMount();
  // Truncation on open arrives as its own setattr (the truncate callback)
  // rather than as a flag of the open request.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_ATOMIC_O_TRUNC);
  // Reads through the kernel's cache are "background" requests, of which
  // the kernel passes only max_background (12 by default) at a time, the
  // rest queued in order: with many files read at once, the next read of a
  // file whose bytes have arrived would wait behind the reads of files still
  // waiting for their download. As many pass as there are threads.
  conn->max_background = kMaxThreads;
  conn->congestion_threshold = kMaxThreads * 3 / 4;
  // Unlinking an open file renames it to a hidden name that keeps serving
  // its handles (see the top of this file); hard_remove would take its path
  // away, and every later request of its handles would fail.
  cfg->hard_remove = 0;
  cfg->nullpath_ok = 0;
  // Inode numbers are the volume's own (ItemNumbers), not
  // libfuse's node numbers, which change when the kernel forgets a path.
  cfg->use_ino = 1;
  // Items belong to the user who mounted the volume.
  cfg->set_uid = 1;
  cfg->uid = m->uid;
  cfg->set_gid = 1;
  cfg->gid = m->gid;
  {
    std::lock_guard lock(m->mu);
    m->initialized = true;
  }
  m->cv.notify_all();
  return m;
}

int opGetattr(const char* path, struct stat* st, struct fuse_file_info* /*fi*/) {
  Mount* m = currentMount();
  Serving serving(m);
  if (overlong(path)) return -ENAMETOOLONG;
  if (m->table.getattr == nullptr) return -ENOSYS;
  // libfuse looks for a free hidden name before it renames a removed open
  // file: such a name is there only while a file is open under it.
  if (path != nullptr && korimo::platform::isRemovedOpenFilePath(path) && !m->isOpen(path)) return -ENOENT;
  hvdStatRecord rec{};
  int err = 0;
  // The number is taken before the item is looked up, so that an item
  // renamed meanwhile answers its own number, not that of its old name.
  const std::uint64_t number = path != nullptr ? m->numbers.numberOf(path) : 0;
  if (!m->table.getattr(path, &rec, &err, m->table.delegate)) return kernelError(err);
  // Taken after the item was looked up, which may have found it replaced:
  // then the new version's attributes are not the old inode's.
  if (korimo::platform::servingAnEarlierInode(m->numbers, path)) return -EIO;
  if (path != nullptr) korimo::platform::answerItemGeneration(m->numbers, path);
  // The record's kind, permissions, size and modification time; the rest
  // of the answer (link count, access and change times) is what every
  // volume shows on both mount routes.
  korimo::platform::ShownItem item;
  switch (rec.type) {
    case 1:
      item.kind = korimo::platform::ShownItemKind::folder;
      break;
    case 4:
      item.kind = korimo::platform::ShownItemKind::symbolicLink;
      break;
    default:
      break;
  }
  item.permissions = permissionBits(rec.mode);
  item.size = rec.size;
  fillTime(item.modified, rec.mtime_sec, rec.mtime_nsec);
  korimo::platform::fillShownStat(item, {m->uid, m->gid}, st);
  if (path != nullptr) st->st_ino = static_cast<ino_t>(number);
  return 0;
}

int opTruncate(const char* path, off_t size, struct fuse_file_info* fi);

// Opening needs no state; it checks that the item (still) exists and
// carries out a truncation asked for with the open.
int opOpen(const char* path, struct fuse_file_info* fi) {
  // An open of the inode of a version another client replaced: the kernel
  // tries once more after looking the path up, which gives it the new one.
  if (korimo::platform::servingAnEarlierInode(currentMount()->numbers, path)) return -ESTALE;
  struct stat st;
  int res = opGetattr(path, &st, nullptr);
  // ... also when the look found it replaced just now.
  if (res == -EIO && korimo::platform::servingAnEarlierInode(currentMount()->numbers, path)) return -ESTALE;
  if (res == 0 && fi != nullptr && (fi->flags & O_TRUNC) != 0 && st.st_size != 0) res = opTruncate(path, 0, fi);
  if (res == 0) {
    currentMount()->opened(path);
    currentMount()->recordOpenFile(path, fi);
  }
  return res;
}

int opRelease(const char* path, struct fuse_file_info* fi) {
  currentMount()->released(path);
  if (std::unique_ptr<OpenFile> file = currentMount()->takeOpenFile(fi)) file->drop();
  return 0;
}

int opRead(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  Mount* m = currentMount();
  Serving serving(m);
  ServingOpenFile servingFile(fi);
  if (overlong(path)) return -ENAMETOOLONG;
  if (m->table.read == nullptr) return -ENOSYS;
  int err = 0;
  std::int64_t n = m->table.read(path, buf, offset, size, &err, m->table.delegate);
  if (n < 0) return kernelError(err);
  return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), size));
}

int opWrite(const char* path, const char* buf, size_t size, off_t offset,
            struct fuse_file_info* fi) {
  Mount* m = currentMount();
  Serving serving(m);
  ServingOpenFile servingFile(fi);
  if (overlong(path)) return -ENAMETOOLONG;
  if (m->table.write == nullptr) return -ENOSYS;
  int err = 0;
  std::int64_t n = m->table.write(path, buf, offset, size, &err, m->table.delegate);
  if (n < 0) return kernelError(err);
  // Nothing written: report the failure rather than a 0 the writer would
  // retry forever. A partial write is answered as such; the writer learns
  // the error when it retries the rest.
  if (n == 0 && size > 0) return kernelError(err);
  return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), size));
}

int opSymlink(const char* target, const char* linkPath) {
  Mount* m = currentMount();
  Serving serving(m);
  if (overlong(linkPath)) return -ENAMETOOLONG;
  if (m->table.symlink == nullptr) return -ENOSYS;
  int err = 0;
  return m->table.symlink(linkPath, target, &err, m->table.delegate) ? 0 : kernelError(err);
}

int opReadlink(const char* path, char* buf, size_t size) {
  Mount* m = currentMount();
  Serving serving(m);
  if (overlong(path)) return -ENAMETOOLONG;
  if (m->table.readlink == nullptr) return -ENOSYS;
  if (size == 0) return -EINVAL;
  char* out = nullptr;
  int err = 0;
  int ok = m->table.readlink(path, &out, &err, m->table.delegate);
  if (!ok || out == nullptr) {
    std::free(out);
    if (!ok) return kernelError(err);
    korimo::writeLog(std::string("hvd readlink ") + path + ": answering EIO: the callback gave no destination");
    return -EIO;
  }
  // The callback's buffer holds 1024 bytes.
  std::size_t n = std::min(strnlen(out, 1024), size - 1);
  std::memcpy(buf, out, n);
  buf[n] = '\0';
  std::free(out);
  return 0;
}

// A new item shows its kind's mode whatever mode its create asks for: on a
// volume other users may enter, a create asking for less for them (`umask
// 077`, open with 0600, `mkdir -m 700`) is refused as such a change of mode
// is, before anything is made.
bool refusesNewItemMode(const Mount* m, korimo::platform::ShownItemKind kind, mode_t mode) {
  return m->sharedWithOthers &&
         korimo::platform::takesRightFromOthers(korimo::platform::shownPermissions(kind, std::nullopt), mode);
}

int opCreate(const char* path, mode_t mode, struct fuse_file_info* fi) {
  Mount* m = currentMount();
  Serving serving(m);
  if (overlong(path)) return -ENAMETOOLONG;
  if (m->table.create == nullptr) return -ENOSYS;
  if (refusesNewItemMode(m, korimo::platform::ShownItemKind::file, mode)) return -EPERM;
  int err = 0;
  if (!m->table.create(path, &err, m->table.delegate)) return kernelError(err);
  m->opened(path);
  m->recordOpenFile(path, fi);
  return 0;
}

int opUnlink(const char* path) {
  Mount* m = currentMount();
  Serving serving(m);
  if (overlong(path)) return -ENAMETOOLONG;
  if (m->table.unlink == nullptr) return -ENOSYS;
  int err = 0;
  if (!m->table.unlink(path, &err, m->table.delegate)) return kernelError(err);
  if (path != nullptr) m->numbers.removed(path);
  return 0;
}

int opRename(const char* from, const char* to, unsigned int flags) {
  Mount* m = currentMount();
  Serving serving(m);
  if (overlong(from, to)) return -ENAMETOOLONG;
  if (m->table.rename == nullptr) return -ENOSYS;
  // No-replace: refused with EEXIST when the destination is there (the
  // kernel has checked its own entries already; this catches one it has not
  // seen yet). Exchange cannot be promised by a plain move.
  if ((flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) != 0) return -EINVAL;
  // A hidden name is only for an open file that libfuse hides.
  if (to != nullptr && korimo::platform::isRemovedOpenFilePath(to) &&
      (from == nullptr || !korimo::platform::inSameFolder(from, to) || !m->isOpen(from))) {
    return -EINVAL;
  }
  int err = 0;
  if ((flags & RENAME_NOREPLACE) != 0 && m->table.getattr != nullptr) {
    hvdStatRecord rec{};
    if (m->table.getattr(to, &rec, &err, m->table.delegate)) return -EEXIST;
    if (err != ENOENT) return kernelError(err);
    err = 0;
  }
  if (!m->table.rename(from, to, &err, m->table.delegate)) return kernelError(err);
  if (from != nullptr && to != nullptr) {
    m->moved(from, to);
    m->numbers.moved(from, to);
  }
  return 0;
}

int opTruncate(const char* path, off_t size, struct fuse_file_info* /*fi*/) {
  Mount* m = currentMount();
  Serving serving(m);
  if (overlong(path)) return -ENAMETOOLONG;
  if (m->table.truncate == nullptr) return -ENOSYS;
  if (size < 0) return -EINVAL;
  int err = 0;
  return m->table.truncate(path, static_cast<std::uint64_t>(size), &err, m->table.delegate)
             ? 0
             : kernelError(err);
}

int opFsync(const char* path, int /*datasync*/, struct fuse_file_info* /*fi*/) {
  Mount* m = currentMount();
  Serving serving(m);
  // Without a callback nothing of the file is kept here to be flushed:
  // success is the truth then.
  if (m->table.noop == nullptr) return 0;
  if (overlong(path)) return -ENAMETOOLONG;
  struct Naming {
    explicit Naming(const char* path) { tRequestPath = path; }
    ~Naming() { tRequestPath = nullptr; }
  } naming(path);
  int err = 0;
  return m->table.noop(&err, m->table.delegate) ? 0 : kernelError(err);
}

hvdTimeSpec timeSpecOf(const struct timespec& ts) {
  struct timespec t = ts;
  if (t.tv_nsec == UTIME_NOW) clock_gettime(CLOCK_REALTIME, &t);
  // Times before 1970 travel as the two's complement of their seconds.
  return hvdTimeSpec{static_cast<std::uint64_t>(static_cast<std::int64_t>(t.tv_sec)),
                     static_cast<std::uint64_t>(t.tv_nsec)};
}

int opUtimens(const char* path, const struct timespec tv[2], struct fuse_file_info* /*fi*/) {
  Mount* m = currentMount();
  Serving serving(m);
  if (overlong(path)) return -ENAMETOOLONG;
  if (m->table.utimes == nullptr) return -ENOSYS;
  struct timespec now[2];
  if (tv == nullptr) {
    now[0].tv_sec = now[1].tv_sec = 0;
    now[0].tv_nsec = now[1].tv_nsec = UTIME_NOW;
    tv = now;
  }
  hvdTimeSpec access{};
  hvdTimeSpec modification{};
  const hvdTimeSpec* accessPtr = nullptr;
  const hvdTimeSpec* modificationPtr = nullptr;
  if (tv[0].tv_nsec != UTIME_OMIT) {
    access = timeSpecOf(tv[0]);
    accessPtr = &access;
  }
  if (tv[1].tv_nsec != UTIME_OMIT) {
    modification = timeSpecOf(tv[1]);
    modificationPtr = &modification;
  }
  int err = 0;
  return m->table.utimes(path, accessPtr, modificationPtr, &err, m->table.delegate)
             ? 0
             : kernelError(err);
}

// Modes are not stored: a change of mode succeeds once the item is found
// and changes nothing, except on a volume other users may enter, where a
// mode that would take a right from the group or other users is refused (it
// would not be kept, and `chmod 600` must not pass for making a file private).
int opChmod(const char* path, mode_t mode, struct fuse_file_info* /*fi*/) {
  struct stat st;
  if (int res = opGetattr(path, &st, nullptr); res != 0) return res;
  if (!currentMount()->sharedWithOthers) return 0;
  return korimo::platform::takesRightFromOthers(st.st_mode, mode) ? -EPERM : 0;
}

// Every item belongs to the user who mounted the volume: keeping that owner
// succeeds (once the item is found), any other owner is refused.
int opChown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* /*fi*/) {
  struct stat st;
  if (int res = opGetattr(path, &st, nullptr); res != 0) return res;
  const bool sameUser = uid == static_cast<uid_t>(-1) || uid == st.st_uid;
  const bool sameGroup = gid == static_cast<gid_t>(-1) || gid == st.st_gid;
  return sameUser && sameGroup ? 0 : -EPERM;
}

int opMkdir(const char* path, mode_t mode) {
  Mount* m = currentMount();
  Serving serving(m);
  if (overlong(path)) return -ENAMETOOLONG;
  if (m->table.mkdir == nullptr) return -ENOSYS;
  if (refusesNewItemMode(m, korimo::platform::ShownItemKind::folder, mode)) return -EPERM;
  int err = 0;
  return m->table.mkdir(path, &err, m->table.delegate) ? 0 : kernelError(err);
}

int opRmdir(const char* path) {
  Mount* m = currentMount();
  Serving serving(m);
  if (overlong(path)) return -ENAMETOOLONG;
  if (m->table.rmdir == nullptr) return -ENOSYS;
  int err = 0;
  if (!m->table.rmdir(path, &err, m->table.delegate)) return kernelError(err);
  if (path != nullptr) m->numbers.removed(path);
  return 0;
}

int opStatfs(const char* path, struct statvfs* st) {
  Mount* m = currentMount();
  Serving serving(m);
  if (m->table.statfs == nullptr) return -ENOSYS;
  std::uint64_t out[2] = {0, 0};
  int err = 0;
  if (!m->table.statfs(path, out, &err, m->table.delegate)) return kernelError(err);
  std::memset(st, 0, sizeof *st);
  st->f_bsize = kBlockSize;
  st->f_frsize = kBlockSize;
  st->f_blocks = static_cast<fsblkcnt_t>(out[1] / kBlockSize);
  st->f_bfree = static_cast<fsblkcnt_t>(out[0] / kBlockSize);
  st->f_bavail = st->f_bfree;
  st->f_namemax = korimo::platform::maxNameBytes;
  return 0;
}

// The names a readdir callback appends, collected before they go to the
// kernel with their numbers.
int appendToNames(void* context, const char* name) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(name);
  return 0;
}

// Names a lookup answers that no listing shows: removed open files.
bool keepsNumberUnlisted(const std::string& name) { return korimo::platform::isRemovedOpenFileName(name); }

int opReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t /*offset*/,
              struct fuse_file_info* /*fi*/, enum fuse_readdir_flags /*flags*/) {
  Mount* m = currentMount();
  Serving serving(m);
  if (overlong(path)) return -ENAMETOOLONG;
  if (m->table.readdir == nullptr) return -ENOSYS;
  std::vector<std::string> appended;
  hvdContents contents{&appended, appendToNames, 0};
  int err = 0;
  const std::uint64_t mark = m->numbers.begin();
  if (!m->table.readdir(path, &contents, &err, m->table.delegate)) return kernelError(err);
  // "." and ".." (appended by the callback) are the kernel's; every other
  // name carries the number a lookup of it answers.
  std::vector<std::string> items;
  items.reserve(appended.size());
  for (const std::string& name : appended) {
    if (name != "." && name != ".." && !name.empty() && name.find('/') == std::string::npos) items.push_back(name);
  }
  std::vector<std::uint64_t> numbers;
  if (path != nullptr) numbers = m->numbers.listed(path, items, mark, keepsNumberUnlisted, contents.incomplete == 0);
  std::size_t next = 0;
  struct stat entry {};
  for (const std::string& name : appended) {
    const struct stat* given = nullptr;
    if (next < items.size() && next < numbers.size() && name == items[next]) {
      std::memset(&entry, 0, sizeof entry);
      entry.st_ino = static_cast<ino_t>(numbers[next++]);
      given = &entry;
    }
    if (filler(buf, name.c_str(), given, 0, static_cast<enum fuse_fill_dir_flags>(0)) != 0) break;
  }
  return 0;
}

// Fifos, sockets and device nodes cannot be stored (regular files come
// through create): mknod(2)'s answer for an unsupported type.
int opMknod(const char* /*path*/, mode_t /*mode*/, dev_t /*device*/) { return -EPERM; }

// A request about the inode of a file another client replaced since (see
// EntryGenerations.h) answers EIO: the new version's size and bytes are not
// its own, and a change would go to the new one. Opens go on to the new
// inode instead (opOpen).
template <auto op, typename... Rest>
int onCurrentInode(const char* path, Rest... rest) {
  if (korimo::platform::servingAnEarlierInode(currentMount()->numbers, path)) return -EIO;
  return op(path, rest...);
}

struct fuse_operations makeOperations() {
  struct fuse_operations ops;
  std::memset(&ops, 0, sizeof ops);
  ops.init = opInit;
  ops.getattr = onCurrentInode<opGetattr, struct stat*, struct fuse_file_info*>;
  ops.open = opOpen;
  ops.release = opRelease;
  ops.read = onCurrentInode<opRead, char*, size_t, off_t, struct fuse_file_info*>;
  ops.write = onCurrentInode<opWrite, const char*, size_t, off_t, struct fuse_file_info*>;
  ops.symlink = opSymlink;
  ops.mknod = opMknod;
  ops.readlink = opReadlink;
  ops.create = opCreate;
  ops.unlink = opUnlink;
  ops.rename = opRename;
  ops.truncate = onCurrentInode<opTruncate, off_t, struct fuse_file_info*>;
  ops.fsync = onCurrentInode<opFsync, int, struct fuse_file_info*>;
  ops.utimens = onCurrentInode<opUtimens, const struct timespec*, struct fuse_file_info*>;
  ops.chmod = onCurrentInode<opChmod, mode_t, struct fuse_file_info*>;
  ops.chown = onCurrentInode<opChown, uid_t, gid_t, struct fuse_file_info*>;
  ops.mkdir = opMkdir;
  ops.rmdir = opRmdir;
  ops.statfs = opStatfs;
  ops.readdir = opReaddir;
  return ops;
}

// ---- the kernel's mount table -----------------------------------------------

// Undoes the octal escapes (\040 ...) of /proc/self/mountinfo.
std::string unescapeMountField(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool octal = s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
                 s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7';
    if (octal) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The device ("major:minor") of the topmost mount at `path`, when that mount
// is one of this library's; none when nothing of ours is mounted there.
std::optional<std::string> hvdMountDevice(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    if (unescapeMountField(point) != path) continue;
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string fstype;
    tail >> fstype;
    // A later line for the same point is a mount on top of the earlier one.
    found = (fstype == "fuse.hvd") ? std::optional<std::string>(device) : std::nullopt;
  }
  return found;
}

// Runs fusermount3 -u -z on `path` (for a mount made without root rights),
// waiting for its exit (not looking on a timer) at most the deadline.
bool runFusermountDetach(const std::string& path) {
  return static_cast<bool>(
      korimo::platform::runProgram({"fusermount3", "-u", "-q", "-z", "--", path}, kFusermountDeadlineMs));
}

// Takes the volume out of the file tree. Once no process uses it any more the
// kernel ends the connection, and with it the request loop.
void detachMount(Mount& m) {
  std::string device;
  {
    std::lock_guard lock(m.mu);
    device = m.device;
  }
  auto current = hvdMountDevice(m.mountPath);
  // Already gone, or something else mounted there now: leave it alone.
  if (!current || (!device.empty() && *current != device)) return;
  if (umount2(m.mountPath.c_str(), MNT_DETACH) == 0) return;
  if (errno == EPERM || errno == EACCES) runFusermountDetach(m.mountPath);
}

// Ends the connection at once (where the fuse control filesystem is mounted):
// requests still pending fail and the loop ends.
void abortConnection(const std::string& device) {
  unsigned major = 0;
  unsigned minor = 0;
  if (std::sscanf(device.c_str(), "%u:%u", &major, &minor) != 2) return;
  std::string path = "/sys/fs/fuse/connections/" + std::to_string((major << 20) | minor) + "/abort";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs("1", f);
    std::fclose(f);
  }
}

// Waits (by the process clock) until the loop of `m` has ended.
bool waitForLoopEnd(Mount& m, std::chrono::nanoseconds span) {
  std::unique_lock lock(m.mu);
  return korimo::Clock::shared().waitFor(m.cv, lock, span, [&] { return m.loopEnded; });
}

// Detaches the volume and waits, bounded, for its request loop to end. From
// a request thread of this very volume it does not wait (the loop cannot end
// while this request runs).
void takeDown(Mount& m) {
  detachMount(m);
  if (tServing == &m) return;
  if (waitForLoopEnd(m, kLoopEndDeadline)) return;
  std::string device;
  {
    std::lock_guard lock(m.mu);
    device = m.device;
  }
  abortConnection(device);
  if (waitForLoopEnd(m, kAbortDeadline)) return;
  setLastError("the volume at " + m.mountPath +
               " is still in use; it is detached and goes when its last user lets go");
}

void runLoop(std::shared_ptr<Mount> m) {
  // A loop that cannot start ends at once; the mount then fails (no init).
  struct fuse_loop_config* cfg = fuse_loop_cfg_create();
  if (cfg != nullptr) {
    fuse_loop_cfg_set_clone_fd(cfg, 0);
    fuse_loop_cfg_set_max_threads(cfg, kMaxThreads);
    fuse_loop_cfg_set_idle_threads(cfg, kMaxIdleThreads);
    fuse_loop_mt(m->fuse, cfg);
    fuse_loop_cfg_destroy(cfg);
  }
  // The loop ends when the kernel has ended the connection. fuse_unmount then
  // only closes the device; it unmounts only a connection that is still
  // alive (a loop that failed on its own).
  struct fuse* ended = nullptr;
  {
    std::unique_lock lock(m->fuseMu);
    ended = std::exchange(m->fuse, nullptr);
  }
  fuse_unmount(ended);
  fuse_destroy(ended);
  // No request is left: files still open are never released by the kernel.
  for (std::unique_ptr<OpenFile>& file : m->takeLeftoverOpenFiles()) file->drop();
  {
    std::lock_guard lock(m->mu);
    m->loopEnded = true;
  }
  m->cv.notify_all();
}

// Makes `path` and its missing parents (mode 0700).
bool makeFolders(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  if (errno != ENOENT) return false;
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !makeFolders(path.substr(0, slash))) return false;
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// The option value escaped for libfuse's "-o" parser.
std::string escapeOption(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string errnoText(int code) { return std::strerror(code); }

int64_t mountVolume(const hvdMountTable* table, const char* volumeName, unsigned flags) {
  if (table == nullptr || table->mountPath == nullptr || table->mountPath[0] != '/') {
    setLastError("no mount table or mount path is not absolute");
    return -1;
  }
  auto m = std::make_shared<Mount>();
  m->table = *table;
  m->volumeName = volumeName != nullptr ? volumeName : "";
  const korimo::platform::VolumeOwner owner = korimo::platform::volumeOwner();
  m->uid = owner.uid;
  m->gid = owner.gid;
  std::string requested = table->mountPath;
  m->table.mountPath = nullptr;  // the copy must not point at the caller's text

  // The mount folder itself is never reached through a link.
  struct stat placed;
  if (lstat(requested.c_str(), &placed) == 0 && S_ISLNK(placed.st_mode)) {
    setLastError("cannot make the mount folder " + requested + ": it is a symbolic link");
    return -1;
  }
  if (!makeFolders(requested)) {
    setLastError("cannot make the mount folder " + requested + ": " + errnoText(errno));
    return -1;
  }
  char* canonical = realpath(requested.c_str(), nullptr);
  if (canonical == nullptr) {
    setLastError("cannot resolve the mount folder " + requested + ": " + errnoText(errno));
    return -1;
  }
  m->mountPath = canonical;
  std::free(canonical);
  m->table.mountPath = m->mountPath.c_str();

  std::string options = "subtype=hvd";
  if (!m->volumeName.empty()) options += ",fsname=" + escapeOption(m->volumeName);
  const bool allowOther = (flags & HVD_MOUNT_ALLOW_OTHER) != 0;
  if (allowOther) options += ",allow_other,default_permissions";
  m->sharedWithOthers = allowOther;
  std::string arg0 = "hvd";
  std::string argO = "-o";
  std::vector<char*> argv = {arg0.data(), argO.data(), options.data(), nullptr};
  struct fuse_args args = FUSE_ARGS_INIT(3, argv.data());
  struct fuse_operations ops = makeOperations();
  m->fuse = fuse_new(&args, &ops, sizeof ops, m.get());
  fuse_opt_free_args(&args);
  if (m->fuse == nullptr) {
    setLastError("cannot set up the volume " + m->mountPath);
    return -1;
  }
  if (fuse_mount(m->fuse, m->mountPath.c_str()) != 0) {
    int code = errno;
    fuse_destroy(m->fuse);
    m->fuse = nullptr;
    setLastError("cannot mount at " + m->mountPath + (code != 0 ? ": " + errnoText(code) : "") +
                 (allowOther && geteuid() != 0 ? " (sharing with other users needs user_allow_other in /etc/fuse.conf)"
                                               : ""));
    return -1;
  }
  (void)korimo::platform::hookDeviceTraffic(m->fuse);
  try {
    std::thread(runLoop, m).detach();
  } catch (const std::exception& e) {
    fuse_unmount(m->fuse);  // no loop runs yet: this only undoes the mount
    fuse_destroy(m->fuse);
    m->fuse = nullptr;
    setLastError(std::string("cannot start the request loop: ") + e.what());
    return -1;
  }

  bool initialized = false;
  {
    std::unique_lock lock(m->mu);
    m->cv.wait_for(lock, kInitDeadline, [&] { return m->initialized || m->loopEnded; });
    initialized = m->initialized && !m->loopEnded;
  }
  if (!initialized) {
    takeDown(*m);
    setLastError("the kernel did not take the volume at " + m->mountPath);
    return -1;
  }
  auto device = hvdMountDevice(m->mountPath);
  {
    std::lock_guard lock(m->mu);
    m->device = device.value_or("");
  }
  std::lock_guard lock(gMountsLock);
  gMounts.push_back(m);
  return static_cast<int64_t>(gMounts.size() - 1);
}

// The mounted volume of `handle`; null for an unknown one.
std::shared_ptr<Mount> mountOfHandle(int64_t handle) {
  std::lock_guard lock(gMountsLock);
  if (handle < 0 || static_cast<std::uint64_t>(handle) >= gMounts.size()) return nullptr;
  return gMounts[static_cast<std::size_t>(handle)];
}

void invalidateItem(int64_t handle, const char* path) {
  const std::shared_ptr<Mount> m = mountOfHandle(handle);
  if (!m || path == nullptr) return;
  std::shared_lock lock(m->fuseMu);
  if (m->fuse == nullptr) return;
  // -ENOENT only means the kernel holds nothing for that path.
  (void)fuse_invalidate_path(m->fuse, path);
}

void renewItem(int64_t handle, const char* path, const char* gone) {
  const std::shared_ptr<Mount> m = mountOfHandle(handle);
  if (!m || path == nullptr) return;
  m->numbers.renewed(path, gone != nullptr ? gone : "");
}

void unmountVolume(int64_t handle) {
  std::shared_ptr<Mount> m;
  {
    std::lock_guard lock(gMountsLock);
    if (handle >= 0 && static_cast<std::uint64_t>(handle) < gMounts.size()) {
      m = std::move(gMounts[static_cast<std::size_t>(handle)]);
      gMounts[static_cast<std::size_t>(handle)] = nullptr;
    }
  }
  if (!m) {
    setLastError("no volume is mounted under handle " + std::to_string(handle));
    return;
  }
  takeDown(*m);
}

}  // namespace

// No exception may leave these functions: their callers are C.
extern "C" {

int64_t hvd_mount2(const hvdMountTable* table, const char* volumeName, int dontBrowse) {
  return hvd_mount3(table, volumeName, dontBrowse, 0);
}

int64_t hvd_mount3(const hvdMountTable* table, const char* volumeName, int /*dontBrowse*/, unsigned flags) {
  // dontBrowse: volumes under a hidden folder are left out of file-manager
  // sidebars anyway; there is nothing more to ask of the kernel.
  try {
    return mountVolume(table, volumeName, flags);
  } catch (const std::exception& e) {
    setLastError(std::string("cannot mount: ") + e.what());
    return -1;
  }
}

void hvd_unmount(int64_t handle) {
  try {
    unmountVolume(handle);
  } catch (const std::exception& e) {
    setLastError(std::string("cannot unmount: ") + e.what());
  }
}

void hvd_invalidate(int64_t handle, const char* path) {
  try {
    invalidateItem(handle, path);
  } catch (const std::exception& e) {
    setLastError(std::string("cannot invalidate: ") + e.what());
  }
}

void hvd_renew(int64_t handle, const char* path, const char* gone) {
  try {
    renewItem(handle, path, gone);
  } catch (const std::exception& e) {
    setLastError(std::string("cannot renew: ") + e.what());
  }
}

void hvd_perror(const char* prefix) try {
  std::string line;
  if (prefix != nullptr && prefix[0] != '\0') line = std::string(prefix) + ": ";
  line += tLastError.empty() ? std::string("no error") : tLastError;
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
} catch (...) {
}

void hvdcontents_append(void* contents, const char* name) {
  if (contents == nullptr || name == nullptr) return;
  auto* c = static_cast<hvdContents*>(contents);
  if (c->append != nullptr) c->append(c->context, name);
}

void hvdcontents_incomplete(void* contents) {
  if (contents != nullptr) static_cast<hvdContents*>(contents)->incomplete = 1;
}

const char* hvd_request_path(void) { return tRequestPath; }

void* hvd_open_value(void) {
  OpenFile* file = tOpenFile;
  if (file == nullptr) return nullptr;
  std::lock_guard lock(file->mu);
  return file->value;
}

void hvd_set_open_observer(hvd_open_observer observer) { gOpenObserver.store(observer); }

void* hvd_keep_open_value(void* value, void (*release)(void* value)) {
  OpenFile* file = tOpenFile;
  if (file == nullptr) return nullptr;
  std::lock_guard lock(file->mu);
  if (file->value == nullptr) {
    file->value = value;
    file->release = release;
  }
  return file->value;
}

}  // extern "C"

// The HVD library mounted for real: C callbacks over an in-memory tree,
// exercised through the kernel with ordinary system calls.
#include "kernel/hvd/hvd.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Clock.h"
#include "support/FileContents.h"
#include "support/TempDir.h"
#include "support/TestChild.h"

// Builds a small file tree in memory, gives the library a table of C callbacks over it and checks
// what system calls on the mount then see. A test typically fills a MemFs and calls the fixture's
// `mount`; from then on a call such as `stat` travels through the kernel and the library to a
// callback, which finds its MemFs in the last argument. Callbacks can run at the same time on
// other threads, so after mounting, the tree is touched only under `MemFs::mu`. The tree must
// outlive the mount, which is why TearDown unmounts first. One test runs this program again as a
// child that aborts.
extern char** environ;

namespace {

// ---- the in-memory volume ------------------------------------------------------

struct Node {
  int type = 0;  // 0 file, 1 folder, 4 link
  // Permissions are written as hex digits that read like the octal ones: 0x644 stands for 0644.
  // StatDecodesTheRecord checks this with 0x640, which must come back as 0640.
  std::int32_t mode = 0x644;
  std::string data;  // file contents or link destination
  std::int64_t mtimeSec = 1000;
  std::int64_t mtimeNsec = 0;
};

// Lock: mu guards nodes, failures, the gate and the sizes.
struct MemFs {
  std::mutex mu;
  // Carries both signals of the slow read: the callback tells that it has entered, and the test
  // tells that the gate is open.
  std::condition_variable cv;
  // The root has to exist from the start, as addNode looks for a parent and memGetattr looks up
  // "/" like any other path.
  std::map<std::string, Node> nodes{{"/", Node{1, 0x755, {}, 1000, 0}}};
  // path -> code every callback stores for it
  std::map<std::string, int> failures;
  std::uint64_t freeBytes = 0;
  std::uint64_t totalBytes = 0;
  // A read of "/slow" waits until the gate opens.
  bool slowEntered = false;
  bool gateOpen = false;
  // A read of "/unmount-me" unmounts this handle from inside the request.
  std::atomic<std::int64_t> selfHandle{-1};

  // The caller holds `mu`. Presence decides, not the value, so a planted 0 is a failure too.
  // Consulted by getattr, read, write, unlink, readdir, by rename for its source, and through
  // addNode by create, mkdir and symlink.
  bool failed(const std::string& path, int* err) {
    auto it = failures.find(path);
    if (it == failures.end()) return false;
    *err = it->second;
    return true;
  }
};

// `d` is the pointer that tableFor stores in both `delegate` and `delegate2`, so the cast holds
// whichever of them a callback is given.
MemFs& fsOf(void* d) { return *static_cast<MemFs*>(d); }

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  // "/made/link" gives "/made". In "/new.txt" the slash is at 0 and substr would give an empty
  // string, so the root is named outright.
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Callbacks with an int result answer 1 for success and 0 for failure; memRead and memWrite answer
// a byte count or -1 instead. The pair here is ordered free bytes first, then total.
int memStatfs(const char*, uint64_t out[2], int*, void* d) {
  std::lock_guard<std::mutex> lock(fsOf(d).mu);
  out[0] = fsOf(d).freeBytes;
  out[1] = fsOf(d).totalBytes;
  return 1;
}

int memGetattr(const char* path, hvdStatRecord* out, int* err, void* d) {
  MemFs& fs = fsOf(d);
  std::lock_guard<std::mutex> lock(fs.mu);
  if (fs.failed(path, err)) return 0;
  auto it = fs.nodes.find(path);
  if (it == fs.nodes.end()) {
    *err = ENOENT;
    return 0;
  }
  const Node& n = it->second;
  *out = hvdStatRecord{};
  // The record was cleared just above, so fields that are not filled in here are zero rather than
  // left over.
  out->type = n.type;
  out->mode = n.mode;
  out->size = out->size2 = n.data.size();
  // A node keeps a single time, which serves as access, modification and change time alike.
  out->atime_sec = out->mtime_sec = out->ctime_sec = n.mtimeSec;
  out->atime_nsec = out->mtime_nsec = out->ctime_nsec = n.mtimeNsec;
  return 1;
}

int64_t memRead(const char* path, char* buf, int64_t offset, uint64_t size, int* err, void* d) {
  MemFs& fs = fsOf(d);
  std::string p = path;
  // Handled before `mu` is taken, so the unmount does not run under a lock that other callbacks
  // need. `selfHandle` is atomic because it is read here without that lock.
  if (p == "/unmount-me") {
    hvd_unmount(fs.selfHandle.load());
    std::memcpy(buf, "bye", std::min<uint64_t>(size, 3));
    return std::min<uint64_t>(size, 3);
  }
  std::unique_lock<std::mutex> lock(fs.mu);
  if (p == "/slow") {
    // Announced before the wait, so a test can tell that the request has reached the callback.
    fs.slowEntered = true;
    fs.cv.notify_all();
    // Waiting gives up `mu`, so callbacks for other paths go on meanwhile. If the gate stays shut,
    // the request ends with ETIMEDOUT after 20 seconds instead of hanging.
    if (!fs.cv.wait_for(lock, std::chrono::seconds(20), [&] { return fs.gateOpen; })) {
      *err = ETIMEDOUT;
      return -1;
    }
  }
  if (fs.failed(p, err)) return -1;
  auto it = fs.nodes.find(p);
  if (it == fs.nodes.end()) {
    *err = ENOENT;
    return -1;
  }
  const std::string& data = it->second.data;
  // Must come before the subtraction below, which would wrap round for an offset past the end.
  // Answering 0 marks the end of the file.
  if (static_cast<uint64_t>(offset) >= data.size()) return 0;
  // A request for 4096 bytes at offset 0 of "hello" gives min(4096, 5) = 5.
  uint64_t n = std::min<uint64_t>(size, data.size() - static_cast<uint64_t>(offset));
  std::memcpy(buf, data.data() + offset, n);
  return static_cast<int64_t>(n);
}

int64_t memWrite(const char* path, const char* buf, int64_t offset, uint64_t size, int* err,
                 void* d) {
  MemFs& fs = fsOf(d);
  std::lock_guard<std::mutex> lock(fs.mu);
  if (fs.failed(path, err)) return -1;
  auto it = fs.nodes.find(path);
  if (it == fs.nodes.end()) {
    *err = ENOENT;
    return -1;
  }
  std::string& data = it->second.data;
  // Pads with zero bytes if the write ends past the data. Writing "J" at 0 into "hello" ends at 1,
  // so the length stays 5 and the result is "Jello".
  if (data.size() < offset + size) data.resize(offset + size);
  std::memcpy(data.data() + offset, buf, size);
  return static_cast<int64_t>(size);
}

// Shared by create, mkdir and symlink, whose callbacks hold `mu`. A planted code is looked at
// first, so it wins over EEXIST and over a missing parent.
bool addNode(MemFs& fs, const std::string& path, Node node, int* err) {
  if (fs.failed(path, err)) return false;
  if (fs.nodes.count(path) != 0) {
    *err = EEXIST;
    return false;
  }
  if (fs.nodes.count(parentOf(path)) == 0) {
    *err = ENOENT;
    return false;
  }
  fs.nodes[path] = std::move(node);
  return true;
}

int memSymlink(const char* path, const char* destination, int* err, void* d) {
  std::lock_guard<std::mutex> lock(fsOf(d).mu);
  return addNode(fsOf(d), path, Node{4, 0x777, destination, 1000, 0}, err);
}

int memReadlink(const char* path, char** out, int* err, void* d) {
  MemFs& fs = fsOf(d);
  std::lock_guard<std::mutex> lock(fs.mu);
  auto it = fs.nodes.find(path);
  // A missing path gets the same EINVAL as a node that is not a link.
  if (it == fs.nodes.end() || it->second.type != 4) {
    *err = EINVAL;
    return 0;
  }
  // The buffer is zeroed and at most 1023 of its 1024 bytes are filled, so the text ends in a
  // null; a longer destination is cut. It leaves through `out` and is not freed here.
  char* buffer = static_cast<char*>(std::calloc(1024, 1));
  std::memcpy(buffer, it->second.data.data(), std::min<std::size_t>(it->second.data.size(), 1023));
  *out = buffer;
  return 1;
}

int memCreate(const char* path, int* err, void* d) {
  std::lock_guard<std::mutex> lock(fsOf(d).mu);
  return addNode(fsOf(d), path, Node{0, 0x644, {}, 1000, 0}, err);
}

int memMkdir(const char* path, int* err, void* d) {
  std::lock_guard<std::mutex> lock(fsOf(d).mu);
  return addNode(fsOf(d), path, Node{1, 0x755, {}, 1000, 0}, err);
}

int memUnlink(const char* path, int* err, void* d) {
  MemFs& fs = fsOf(d);
  std::lock_guard<std::mutex> lock(fs.mu);
  if (fs.failed(path, err)) return 0;
  auto it = fs.nodes.find(path);
  if (it == fs.nodes.end()) {
    *err = ENOENT;
    return 0;
  }
  fs.nodes.erase(it);
  return 1;
}

int memRmdir(const char* path, int* err, void* d) {
  MemFs& fs = fsOf(d);
  std::lock_guard<std::mutex> lock(fs.mu);
  // The slash keeps siblings apart: for "/made", "/made/link" counts as a child and "/made2" does
  // not.
  std::string prefix = std::string(path) + "/";
  for (const auto& [p, n] : fs.nodes) {
    if (p.compare(0, prefix.size(), prefix) == 0) {
      *err = ENOTEMPTY;
      return 0;
    }
  }
  // Erasing by key answers 1 or 0. In the second case the comma expression stores ENOENT and then
  // yields 0 as the result.
  return fs.nodes.erase(path) == 1 ? 1 : (*err = ENOENT, 0);
}

int memRename(const char* path, const char* newPath, int* err, void* d) {
  MemFs& fs = fsOf(d);
  std::lock_guard<std::mutex> lock(fs.mu);
  if (fs.failed(path, err)) return 0;
  auto it = fs.nodes.find(path);
  if (it == fs.nodes.end()) {
    *err = ENOENT;
    return 0;
  }
  // Copied out because the erase invalidates `it`. Erasing before storing also keeps the node when
  // both paths are the same.
  Node n = it->second;
  fs.nodes.erase(it);
  fs.nodes[newPath] = n;
  return 1;
}

int memTruncate(const char* path, uint64_t size, int* err, void* d) {
  MemFs& fs = fsOf(d);
  std::lock_guard<std::mutex> lock(fs.mu);
  auto it = fs.nodes.find(path);
  if (it == fs.nodes.end()) {
    *err = ENOENT;
    return 0;
  }
  // Cuts the data, or pads it with zero bytes when the new size is larger.
  it->second.data.resize(size);
  return 1;
}

// Answers an fsync with success; the tree lives in memory, so there is nothing to flush.
int memNoop(int*, void*) { return 1; }

// The access time is dropped, as a node has room for only one time.
int memUtimes(const char* path, const void*, const hvdTimeSpec* mtime, int* err, void* d) {
  MemFs& fs = fsOf(d);
  std::lock_guard<std::mutex> lock(fs.mu);
  auto it = fs.nodes.find(path);
  if (it == fs.nodes.end()) {
    *err = ENOENT;
    return 0;
  }
  // Without a modification time the stored one stays, and the call still succeeds.
  if (mtime != nullptr) {
    it->second.mtimeSec = static_cast<std::int64_t>(mtime->sec);
    it->second.mtimeNsec = static_cast<std::int64_t>(mtime->nsec);
  }
  return 1;
}

int memReaddir(const char* path, void* contents, int* err, void* d) {
  MemFs& fs = fsOf(d);
  std::lock_guard<std::mutex> lock(fs.mu);
  if (fs.failed(path, err)) return 0;
  std::string prefix = std::string(path) == "/" ? "/" : std::string(path) + "/";
  // These two have no nodes of their own, so they are added by hand; the tests expect them in a
  // listing.
  hvdcontents_append(contents, ".");
  hvdcontents_append(contents, "..");
  for (const auto& [p, n] : fs.nodes) {
    // Drops the folder itself and everything outside it; the slash test below then drops deeper
    // nodes. Listing "/" turns "/dir" into "dir", while "/dir/inner" becomes "dir/inner" and is
    // left out.
    if (p.size() <= prefix.size() || p.compare(0, prefix.size(), prefix) != 0) continue;
    std::string name = p.substr(prefix.size());
    if (name.find('/') == std::string::npos) hvdcontents_append(contents, name.c_str());
  }
  return 1;
}

// The table only borrows: it holds a raw pointer into `mountPath` and the address of `fs`. The
// string must live as long as the table is used, and the MemFs as long as the volume is served.
hvdMountTable tableFor(MemFs& fs, const std::string& mountPath) {
  hvdMountTable t{};
  t.statfs = memStatfs;
  t.getattr = memGetattr;
  t.read = memRead;
  t.write = memWrite;
  t.symlink = memSymlink;
  t.readlink = memReadlink;
  t.create = memCreate;
  t.unlink = memUnlink;
  t.rename = memRename;
  t.truncate = memTruncate;
  t.noop = memNoop;
  t.utimes = memUtimes;
  t.mkdir = memMkdir;
  t.rmdir = memRmdir;
  t.readdir = memReaddir;
  t.mountPath = mountPath.c_str();
  t.delegate = &fs;
  t.delegate2 = &fs;
  return t;
}

// ---- the kernel's view ------------------------------------------------------------

struct MountEntry {
  std::string source;
  std::string fstype;
};

// The mount list writes a space as a backslash and the octal digits 040. Read in base 8 that is
// 32, so a name such as "a b" is restored.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs three more characters; a backslash too near the end is copied as it is.
    if (s[i] == '\\' && i + 3 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
      // Moves to the last digit, and the loop's own step then goes past it.
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The topmost mount at `path`, if any.
std::optional<MountEntry> mountAt(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::optional<MountEntry> found;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (unescape(point) != path) continue;
    // A varying number of optional fields stands before " - ", so type and source are found from
    // the separator and not by counting fields.
    std::istringstream tail(line.substr(line.find(" - ") + 3));
    MountEntry e;
    tail >> e.fstype >> e.source;
    e.source = unescape(e.source);
    // Later matches overwrite earlier ones, so the last one listed wins when mounts are stacked on
    // the same folder.
    found = e;
  }
  return found;
}

// An empty set means that the folder could not be opened; one that is merely empty still gives "."
// and "..".
std::set<std::string> folderNames(const std::string& folder) {
  std::set<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) names.insert(e->d_name);
  closedir(dir);
  return names;
}

// ---- fixture -------------------------------------------------------------------------

class HvdLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    // TearDown runs even after a skip; it then finds `mountPath_` empty and the handle at -1, and
    // has nothing to unmount.
    if (fd < 0) GTEST_SKIP() << "/dev/fuse cannot be opened (" << std::strerror(errno) << ")";
    close(fd);
    // The mount list shows resolved paths, so a symbolic link on the way to the temporary folder
    // would keep mountAt from matching. realpath allocates the result, hence the free.
    char* real = realpath(dir_.path().c_str(), nullptr);
    base_ = real;
    std::free(real);
    mountPath_ = base_ + "/vol";
  }

  // Always takes the volume down, even after a failed assertion; detaches
  // lazily as a last resort so no mount outlives the test.
  void TearDown() override {
    if (handle_ >= 0) hvd_unmount(handle_);
    handle_ = -1;
    // The type is compared so that only a volume of this library is detached. Getting this far
    // counts as a test failure, even if the detaching works.
    if (!mountPath_.empty() && mountAt(mountPath_) && mountAt(mountPath_)->fstype == "fuse.hvd") {
      umount2(mountPath_.c_str(), MNT_DETACH);
      ADD_FAILURE() << "the volume was still mounted at the end of the test";
    }
    // The clock is shared by the process, so a scale of 1000 would otherwise carry over into the
    // next test.
    korimo::Clock::shared().setScale(1.0);
  }

  // Remembers the handle for TearDown; it is negative on failure. A test that wants another place
  // changes `mountPath_` first.
  std::int64_t mount(MemFs& fs, const char* volumeName = "vol") {
    hvdMountTable t = tableFor(fs, mountPath_);
    handle_ = hvd_mount2(&t, volumeName, 0);
    return handle_;
  }

  std::string at(const std::string& name) const { return mountPath_ + "/" + name; }

  korimo::test::TempDir dir_{"korimo-hvd"};
  std::string base_;
  std::string mountPath_;
  std::int64_t handle_ = -1;
  // Belongs to the fixture and not to the test body, so it is still alive when TearDown unmounts.
  MemFs fs_;
};

TEST_F(HvdLibraryTest, MountsAtAMissingFolderUnderTheVolumeNameAndUnmounts) {
  // None of these folders exists yet. The space in the volume name comes back from the mount list
  // as an octal escape, which mountAt undoes.
  mountPath_ = base_ + "/a/b/a:b";
  ASSERT_GE(mount(fs_, "a b"), 0);
  auto entry = mountAt(mountPath_);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->fstype, "fuse.hvd");
  EXPECT_EQ(entry->source, "a b");

  hvd_unmount(handle_);
  EXPECT_FALSE(mountAt(mountPath_));
  struct stat st;
  EXPECT_EQ(stat(mountPath_.c_str(), &st), 0);  // the folder stays, empty
  EXPECT_TRUE(folderNames(mountPath_) == (std::set<std::string>{".", ".."}));

  // The handle is spent: a second unmount only records why.
  testing::internal::CaptureStderr();
  hvd_unmount(handle_);
  hvd_perror("again");
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("again: no volume is mounted under handle"), std::string::npos) << printed;
  // Keeps TearDown from using the spent handle once more.
  handle_ = -1;
}

TEST_F(HvdLibraryTest, StatDecodesTheRecord) {
  // Filled before the mount, when no callback can run yet, so the lock is not needed.
  fs_.nodes["/file.txt"] = Node{0, 0x640, "hello", 1234567890, 500000000};
  fs_.nodes["/dir"] = Node{1, 0x750, {}, 1000, 0};
  fs_.nodes["/link"] = Node{4, 0x777, "file.txt", 1000, 0};
  ASSERT_GE(mount(fs_), 0);

  struct stat st;
  ASSERT_EQ(stat(at("file.txt").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
  // memGetattr fills in no owner, yet the file must appear to belong to the user who runs the
  // test.
  EXPECT_EQ(st.st_uid, geteuid());

  ASSERT_EQ(stat(at("dir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // lstat looks at the link itself, where stat would follow it to the file.
  ASSERT_EQ(lstat(at("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  char target[64] = {};
  // 8 is the length of "file.txt". readlink adds no terminator, so the last byte of the zeroed
  // array is held back for it.
  ASSERT_EQ(readlink(at("link").c_str(), target, sizeof target - 1), 8);
  EXPECT_STREQ(target, "file.txt");
}

TEST_F(HvdLibraryTest, ListsReadsWritesAndChangesTheTree) {
  fs_.nodes["/file.txt"] = Node{0, 0x644, "hello", 1000, 0};
  fs_.nodes["/dir"] = Node{1, 0x755, {}, 1000, 0};
  fs_.nodes["/dir/inner"] = Node{0, 0x644, "x", 1000, 0};
  ASSERT_GE(mount(fs_), 0);

  EXPECT_EQ(folderNames(mountPath_), (std::set<std::string>{".", "..", "file.txt", "dir"}));
  EXPECT_EQ(folderNames(at("dir")), (std::set<std::string>{".", "..", "inner"}));
  EXPECT_EQ(korimo::test::fileContents(at("file.txt")), "hello");

  {
    // The inner block closes the stream, so the text has been written out before the file is read
    // again.
    std::ofstream out(at("new.txt"), std::ios::binary);
    out << "written through the kernel";
  }
  EXPECT_EQ(korimo::test::fileContents(at("new.txt")), "written through the kernel");
  {
    // Looks into the tree itself, which proves that the bytes reached memWrite and did not just
    // come back from a kernel cache.
    std::lock_guard<std::mutex> lock(fs_.mu);
    EXPECT_EQ(fs_.nodes["/new.txt"].data, "written through the kernel");
  }

  ASSERT_EQ(truncate(at("new.txt").c_str(), 7), 0) << std::strerror(errno);
  EXPECT_EQ(korimo::test::fileContents(at("new.txt")), "written");

  // The first entry is the access time, left alone by UTIME_OMIT. The second must reach memUtimes
  // with its 250 nanoseconds intact.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 250}};
  ASSERT_EQ(utimensat(AT_FDCWD, at("new.txt").c_str(), times, 0), 0) << std::strerror(errno);
  {
    std::lock_guard<std::mutex> lock(fs_.mu);
    EXPECT_EQ(fs_.nodes["/new.txt"].mtimeSec, 1500000000);
    EXPECT_EQ(fs_.nodes["/new.txt"].mtimeNsec, 250);
  }

  ASSERT_EQ(mkdir(at("made").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(rename(at("new.txt").c_str(), at("made/moved.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(korimo::test::fileContents(at("made/moved.txt")), "written");
  // A relative destination is resolved from the link's own folder, so "moved.txt" leads to
  // "/made/moved.txt".
  ASSERT_EQ(symlink("moved.txt", at("made/link").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(korimo::test::fileContents(at("made/link")), "written");
  // The folder still holds moved.txt and link, so memRmdir refuses; once both are unlinked the
  // same call succeeds.
  EXPECT_EQ(rmdir(at("made").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  ASSERT_EQ(unlink(at("made/moved.txt").c_str()), 0);
  ASSERT_EQ(unlink(at("made/link").c_str()), 0);
  ASSERT_EQ(rmdir(at("made").c_str()), 0) << std::strerror(errno);

  int fd = open(at("file.txt").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, "J", 1, 0), 1);
  EXPECT_EQ(fsync(fd), 0);  // the no-operation slot
  close(fd);
  EXPECT_EQ(korimo::test::fileContents(at("file.txt")), "Jello");
  // Overwriting an existing file truncates it first.
  std::ofstream(at("file.txt"), std::ios::binary | std::ios::trunc) << "hi";
  EXPECT_EQ(korimo::test::fileContents(at("file.txt")), "hi");

  // What was made above is gone again, so the four starting paths must remain. The lock ends with
  // the test body, before TearDown unmounts.
  std::lock_guard<std::mutex> lock(fs_.mu);
  std::set<std::string> paths;
  for (const auto& [p, n] : fs_.nodes) paths.insert(p);
  EXPECT_EQ(paths, (std::set<std::string>{"/", "/file.txt", "/dir", "/dir/inner"}));
  EXPECT_EQ(fs_.nodes["/file.txt"].data, "hi");
}

TEST_F(HvdLibraryTest, StatfsShowsTheCallbackSizes) {
  fs_.freeBytes = 3ULL << 30;
  fs_.totalBytes = 10ULL << 30;
  ASSERT_GE(mount(fs_), 0);
  struct statvfs st;
  ASSERT_EQ(statvfs(mountPath_.c_str(), &st), 0) << std::strerror(errno);
  // Blocks times fragment size gives bytes, so the checks hold for whatever block size the library
  // reports.
  EXPECT_EQ(static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize, 10ULL << 30);
  EXPECT_EQ(static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize, 3ULL << 30);
  EXPECT_EQ(static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize, 3ULL << 30);
}

TEST_F(HvdLibraryTest, StoredErrorCodesReachTheCallerAsErrnoOrEIO) {
  struct Case {
    int stored;
    int seen;
  };
  // A failing callback that stores 0 must not look like success to the caller, so it has to arrive
  // as EIO, like the other values here that are not passed on.
  const Case cases[] = {
      {ENOENT, ENOENT}, {EACCES, EACCES}, {ETIMEDOUT, ETIMEDOUT}, {ENOTSUP, ENOTSUP},
      {-1, EIO},        {0, EIO},         {4095, EIO},          {5000, EIO},
  };
  for (const Case& c : cases) {
    // These paths need no nodes, as memGetattr looks for a planted code before it looks for the
    // node.
    fs_.failures["/bad" + std::to_string(c.stored)] = c.stored;
  }
  fs_.nodes["/readfails"] = Node{0, 0x644, "data", 1000, 0};
  ASSERT_GE(mount(fs_), 0);

  for (const Case& c : cases) {
    struct stat st;
    // Cleared so that a code left by the previous round cannot pass for this one.
    errno = 0;
    EXPECT_EQ(stat(at("bad" + std::to_string(c.stored)).c_str(), &st), -1);
    EXPECT_EQ(errno, c.seen) << "stored " << c.stored;
  }
  // The same passthrough for a failing read and a failing mkdir.
  int fd = open(at("readfails").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  {
    std::lock_guard<std::mutex> lock(fs_.mu);
    // Planted only after the open, because memGetattr answers with the same code and could make
    // the open itself fail.
    fs_.failures["/readfails"] = EPERM;
  }
  char buf[8];
  EXPECT_EQ(read(fd, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EPERM);
  close(fd);
  {
    std::lock_guard<std::mutex> lock(fs_.mu);
    // The code answers both a lookup of the name through memGetattr and the creation through
    // addNode, so EROFS is seen whichever comes first.
    fs_.failures["/newdir"] = EROFS;
  }
  EXPECT_EQ(mkdir(at("newdir").c_str(), 0755), -1);
  EXPECT_EQ(errno, EROFS);
}

TEST_F(HvdLibraryTest, RequestsRunConcurrently) {
  fs_.nodes["/slow"] = Node{0, 0x644, "slow data", 1000, 0};
  fs_.nodes["/quick"] = Node{0, 0x644, "quick", 1000, 0};
  ASSERT_GE(mount(fs_), 0);

  std::string slowRead;
  // Needs a thread of its own, as the read blocks until the gate opens.
  std::thread reader([&] { slowRead = korimo::test::fileContents(at("slow")); });
  {
    std::unique_lock<std::mutex> lock(fs_.mu);
    // Once this holds, the slow request sits in its callback with `mu` given up. The predicate
    // also covers a request that got there before this wait began.
    ASSERT_TRUE(fs_.cv.wait_for(lock, std::chrono::seconds(10), [&] { return fs_.slowEntered; }));
  }
  // Another request is answered while the first one waits in its callback.
  EXPECT_EQ(korimo::test::fileContents(at("quick")), "quick");
  {
    std::lock_guard<std::mutex> lock(fs_.mu);
    // Set under the lock; otherwise the callback could test the flag, miss the notification and
    // sleep on until its timeout.
    fs_.gateOpen = true;
  }
  fs_.cv.notify_all();
  reader.join();
  EXPECT_EQ(slowRead, "slow data");
}

TEST_F(HvdLibraryTest, UnmountFromInsideARequestDoesNotWaitOnItself) {
  fs_.nodes["/unmount-me"] = Node{0, 0x644, "bye", 1000, 0};
  ASSERT_GE(mount(fs_), 0);
  // The handle is known only after the mount and must be in place before the read that uses it.
  fs_.selfHandle = handle_;
  char buf[8] = {};
  int fd = open(at("unmount-me").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto started = std::chrono::steady_clock::now();
  (void)read(fd, buf, sizeof buf);  // detaches the volume from inside the request
  close(fd);
  // An unmount that waited for running requests would wait for the very one that called it; the
  // limit catches that.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(mountAt(mountPath_));
  handle_ = -1;
}

TEST_F(HvdLibraryTest, UnmountOfABusyVolumeDetachesItAndReturnsInTime) {
  // The volume keeps serving its last user after the unmount returns, so its
  // tree lives as long as the process.
  static MemFs busyFs;
  busyFs.nodes["/open.txt"] = Node{0, 0x644, "still here", 1000, 0};
  ASSERT_GE(mount(busyFs), 0);
  // The open descriptor is what keeps the volume busy.
  int fd = open(at("open.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  korimo::Clock::shared().setScale(1000.0);  // the unmount's deadlines pass in milliseconds
  // Measured with the steady clock, as the shared clock is sped up here and would not show real
  // time.
  auto started = std::chrono::steady_clock::now();
  hvd_unmount(handle_);
  handle_ = -1;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(mountAt(mountPath_));

  char buf[32] = {};
  // The detached volume can no longer be reached by path, but the open descriptor still leads to
  // it. "still here" has 10 bytes.
  EXPECT_EQ(pread(fd, buf, sizeof buf - 1, 0), 10);
  EXPECT_STREQ(buf, "still here");
  close(fd);
}

// A process that dies while its main thread waits on a read its own volume
// never answers (another thread aborts).
const bool stuckReaderRegistered = korimo::test::registerTestChild("stuck-on-own-volume", [] {
  static MemFs fs;  // serves until the process ends
  fs.nodes["/slow"] = Node{0, 0x644, "never read", 1000, 0};
  const std::string path = std::getenv("KORIMO_TEST_MOUNT_PATH");
  hvdMountTable t = tableFor(fs, path);
  // Neither this return nor the one at the end raises SIGABRT, so the parent's check on the signal
  // would fail.
  if (hvd_mount2(&t, "vol", 0) < 0) return 3;
  std::thread([] {
    std::unique_lock<std::mutex> lock(fs.mu);
    // Waits until the main thread's read has reached the callback. The gate is not opened in this
    // process, so that read is still pending when the abort comes.
    fs.cv.wait(lock, [] { return fs.slowEntered; });
    // The wait has taken `mu` again, so the slow callback cannot finish in the meantime.
    std::abort();
  }).detach();
  (void)korimo::test::fileContents(path + "/slow");
  return 4;
});

TEST_F(HvdLibraryTest, AProcessThatDiesWhileWaitingOnItsOwnVolumeEnds) {
  // Kept in a named string because `env` holds a pointer into it until the spawn is done.
  const std::string mountEnv = "KORIMO_TEST_MOUNT_PATH=" + mountPath_;
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  // Selects the child registered above; argv carries nothing but the program's name.
  env.push_back(const_cast<char*>("KORIMO_TEST_CHILD=stuck-on-own-volume"));
  env.push_back(const_cast<char*>(mountEnv.c_str()));
  env.push_back(nullptr);
  // The child's code is registered in this same program, so the test starts its own executable.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);

  int status = 0;
  // Polls with WNOHANG every 20 ms for at most 20 seconds, so a stuck child cannot hang the test.
  // A successful waitpid also reaps the child and fills `status`.
  auto exited = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid, &status, WNOHANG) == pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  const bool ended = exited();
  if (!ended) {
    // Without the guard the child is stuck for good; a forced unmount (root
    // only) ends its connection so that it can go.
    umount2(mountPath_.c_str(), MNT_FORCE);
    // The second call of `exited` that follows gives the killed child time to go and reaps it.
    kill(pid, SIGKILL);
    (void)exited();
  }
  EXPECT_TRUE(ended) << "the process stayed stuck on its own volume";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
  // Nobody unmounted the dead volume: take it out here.
  if (mountAt(mountPath_) && umount2(mountPath_.c_str(), MNT_DETACH) != 0) {
    // Detaching takes privileges that an ordinary user lacks; fusermount3 does it for them. -u
    // unmounts, -q keeps quiet, -z detaches even when busy, and "--" ends the options. The strings
    // are named because the argument list needs writable characters.
    std::string fusermount = "fusermount3";
    std::string u = "-u", q = "-q", z = "-z", dashes = "--";
    char* args[] = {fusermount.data(), u.data(), q.data(), z.data(), dashes.data(), mountPath_.data(), nullptr};
    pid_t helper = 0;
    if (posix_spawnp(&helper, "fusermount3", nullptr, nullptr, args, environ) == 0) waitpid(helper, nullptr, 0);
  }
  EXPECT_FALSE(mountAt(mountPath_));
}

TEST_F(HvdLibraryTest, MountFailuresAnswerNegativeWithAReason) {
  // With a plain file as the parent, making the folder fails for root too, which missing
  // permissions would not ensure.
  std::ofstream(base_ + "/plain-file") << "x";
  mountPath_ = base_ + "/plain-file/vol";
  ASSERT_LT(mount(fs_), 0);
  testing::internal::CaptureStderr();
  hvd_perror("vol");
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("vol: cannot make the mount folder"), std::string::npos) << printed;

  EXPECT_LT(hvd_mount2(nullptr, "x", 0), 0);
  const std::string relativePath = "relative/path";
  hvdMountTable relative = tableFor(fs_, relativePath);
  EXPECT_LT(hvd_mount2(&relative, "x", 0), 0);
  // Nothing was mounted, and an empty path makes TearDown skip its look at the mount list.
  mountPath_.clear();
}

}  // namespace

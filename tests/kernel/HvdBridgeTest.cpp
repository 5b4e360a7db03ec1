// The HVD bridge: the record makeHVD fills, driven directly through its
// callbacks against a recording delegate, and once mounted for real.
#include "kernel/hvd.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/Error.h"
#include "support/TempDir.h"

namespace korimo {
namespace {

using namespace std::chrono_literals;

// The two parts are added, also for negative seconds: (-2, 250000000) is 1.75 seconds before 1970.
// Digits finer than the clock's own unit are dropped.
Time timeAt(std::int64_t sec, std::int64_t nsec) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(sec) +
                                                         std::chrono::nanoseconds(nsec)));
}

// A volume in memory that records what it is asked. Lock: mu guards every
// field (the real-mount test calls it from several request threads).
class FakeDelegate : public FileSystemDelegate {
 public:
  // Takes no notice of failure, since this answer has no room for an error.
  FileSystemAttributeDict attributesOfFileSystem(const OptionalPath& path) override {
    std::lock_guard<std::mutex> lock(mu);
    record("statfs", path);
    return volume;
  }
  Result<FileAttributeDict> attributesOfItem(const OptionalPath& path,
                                             const UserData* ud) override {
    std::lock_guard<std::mutex> lock(mu);
    record("attributes", path);
    // Stays true once set, so a single check at the end of a test covers all the calls before it.
    sawUserData |= ud != nullptr;
    // Comes before the lookup, so a test can make a call fail on a path that exists.
    if (failure) return *failure;
    // A call without a path is looked up under the empty string and so gets ENOENT unless a test
    // has put an entry there.
    auto it = items.find(path.value_or(""));
    if (it == items.end()) return posixError(ENOENT);
    return it->second;
  }
  Result<std::vector<std::string>> contentsOfDirectory(const OptionalPath& path) override {
    std::lock_guard<std::mutex> lock(mu);
    record("contents", path);
    if (failure) return *failure;
    auto it = folders.find(path.value_or(""));
    if (it == folders.end()) return posixError(ENOENT);
    return it->second;
  }
  Status setAttributes(const std::optional<FileAttributeDict>& attributes, const OptionalPath& path,
                       const UserData* ud) override {
    std::lock_guard<std::mutex> lock(mu);
    record("setAttributes", path);
    sawUserData |= ud != nullptr;
    // Kept before failure is looked at, so the attributes can be checked even for a call that is
    // made to fail. createDirectory uses the same field.
    lastAttributes = attributes;
    if (failure) return *failure;
    return Status::success();
  }
  // Succeeds for any path, even with failure set, so errors in the tests come from the operation
  // itself and not from opening.
  Status openFile(const OptionalPath& path, int, UserData*) override {
    std::lock_guard<std::mutex> lock(mu);
    record("open", path);
    return Status::success();
  }
  void releaseFile(const OptionalPath& path, const UserData*) override {
    std::lock_guard<std::mutex> lock(mu);
    record("release", path);
  }
  long readFile(const OptionalPath& path, const UserData* ud, char* buffer, std::size_t size,
                off_t offset, Error* error) override {
    std::lock_guard<std::mutex> lock(mu);
    record("read", path);
    sawUserData |= ud != nullptr;
    if (failure) {
      *error = *failure;
      return -1;
    }
    // The subscript adds an empty entry for an unknown path, so such a file reads as empty instead
    // of failing.
    const std::string& data = files[path.value_or("")];
    // Zero means the end of the file. The check also keeps the subtraction below from going under
    // zero and wrapping to a huge count.
    if (static_cast<std::size_t>(offset) >= data.size()) return 0;
    // With ten bytes, offset 3 and a request for 4, seven bytes are left and the smaller number,
    // 4, is copied.
    std::size_t n = std::min(size, data.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, data.data() + offset, n);
    return static_cast<long>(n);
  }
  // Throws the data away and claims that all of it was written, unless writeAnswer gives another
  // count.
  long writeFile(const OptionalPath& path, const UserData* ud, const char*, std::size_t size, off_t,
                 Error* error) override {
    std::lock_guard<std::mutex> lock(mu);
    record("write", path);
    sawUserData |= ud != nullptr;
    if (failure) {
      *error = *failure;
      return -1;
    }
    return writeAnswer ? *writeAnswer : static_cast<long>(size);
  }
  Status createDirectory(const OptionalPath& path,
                         const std::optional<FileAttributeDict>& attributes) override {
    std::lock_guard<std::mutex> lock(mu);
    record("mkdir", path);
    lastAttributes = attributes;
    if (failure) return *failure;
    return Status::success();
  }
  Status createFile(const OptionalPath& path, const std::optional<FileAttributeDict>& attributes,
                    int flags, UserData*) override {
    std::lock_guard<std::mutex> lock(mu);
    // Flags and the presence of attributes go into the recorded text, so one string comparison
    // checks them with the path.
    record("create flags=" + std::to_string(flags) + (attributes ? " attrs" : ""), path);
    if (failure) return *failure;
    return Status::success();
  }
  Status createSymbolicLink(const OptionalPath& path, const OptionalPath& destination) override {
    std::lock_guard<std::mutex> lock(mu);
    record("symlink->" + destination.value_or("-"), path);
    if (failure) return *failure;
    return Status::success();
  }
  Result<std::string> destinationOfSymbolicLink(const OptionalPath& path) override {
    std::lock_guard<std::mutex> lock(mu);
    record("readlink", path);
    if (failure) return *failure;
    return linkDestination;
  }
  Status moveItem(const OptionalPath& source, const OptionalPath& destination) override {
    std::lock_guard<std::mutex> lock(mu);
    // The destination comes first in the text, so moving /a to /b is recorded as "move->/b /a".
    record("move->" + destination.value_or("-"), source);
    if (failure) return *failure;
    return Status::success();
  }
  Status removeDirectory(const OptionalPath& path) override {
    std::lock_guard<std::mutex> lock(mu);
    record("rmdir", path);
    if (failure) return *failure;
    return Status::success();
  }
  Status removeItem(const OptionalPath& path) override {
    std::lock_guard<std::mutex> lock(mu);
    record("remove", path);
    if (failure) return *failure;
    return Status::success();
  }
  Time defaultModificationDate() override { return defaultDate; }

  // Hands over the calls and empties the list in one locked step, so each check sees just what
  // came in since the last one.
  std::vector<std::string> takeCalls() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(calls, {});
  }

  // Public, so that a test can hold it while changing fields under a live mount.
  mutable std::mutex mu;
  std::map<std::string, FileAttributeDict> items;
  std::map<std::string, std::vector<std::string>> folders;
  std::map<std::string, std::string> files;
  FileSystemAttributeDict volume;
  // While set, it is the answer of the calls that look at it; statfs, open and release do not.
  std::optional<Error> failure;
  // Set to a smaller count than asked for, it plays a delegate that writes only part of the data.
  std::optional<long> writeAnswer;
  std::string linkDestination;
  std::optional<FileAttributeDict> lastAttributes;
  Time defaultDate = timeAt(1600000000, 0);
  bool sawUserData = false;
  std::vector<std::string> calls;

 private:
  // The caller must already hold mu. Locking again here would block, because the mutex is not
  // recursive.
  void record(const std::string& what, const OptionalPath& path) {
    calls.push_back(what + " " + path.value_or("<none>"));
  }
};

// Collects what a readdir callback appends.
int collect(void* context, const char* name) {
  // The context is the vector that the test put into hvdContents. The name is copied, so the
  // pointer need not last beyond this call.
  static_cast<std::vector<std::string>*>(context)->push_back(name);
  return 0;
}

// Calls the callbacks straight through the table, without a mount, so these tests need no FUSE
// device.
class HvdBridgeTest : public ::testing::Test {
 protected:
  // Members are set up in the order they are declared, not the order written here. The delegate
  // must come before the record that takes it, and the record before the reference into its table.
  HvdBridgeTest() : record(fake, "/home/u/.KorimoClient/vol"), t(record.table()) {}

  // An empty optional leaves the permissions unset, for tests of the default mode.
  FileAttributeDict file(std::uint64_t size, std::optional<std::uint32_t> permissions = 0644) {
    FileAttributeDict a;
    a.type = FileType::regular;
    a.size = size;
    a.posixPermissions = permissions;
    a.modificationDate = timeAt(1234567890, 123456789);
    return a;
  }

  // Answers the stored error code, or 0 on success, with the names collected, so one comparison
  // checks both. Names that arrived before a failure are kept.
  std::pair<int, std::vector<std::string>> list(const char* path) {
    std::vector<std::string> names;
    hvdContents contents{&names, collect, 0};
    int err = 0;
    int ok = t.readdir(path, &contents, &err, t.delegate);
    return {ok ? 0 : err, names};
  }

  test::TempDir dir{"korimo-hvd-bridge"};
  // This reference is what keeps the delegate alive. The record does not do so, as the test with a
  // dropped delegate shows.
  std::shared_ptr<FakeDelegate> fake = std::make_shared<FakeDelegate>();
  hvd::MountRecord record;
  // Points into the record and is valid only as long as the record lives.
  const hvdMountTable& t;
};

// ---- the record ---------------------------------------------------------------------

TEST_F(HvdBridgeTest, RecordHoldsFifteenCallbacksThePathAndTheDelegateTwice) {
  // Reads the table as a row of pointer-sized words, because its layout matters and not just its
  // field names. A field put before or among the fifteen callbacks would move them.
  const void* const* words = reinterpret_cast<const void* const*>(&t);
  for (int slot = 0; slot < 15; ++slot) EXPECT_NE(words[slot], nullptr) << "slot " << slot;
  EXPECT_STREQ(t.mountPath, "/home/u/.KorimoClient/vol");
  EXPECT_NE(t.delegate, nullptr);
  EXPECT_EQ(t.delegate, t.delegate2);
  int err = 0;
  // The callbacks answer 1 for success and 0 for failure, with the code in err; read and write
  // answer a byte count or -1 instead.
  EXPECT_EQ(t.noop(&err, t.delegate), 1);
}

TEST(HvdVolumeName, IsTheLastComponentWithColonsAsBlanks) {
  // Each colon becomes one blank, with no merging or trimming: ":a::b:" turns into a blank, "a",
  // two blanks, "b" and a blank. The slash at the end is not part of the name.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/.KorimoClient/a:b", "a b"},
      {"/home/u/.KorimoClient/plain", "plain"},
      {"/x/:a::b:/", " a  b "},
      {"/x/caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(hvd::volumeNameForMountPath(path), name) << path;
}

// ---- getattr ------------------------------------------------------------------------

TEST_F(HvdBridgeTest, GetattrFillsTheStatRecord) {
  struct Case {
    const char* path;
    FileAttributeDict attributes;
    std::int32_t type;
    std::int32_t mode;
  };
  // The attribute sets below leave fields out on purpose, to show what the bridge fills in for
  // each type.
  FileAttributeDict folder;
  folder.type = FileType::directory;
  folder.posixPermissions = 0755;
  FileAttributeDict link;
  link.type = FileType::symbolicLink;
  link.posixPermissions = 0777;
  FileAttributeDict plainFolder;  // no permissions: the modes the FUSE route shows too
  plainFolder.type = FileType::directory;
  FileAttributeDict plainLink;
  plainLink.type = FileType::symbolicLink;
  FileAttributeDict bare;  // no type, no permissions, no date, no size
  // The mode carries the octal digits as hexadecimal ones: 0644 travels as 0x644 and not as its
  // value 0x1A4. Without permissions a folder gets 755, a link 777 and anything else 644. An item
  // without a type is reported like a regular file, as 0.
  const Case cases[] = {
      {"/f", file(42, 0644), 0, 0x644},
      {"/g", file(0, 0600), 0, 0x600},
      {"/h", file(1, 04751), 0, 0x751},  // only the permission digits travel
      {"/none", file(7, std::nullopt), 0, 0x644},
      {"/dir", folder, 1, 0x755},
      {"/plaindir", plainFolder, 1, 0x755},
      {"/link", link, 4, 0x777},
      {"/plainlink", plainLink, 4, 0x777},
      {"/bare", bare, 0, 0x644},
  };
  for (const Case& c : cases) fake->items[c.path] = c.attributes;

  for (const Case& c : cases) {
    hvdStatRecord rec;
    // Filled with a pattern, so that a field the callback forgets shows up as a wrong value
    // instead of passing as zero.
    std::memset(&rec, 0xAB, sizeof rec);
    int err = 0;
    ASSERT_EQ(t.getattr(c.path, &rec, &err, t.delegate), 1) << c.path;
    EXPECT_EQ(rec.type, c.type) << c.path;
    EXPECT_EQ(rec.mode, c.mode) << c.path;
    std::uint64_t size = c.attributes.size.value_or(0);
    EXPECT_EQ(rec.size, size) << c.path;
    EXPECT_EQ(rec.size2, size) << c.path;
    // An item without a date takes the delegate's default date.
    Time modified = c.attributes.modificationDate.value_or(fake->defaultDate);
    // Plain division and remainder are enough because the dates here lie after 1970; the next test
    // covers earlier ones.
    auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
    EXPECT_EQ(rec.mtime_sec, ns / 1000000000) << c.path;
    EXPECT_EQ(rec.mtime_nsec, ns % 1000000000) << c.path;
    // Neither access nor change times are kept: both are the modification time.
    EXPECT_EQ(rec.ctime_sec, rec.mtime_sec) << c.path;
    EXPECT_EQ(rec.ctime_nsec, rec.mtime_nsec) << c.path;
    EXPECT_EQ(rec.atime_sec, rec.mtime_sec) << c.path;
    EXPECT_EQ(rec.atime_nsec, rec.mtime_nsec) << c.path;
  }
  // The callbacks get only a path, so no user data may have reached the delegate in any row.
  EXPECT_FALSE(fake->sawUserData);
}

TEST_F(HvdBridgeTest, TimesBefore1970KeepAPositiveFraction) {
  FileAttributeDict a = file(1);
  a.modificationDate = timeAt(-2, 250000000);  // 1.75 s before 1970
  fake->items["/old"] = a;
  hvdStatRecord rec{};
  int err = 0;
  ASSERT_EQ(t.getattr("/old", &rec, &err, t.delegate), 1);
  // The seconds are rounded down: -1.75 is -2 plus 0.25. Division that cuts towards zero would
  // give -1 and a negative fraction, which is no valid nanosecond count.
  EXPECT_EQ(rec.mtime_sec, -2);
  EXPECT_EQ(rec.mtime_nsec, 250000000);
}

// ---- names of the root ---------------------------------------------------------------

// Nothing is made up at the root: the volume answers for every name, the
// macOS icon and companion names included.
TEST_F(HvdBridgeTest, RootNamesAreTheVolumesOwn) {
  for (const char* p : {"/.VolumeIcon.icns", "/._."}) {
    fake->items[p] = file(4, 0600);
    fake->files[p] = "USER";
  }
  for (const char* p : {"/.VolumeIcon.icns", "/._."}) {
    // Emptied first, so that the check at the end of the loop proves this very path was asked of
    // the volume.
    fake->takeCalls();
    hvdStatRecord rec{};
    int err = 0;
    ASSERT_EQ(t.getattr(p, &rec, &err, t.delegate), 1) << p;
    EXPECT_EQ(rec.mode, 0x600) << p;
    // Larger than the four bytes read and zeroed, so the text ends in a NUL for the comparison.
    char buf[8] = {};
    EXPECT_EQ(t.read(p, buf, 0, sizeof buf, &err, t.delegate), 4) << p;
    EXPECT_STREQ(buf, "USER") << p;
    EXPECT_FALSE(fake->takeCalls().empty()) << p;
  }
  // Once the volume drops the name it must be gone; an icon supplied by the bridge would still be
  // found.
  fake->items.erase("/.VolumeIcon.icns");
  hvdStatRecord rec{};
  int err = 0;
  EXPECT_EQ(t.getattr("/.VolumeIcon.icns", &rec, &err, t.delegate), 0);
  EXPECT_EQ(err, ENOENT);
}

// ---- readdir ------------------------------------------------------------------------

TEST_F(HvdBridgeTest, ListingsAreTheDotEntriesAndTheVolumesNames) {
  fake->folders["/"] = {"a", "b"};
  fake->folders["/sub"] = {"c", ".VolumeIcon.icns"};
  using Names = std::vector<std::string>;

  // The fake lists no dot entries. The bridge puts them first and then keeps the volume's own
  // order.
  EXPECT_EQ(list("/"), std::make_pair(0, Names{".", "..", "a", "b"}));
  EXPECT_EQ(list("/sub"), std::make_pair(0, Names{".", "..", "c", ".VolumeIcon.icns"}));
  // The same folder with new contents: an answer kept from the earlier listing would still show
  // "a" and "b".
  fake->folders["/"] = {".VolumeIcon.icns", "a"};
  EXPECT_EQ(list("/"), std::make_pair(0, Names{".", "..", ".VolumeIcon.icns", "a"}));
}

TEST_F(HvdBridgeTest, ListingsSkipNamesThatCannotBeFileNames) {
  // Left out are names with a slash, broken UTF-8 or a NUL, the empty name, and the dot entries,
  // which would appear twice. One bad name does not end the listing, which "after" in the last
  // place shows. The explicit length 5 keeps the NUL and the "x" behind it.
  fake->folders["/f"] = {"good",
                         "sla/sh",
                         "bad\xff",
                         std::string("nul\0x", 5),
                         "",
                         ".",
                         "..",
                         "caf\xc3\xa9",  // precomposed: listed decomposed
                         "after"};
  auto [err, names] = list("/f");
  EXPECT_EQ(err, 0);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "good", "cafe\xcc\x81", "after"}));
}

// ---- statfs -------------------------------------------------------------------------

TEST_F(HvdBridgeTest, StatfsAnswersTheVolumeSizesOrATerabyteWhenBothAreZero) {
  struct Case {
    std::optional<std::uint64_t> freeSize, size;
    std::uint64_t freeOut, totalOut;
  };
  // The terabyte stands in only when both sizes are zero or unset. A full volume (0 free of 10)
  // keeps its zero, and so does a total of 0 next to 7 free bytes.
  const Case cases[] = {
      {0, 0, 1000000000000ULL, 1000000000000ULL},
      {std::nullopt, std::nullopt, 1000000000000ULL, 1000000000000ULL},
      {5, 10, 5, 10},
      {0, 10, 0, 10},
      {7, 0, 7, 0},
  };
  for (const Case& c : cases) {
    fake->volume = FileSystemAttributeDict{};
    fake->volume.freeSize = c.freeSize;
    fake->volume.size = c.size;
    // Starts at 1, so a zero in the result was written by the callback and not left over. Free
    // bytes come first, the total second.
    std::uint64_t out[2] = {1, 1};
    int err = 0;
    ASSERT_EQ(t.statfs("/", out, &err, t.delegate), 1);
    EXPECT_EQ(out[0], c.freeOut);
    EXPECT_EQ(out[1], c.totalOut);
  }
}

// ---- readlink -----------------------------------------------------------------------

TEST_F(HvdBridgeTest, ReadlinkHandsOverDestinationsThatFitTheBuffer) {
  struct Case {
    std::string destination;
    int err;  // 0: accepted
  };
  // The buffer holds 1024 bytes with the closing NUL, so 1023 is the longest destination that
  // fits, and one byte more gives ENAMETOOLONG. A NUL inside would cut the destination short and
  // gives EINVAL.
  const Case cases[] = {
      {"target", 0},
      {std::string(1023, 'x'), 0},
      {"caf\xc3\xa9/../\xff", 0},  // the bytes as they are
      {std::string(1024, 'x'), ENAMETOOLONG},
      {std::string(5000, 'x'), ENAMETOOLONG},
      {std::string("a\0b", 3), EINVAL},
  };
  for (const Case& c : cases) {
    fake->linkDestination = c.destination;
    // Starts as null and must still be null after a failure, so the caller has nothing to free
    // then.
    char* out = nullptr;
    int err = 0;
    int ok = t.readlink("/l", &out, &err, t.delegate);
    if (c.err == 0) {
      ASSERT_EQ(ok, 1) << c.destination.size();
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(std::string(out), c.destination);
      // Checked for the short destinations too, so the buffer has its full size and a NUL in the
      // last byte whatever the length.
      EXPECT_EQ(out[1023], '\0');
      // On success the buffer belongs to the caller and came from malloc, so free and not delete
      // gives it back.
      std::free(out);
    } else {
      EXPECT_EQ(ok, 0) << c.destination.size();
      EXPECT_EQ(err, c.err);
      EXPECT_EQ(out, nullptr);
    }
  }
}

// ---- operations and their arguments ------------------------------------------------------

TEST_F(HvdBridgeTest, OperationsReachTheDelegateWithTheirArguments) {
  int err = 0;
  ASSERT_EQ(t.create("/new", &err, t.delegate), 1);
  // The bridge lets go of a new file at once, because the create callback has no handle to give
  // back. It passes no flags and no attributes.
  EXPECT_EQ(fake->takeCalls(), (std::vector<std::string>{"create flags=0 /new", "release /new"}));

  ASSERT_EQ(t.truncate("/new", 1234, &err, t.delegate), 1);
  // Truncating arrives as an attribute change. Comparing the whole set shows that the size is the
  // only attribute sent.
  FileAttributeDict sizeOnly;
  sizeOnly.size = 1234;
  EXPECT_EQ(fake->lastAttributes, sizeOnly);

  // The access time is given but has no place in the expected attributes: only the modification
  // time goes on.
  hvdTimeSpec access{1, 2};
  hvdTimeSpec modified{1500000000, 250000000};
  ASSERT_EQ(t.utimes("/new", &access, &modified, &err, t.delegate), 1);
  FileAttributeDict dateOnly;
  dateOnly.modificationDate = timeAt(1500000000, 250000000);
  EXPECT_EQ(fake->lastAttributes, dateOnly);
  // The seconds field is unsigned, so a time before 1970 arrives as a huge number and has to be
  // read back as signed to give -5.
  hvdTimeSpec before1970{static_cast<std::uint64_t>(-5), 0};
  ASSERT_EQ(t.utimes("/new", nullptr, &before1970, &err, t.delegate), 1);
  EXPECT_EQ(fake->lastAttributes->modificationDate, timeAt(-5, 0));
  // Emptied so that the check two lines below can show that a call without a modification time
  // asks nothing of the delegate.
  fake->takeCalls();
  ASSERT_EQ(t.utimes("/new", &access, nullptr, &err, t.delegate), 1);  // nothing to change
  EXPECT_TRUE(fake->takeCalls().empty());
  // 2^62 seconds times 10^9 is far beyond a 64-bit count of nanoseconds. The bridge must answer
  // EINVAL and not store a wrapped date.
  hvdTimeSpec farAway{UINT64_C(1) << 62, 0};
  EXPECT_EQ(t.utimes("/new", nullptr, &farAway, &err, t.delegate), 0);
  EXPECT_EQ(err, EINVAL);

  ASSERT_EQ(t.symlink("/ln", "dest/x", &err, t.delegate), 1);
  ASSERT_EQ(t.rename("/a", "/b", &err, t.delegate), 1);
  ASSERT_EQ(t.unlink("/b", &err, t.delegate), 1);
  ASSERT_EQ(t.mkdir("/d", &err, t.delegate), 1);
  // The utimes calls before left a date in this field, so it is empty only because mkdir passed no
  // attributes.
  EXPECT_FALSE(fake->lastAttributes.has_value());
  ASSERT_EQ(t.rmdir("/d", &err, t.delegate), 1);
  EXPECT_EQ(fake->takeCalls(), (std::vector<std::string>{"symlink->dest/x /ln", "move->/b /a",
                                                         "remove /b", "mkdir /d", "rmdir /d"}));

  fake->files["/r"] = "0123456789";
  char buf[4] = {};
  // The offset comes before the size: offset 3 and size 4 take "3456" out of the ten digits.
  EXPECT_EQ(t.read("/r", buf, 3, 4, &err, t.delegate), 4);
  EXPECT_EQ(std::string(buf, 4), "3456");
  EXPECT_EQ(t.write("/r", "abc", 0, 3, &err, t.delegate), 3);
  EXPECT_FALSE(fake->sawUserData);
}

TEST_F(HvdBridgeTest, AShortWriteWithoutAnErrorStoresEIO) {
  fake->writeAnswer = 2;
  int err = 0;
  // The true count still comes back; the stored code is what tells the caller that the other two
  // bytes are missing.
  EXPECT_EQ(t.write("/w", "abcd", 0, 4, &err, t.delegate), 2);
  EXPECT_EQ(err, EIO);
}

// Each callback once, on "/x", answering (answer, stored code).
using CallResult = std::pair<std::int64_t, int>;
using Call = std::function<std::int64_t(const hvdMountTable&, void* word, int* err)>;

// One ready-made call per callback, so the failure tests can loop over all of them by name. The
// delegate word is a parameter of its own, which lets a test pair the callbacks with a word from
// another record. Answers are widened to 64 bits so that flags and byte counts share one type.
std::vector<std::pair<std::string, Call>> allCalls() {
  using T = const hvdMountTable&;
  return {
      {"getattr", [](T t, void* d, int* e) -> std::int64_t {
         hvdStatRecord r{};
         return t.getattr("/x", &r, e, d);
       }},
      {"read", [](T t, void* d, int* e) -> std::int64_t {
         char b[4];
         return t.read("/x", b, 0, 4, e, d);
       }},
      {"write", [](T t, void* d, int* e) -> std::int64_t {
         return t.write("/x", "ab", 0, 2, e, d);
       }},
      {"symlink", [](T t, void* d, int* e) -> std::int64_t { return t.symlink("/x", "y", e, d); }},
      {"readlink", [](T t, void* d, int* e) -> std::int64_t {
         char* out = nullptr;
         int answer = t.readlink("/x", &out, e, d);
         // Freeing a null pointer does nothing, so this holds for failed calls as well.
         std::free(out);
         return answer;
       }},
      {"create", [](T t, void* d, int* e) -> std::int64_t { return t.create("/x", e, d); }},
      {"unlink", [](T t, void* d, int* e) -> std::int64_t { return t.unlink("/x", e, d); }},
      {"rename", [](T t, void* d, int* e) -> std::int64_t { return t.rename("/x", "/y", e, d); }},
      {"truncate", [](T t, void* d, int* e) -> std::int64_t { return t.truncate("/x", 1, e, d); }},
      {"utimes", [](T t, void* d, int* e) -> std::int64_t {
         // A modification time is needed here: without one, utimes succeeds without asking the
         // delegate and could not show its failure.
         hvdTimeSpec m{1, 0};
         return t.utimes("/x", nullptr, &m, e, d);
       }},
      {"mkdir", [](T t, void* d, int* e) -> std::int64_t { return t.mkdir("/x", e, d); }},
      {"rmdir", [](T t, void* d, int* e) -> std::int64_t { return t.rmdir("/x", e, d); }},
      {"readdir", [](T t, void* d, int* e) -> std::int64_t {
         std::vector<std::string> names;
         hvdContents contents{&names, collect, 0};
         return t.readdir("/x", &contents, e, d);
       }},
      {"statfs", [](T t, void* d, int* e) -> std::int64_t {
         std::uint64_t out[2] = {};
         return t.statfs("/x", out, e, d);
       }},
      {"noop", [](T t, void* d, int* e) -> std::int64_t { return t.noop(e, d); }},
  };
}

// The code starts at 0 for each call, so a code left by an earlier callback cannot be taken for
// this one's.
CallResult run(const Call& call, const hvdMountTable& t, void* word) {
  int err = 0;
  std::int64_t answer = call(t, word, &err);
  return {answer, err};
}

TEST_F(HvdBridgeTest, FailuresStoreTheErrorCodeUnchanged) {
  // One POSIX error, one cancellation and one from another domain: the number is stored as it is,
  // whatever the domain.
  const Error errors[] = {posixError(ENOTEMPTY), canceledByUserError(), makeError("Other", 77)};
  fake->items["/x"] = file(1);
  fake->folders["/x"] = {};
  for (const Error& error : errors) {
    fake->failure = error;
    for (const auto& [name, call] : allCalls()) {
      if (name == "statfs" || name == "noop") continue;  // these cannot fail
      auto [answer, code] = run(call, t, t.delegate);
      // Read and write need -1 for failure, because 0 is a valid count, as at the end of a file.
      std::int64_t failed = (name == "read" || name == "write") ? -1 : 0;
      EXPECT_EQ(answer, failed) << name << " " << error;
      EXPECT_EQ(code, error.code) << name << " " << error;
    }
  }
}

TEST_F(HvdBridgeTest, ADelegateThatIsGoneGetsFixedAnswers) {
  // A lost delegate looks like a missing file to getattr and like refused access to the others,
  // with EPERM for the two attribute changes. statfs and noop still succeed.
  const std::map<std::string, CallResult> expected = {
      {"getattr", {0, ENOENT}},  {"read", {-1, EACCES}},   {"write", {-1, EACCES}},
      {"symlink", {0, EACCES}},  {"readlink", {0, EACCES}}, {"create", {0, EACCES}},
      {"unlink", {0, EACCES}},   {"rename", {0, EACCES}},   {"truncate", {0, EPERM}},
      {"utimes", {0, EPERM}},    {"mkdir", {0, EACCES}},    {"rmdir", {0, EACCES}},
      {"readdir", {0, EACCES}},  {"statfs", {1, 0}},        {"noop", {1, 0}},
  };
  // No delegate word at all, a delegate dropped by its owner, and one the
  // record let go of (after an unmount).
  auto dropped = std::make_shared<FakeDelegate>();
  hvd::MountRecord orphan(dropped, "/m");
  // This was the last owner, so the delegate is destroyed while the record still stands. The
  // record must therefore notice the loss and not use a stale pointer.
  dropped.reset();
  hvd::MountRecord released(fake, "/m");
  // Here the delegate itself lives on, held by the fixture, yet the record may no longer reach it;
  // the empty call list at the end checks that.
  released.dropDelegate();
  void* words[] = {nullptr, orphan.table().delegate, released.table().delegate};
  for (void* word : words) {
    for (const auto& [name, call] : allCalls()) {
      // The callbacks come from the fixture's table while the word belongs to another record, so
      // they have to find the delegate through the word alone.
      EXPECT_EQ(run(call, t, word), expected.at(name)) << name;
    }
  }
  EXPECT_TRUE(fake->takeCalls().empty());
}

// ---- class services -----------------------------------------------------------------

TEST(HvdServices, RunUnsafeBlockTurnsExceptionsIntoErrors) {
  bool ran = false;
  EXPECT_TRUE(hvd::runUnsafeBlock(blockContainer([&] { ran = true; })).ok());
  EXPECT_TRUE(ran);

  Status thrown = hvd::runUnsafeBlock(blockContainer([] { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(thrown.ok());
  // The text of the exception becomes the error's domain, and the code is -1.
  EXPECT_EQ(thrown.error().domain, "boom");
  EXPECT_EQ(thrown.error().code, -1);

  // Something thrown that is not a standard exception has no text to pass on, so only the code is
  // checked.
  Status odd = hvd::runUnsafeBlock(blockContainer([] { throw 42; }));
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().code, -1);
}

// Reads the GTK bookmarks file straight from disk. A missing file gives an empty list.
// XDG_CONFIG_HOME must be set, since its value goes directly into a string.
std::vector<std::string> bookmarkLines() {
  std::ifstream in(std::string(std::getenv("XDG_CONFIG_HOME")) + "/gtk-3.0/bookmarks");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(HvdServices, FavoritesAreAddedOnceForFileURLsOnly) {
  // Refused are another scheme, a plain path without a scheme, and a file URL that names another
  // host. None of them may leave a line behind.
  EXPECT_FALSE(hvd::appendFavoriteItemWithURL("https://example.com/x"));
  EXPECT_FALSE(hvd::appendFavoriteItemWithURL("/plain/path"));
  EXPECT_FALSE(hvd::appendFavoriteItemWithURL("file://otherhost/x"));
  EXPECT_TRUE(bookmarkLines().empty());

  auto item = hvd::appendFavoriteItemWithURL("file:///home/u/.KorimoClient/my%20vol");
  ASSERT_TRUE(item);
  EXPECT_EQ(bookmarkLines(), std::vector<std::string>{*item});
  // The same folder written differently, with a host of localhost and a bare blank for %20. Both
  // forms must lead to the same item, or the list would show the folder twice.
  auto again = hvd::appendFavoriteItemWithURL("file://localhost/home/u/.KorimoClient/my vol");
  EXPECT_EQ(again, item);
  EXPECT_EQ(bookmarkLines().size(), 1u);

  // The item is the bookmark line itself, so it is all that is needed to find the entry again.
  hvd::removeFavoriteItemWithItem(*item);
  EXPECT_TRUE(bookmarkLines().empty());
}

// ---- mounted for real -------------------------------------------------------------------

// Undoes the octal escapes (\040 ...) of /proc/self/mountinfo.
std::string unescaped(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape needs three digits after the backslash; one too close to the end is copied as it
    // stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      // The digits are read in base 8: "\040" is 32, a blank.
      out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      // Steps over the three digits; the loop's own step takes care of the backslash.
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Looks in the kernel's list of mounts for this process. The path must match exactly, with links
// resolved. With several mounts on one path the source of the last listed is answered, and source
// is left alone when there is none.
bool mountedAt(const std::string& path, std::string* source = nullptr) {
  std::ifstream in("/proc/self/mountinfo");
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    // The mount point is the fifth field of a line.
    fields >> id >> parent >> dev >> root >> point;
    if (unescaped(point) != path) continue;
    found = true;
    if (source) {
      // A varying number of optional fields comes before the " - " separator, so the type and
      // source are found by searching for it and not by counting. The 3 is its length.
      std::istringstream tail(line.substr(line.find(" - ") + 3));
      std::string type, src;
      tail >> type >> src;
      *source = unescaped(src);
    }
  }
  return found;
}

// For tests that mount through the kernel; they are skipped where the FUSE device cannot be
// opened.
class HvdMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    // TearDown runs even after a skip. It then finds no handle and an empty path and does nothing.
    if (fd < 0) GTEST_SKIP() << "/dev/fuse cannot be opened (" << std::strerror(errno) << ")";
    close(fd);
    // The kernel lists resolved paths, so a home folder reached through a link would never match
    // in mountedAt. The result is allocated by realpath and freed below.
    char* home = realpath(std::getenv("HOME"), nullptr);
    mountPath = std::string(home) + "/.KorimoClient/a:b";
    std::free(home);
  }
  void TearDown() override {
    // Reached with a live handle when an assertion ended the test before its own unmount.
    if (handle >= 0) hvd::unmount(handle);
    if (!mountPath.empty() && mountedAt(mountPath)) {
      // Detaches the mount even while it is in use, so a leftover volume does not get in the way
      // of later tests.
      umount2(mountPath.c_str(), MNT_DETACH);
      ADD_FAILURE() << "the volume was still mounted at the end of the test";
    }
  }
  std::string mountPath;
  // Negative means there is nothing to unmount. A test that unmounts by itself sets this back, or
  // TearDown would do it a second time.
  std::int64_t handle = -1;
};

TEST_F(HvdMountTest, MakeHVDServesTheDelegateThroughTheKernel) {
  auto fake = std::make_shared<FakeDelegate>();
  FileAttributeDict root;
  root.type = FileType::directory;
  root.posixPermissions = 0755;
  // The kernel asks for the root's own attributes, so the volume needs an entry for "/" besides
  // its listing.
  fake->items["/"] = root;
  FileAttributeDict note;
  note.type = FileType::regular;
  note.size = 5;
  note.posixPermissions = 0640;
  fake->items["/note.txt"] = note;
  fake->files["/note.txt"] = "hello";
  // The volume is filled before mounting, while no request thread can be reading these maps.
  fake->folders["/"] = {"note.txt"};

  handle = hvd::makeHVD(fake, mountPath, true);
  ASSERT_GE(handle, 0);
  std::string source;
  ASSERT_TRUE(mountedAt(mountPath, &source));
  // The last component "a:b" appears as the mount source with its colon turned into a blank.
  EXPECT_EQ(source, "a b");

  // A set, because the order of the entries is not what this test is about.
  std::set<std::string> names;
  DIR* d = opendir(mountPath.c_str());
  ASSERT_NE(d, nullptr) << std::strerror(errno);
  while (dirent* e = readdir(d)) names.insert(e->d_name);
  closedir(d);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "note.txt"}));

  struct stat st;
  ASSERT_EQ(stat((mountPath + "/note.txt").c_str(), &st), 0) << std::strerror(errno);
  // The permissions went out as hexadecimal digits and must be octal again here: 0640 in, 0x640 in
  // the record, 0640 out.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 5);
  {
    // The enclosing block closes this stream before the unmount; a file still open would keep the
    // volume busy.
    std::ifstream in(mountPath + "/note.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "hello");
  }
  EXPECT_EQ(stat((mountPath + "/missing").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  struct statvfs vfs;
  ASSERT_EQ(statvfs(mountPath.c_str(), &vfs), 0);
  // The fake sets no sizes, so the fallback of a terabyte is expected, in whole blocks:
  // 1000000000000 / 4096 is exactly 244140625, and nothing is lost in rounding.
  EXPECT_EQ(static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize,
            1000000000000ULL / 4096 * 4096);

  // A failure of the cancel kind reaches the caller as EIO.
  {
    // Needed from here on, since the volume is mounted and request threads may read the field at
    // the same time.
    std::lock_guard<std::mutex> lock(fake->mu);
    fake->failure = canceledByUserError();
  }
  EXPECT_EQ(mkdir((mountPath + "/new").c_str(), 0755), -1);
  EXPECT_EQ(errno, EIO);

  auto started = std::chrono::steady_clock::now();
  hvd::unmount(handle);
  // Tells TearDown that the unmount has been done.
  handle = -1;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // nothing held it open
  EXPECT_FALSE(mountedAt(mountPath));
}

TEST_F(HvdMountTest, AFailedMountAnswersNegativeAndPrintsTheReason) {
  // A regular file stands where the parent folder should be, so the mount folder below it cannot
  // be made.
  std::string blocker = std::string(std::getenv("HOME")) + "/blocker";
  std::ofstream(blocker) << "x";
  mountPath = blocker + "/vol";
  // Capturing has to start before the mount attempt, because the reason is printed during that
  // call; the handle only says that it failed.
  testing::internal::CaptureStderr();
  handle = hvd::makeHVD(std::make_shared<FakeDelegate>(), mountPath, false);
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_LT(handle, 0);
  // The message starts with the volume name, here the last component "vol".
  EXPECT_NE(printed.find("vol: cannot make the mount folder"), std::string::npos) << printed;
  // Nothing was mounted, so TearDown has no path to look for.
  mountPath.clear();
}

}  // namespace
}  // namespace korimo

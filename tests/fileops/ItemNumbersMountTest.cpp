// Inode numbers through a real mount of a service bucket, on both routes:
// an item keeps its number while it exists (through uploads finishing,
// listing refreshes, the kernel dropping its caches and renames), a
// listing's entries carry the numbers a lookup answers, and a removed
// item's number is not given to what is made at its name later; a walk's
// listings are given back once stale and the numbers stay. GNU tar,
// which checks a link's placeholder by its number before it puts the link
// in its place, then reports the link it cannot make (links are not
// supported) every time instead of leaving an empty file behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "backend/ServiceMountTest.h"
#include "fileops/ServiceVolumeFiles.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

extern char** environ;

namespace korimo::test {
namespace {

class ItemNumbersMountTest : public ServiceMountTest {
 protected:
  static void writeFile(const std::string& file, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << file << ": " << std::strerror(errno);
    Descriptor held(fd);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
    EXPECT_EQ(held.close(), 0) << std::strerror(errno);
  }
  static ino_t numberOf(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file << ": " << std::strerror(errno);
    return st.st_ino;
  }
  // name -> d_ino of a folder's listing.
  static std::map<std::string, ino_t> listedNumbers(const std::string& folder) {
    std::map<std::string, ino_t> numbers;
    DIR* dir = ::opendir(folder.c_str());
    EXPECT_NE(dir, nullptr) << folder << ": " << std::strerror(errno);
    if (dir == nullptr) return numbers;
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") numbers[name] = entry->d_ino;
    }
    ::closedir(dir);
    return numbers;
  }
  std::map<std::string, ino_t> statNumbers(const std::string& folder, const std::vector<std::string>& names) {
    std::map<std::string, ino_t> numbers;
    for (const auto& name : names) numbers[name] = numberOf(folder + "/" + name);
    return numbers;
  }
  // Lets every pending upload run and waits until none is left.
  void letUploadsFinish() {
    ASSERT_TRUE(eventually(
        [&] {
          Clock::shared().advance(std::chrono::seconds(5));
          return uploadsQuiet();
        },
        std::chrono::seconds(60)));
  }
  // Makes the kernel forget every item it does not use (as memory pressure
  // does); false when this process may not.
  static bool dropKernelCaches() {
    ::sync();
    std::ofstream out("/proc/sys/vm/drop_caches");
    if (!out) return false;
    out << "2\n";
    out.flush();
    return static_cast<bool>(out);
  }
};

// Numbers stay through another file's upload, the uploads of the files
// themselves, a listing refresh and renames; a listing shows the numbers a
// lookup answers; a removed item's number is not reused.
TEST_P(ItemNumbersMountTest, NumbersStayWhileTheItemsExist) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(::mkdir((root + "/d").c_str(), 0755), 0) << std::strerror(errno);
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) {
    names.push_back("f" + std::to_string(i));
    writeFile(root + "/d/" + names.back(), "file " + std::to_string(i));
  }
  writeFile(root + "/a", "");
  const ino_t a = numberOf(root + "/a");
  // A name written composed (as programs here pass it) is the item a listing
  // shows decomposed: one number for both spellings, kept through listings.
  const std::string composed = root + "/caf\xc3\xa9", decomposed = root + "/cafe\xcc\x81";
  writeFile(composed, "accent");
  const ino_t accented = numberOf(composed);
  EXPECT_EQ(numberOf(decomposed), accented);
  const ino_t d = numberOf(root + "/d");
  const auto before = statNumbers(root + "/d", names);
  EXPECT_EQ(listedNumbers(root + "/d"), before);

  // Another file is written, every upload finishes, and the listings are
  // read again once they have expired.
  writeFile(root + "/b", "hi");
  letUploadsFinish();
  ASSERT_TRUE(object("/d/f19"));
  Clock::shared().advance(std::chrono::minutes(3));
  EXPECT_EQ(listedNumbers(root + "/d"), before);
  EXPECT_EQ(numberOf(root + "/a"), a);
  EXPECT_EQ(numberOf(root + "/d"), d);
  EXPECT_EQ(statNumbers(root + "/d", names), before);
  EXPECT_EQ(listedNumbers(root).at("a"), a);
  EXPECT_EQ(numberOf(composed), accented);
  EXPECT_EQ(numberOf(decomposed), accented);

  // A rename keeps the number, of a file and of a folder with its files.
  ASSERT_EQ(::rename((root + "/d/f0").c_str(), (root + "/d/g0").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(numberOf(root + "/d/g0"), before.at("f0"));
  ASSERT_EQ(::rename((root + "/a").c_str(), (root + "/d/a").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(numberOf(root + "/d/a"), a);
  letUploadsFinish();
  ASSERT_EQ(::rename((root + "/d").c_str(), (root + "/e").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(numberOf(root + "/e"), d);
  EXPECT_EQ(numberOf(root + "/e/f7"), before.at("f7"));
  EXPECT_EQ(numberOf(root + "/e/g0"), before.at("f0"));

  // A file removed and made again at its name is another file. (On a loaded
  // machine the rename may have answered before its last objects moved: the
  // removal is refused with EBUSY until the move ends.)
  int removed = -1;
  ASSERT_TRUE(eventually(
      [&] {
        removed = ::unlink((root + "/e/f3").c_str());
        return removed == 0 || errno != EBUSY;
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(removed, 0) << std::strerror(errno);
  writeFile(root + "/e/f3", "again");
  const ino_t again = numberOf(root + "/e/f3");
  for (const auto& [name, number] : before) EXPECT_NE(again, number) << name;
  EXPECT_NE(again, a);
}

// An item renamed away from its first name, its folder listed, and a new
// item made at that name: two files, two numbers (cp and cmp would take
// them for one file otherwise), for files, folders and chains of renames.
TEST_P(ItemNumbersMountTest, ANewItemAtARenamedItemsNameIsAnotherFile) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  writeFile(root + "/a", "one");
  ASSERT_EQ(::rename((root + "/a").c_str(), (root + "/b").c_str()), 0) << std::strerror(errno);
  (void)listedNumbers(root);
  writeFile(root + "/a", "two");
  EXPECT_NE(numberOf(root + "/a"), numberOf(root + "/b"));

  writeFile(root + "/p", "first");
  ASSERT_EQ(::rename((root + "/p").c_str(), (root + "/q").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::rename((root + "/q").c_str(), (root + "/r").c_str()), 0) << std::strerror(errno);
  (void)listedNumbers(root);
  writeFile(root + "/p", "second");
  EXPECT_NE(numberOf(root + "/p"), numberOf(root + "/r"));

  ASSERT_EQ(::mkdir((root + "/d").c_str(), 0755), 0) << std::strerror(errno);
  writeFile(root + "/d/x", "in d");
  ASSERT_EQ(::rename((root + "/d").c_str(), (root + "/e").c_str()), 0) << std::strerror(errno);
  (void)listedNumbers(root);
  (void)listedNumbers(root + "/e");
  ASSERT_EQ(::mkdir((root + "/d").c_str(), 0755), 0) << std::strerror(errno);
  writeFile(root + "/d/x", "in the new d");
  EXPECT_NE(numberOf(root + "/d"), numberOf(root + "/e"));
  EXPECT_NE(numberOf(root + "/d/x"), numberOf(root + "/e/x"));
  // And as a listing shows them.
  const auto top = listedNumbers(root);
  std::set<ino_t> distinct;
  for (const auto& [name, number] : top) EXPECT_TRUE(distinct.insert(number).second) << name;
}

// The kernel forgets the items of a folder: they answer the same numbers.
TEST_P(ItemNumbersMountTest, NumbersStayWhenTheKernelDropsItsCaches) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(::mkdir((root + "/d").c_str(), 0755), 0) << std::strerror(errno);
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) {
    names.push_back("f" + std::to_string(i));
    writeFile(root + "/d/" + names.back(), std::string(100 + i, 'x'));
  }
  const auto written = statNumbers(root + "/d", names);
  if (!dropKernelCaches()) GTEST_SKIP() << "this process may not write /proc/sys/vm/drop_caches (needs root)";
  EXPECT_EQ(statNumbers(root + "/d", names), written) << "while the files wait for their upload";
  letUploadsFinish();
  ASSERT_TRUE(dropKernelCaches());
  EXPECT_EQ(listedNumbers(root + "/d"), written);
  ASSERT_TRUE(dropKernelCaches());
  EXPECT_EQ(statNumbers(root + "/d", names), written) << "after the uploads";
}

// An archive with a link whose target leaves its folder: tar makes an empty
// placeholder first and swaps the link in at the end, only when the
// placeholder still has its number. The kernel forgets the placeholder in
// between: tar must still try the link, fail, and say so.
TEST_P(ItemNumbersMountTest, TarReportsTheLinkItCannotMake) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  TempDir work("korimo-tar");
  const auto source = work / "src";
  std::filesystem::create_directories(source / "d");
  std::ofstream(source / "d" / "f") << "target";
  std::filesystem::create_symlink("../d/f", source / "d" / "link");
  std::ofstream(source / "d" / "z") << randomBytes(64 * 1024, 9);
  const std::string archive = (work / "a.tar").string();
  const std::string tarCommand = "tar -cf '" + archive + "' -C '" + source.string() + "' d/f d/link d/z";
  ASSERT_EQ(std::system(tarCommand.c_str()), 0);
  const std::string bytes = fileContents(archive);
  // d/f: header and one block of data; d/link: its header only.
  constexpr std::size_t throughLink = 3 * 512;
  ASSERT_GT(bytes.size(), throughLink);
  ASSERT_EQ(bytes.substr(1024, 6), "d/link");
  const bool canDrop = dropKernelCaches();

  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  const std::string errors = (work / "errors").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Records of one block, so that tar acts on each header as it comes.
  std::string argTar = "tar", argB = "-b", argOne = "1", argX = "-xf", argIn = "-", argC = "-C", argRoot = root;
  char* argv[] = {argTar.data(), argB.data(), argOne.data(), argX.data(), argIn.data(),
                  argC.data(),   argRoot.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "tar", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ASSERT_EQ(spawned, 0) << std::strerror(spawned);
  Descriptor feed(input[1]);

  // The placeholder is made once tar has read the link's header.
  ASSERT_EQ(::write(feed.fd, bytes.data(), throughLink), static_cast<ssize_t>(throughLink));
  EXPECT_TRUE(eventually([&] {
    struct stat st {};
    return ::lstat((root + "/d/link").c_str(), &st) == 0;
  }));
  // Its folder's listing is read again and the kernel forgets it.
  Clock::shared().advance(std::chrono::minutes(3));
  (void)listedNumbers(root + "/d");
  if (canDrop) {
    EXPECT_TRUE(dropKernelCaches());
  }
  const std::size_t rest = bytes.size() - throughLink;
  ASSERT_EQ(::write(feed.fd, bytes.data() + throughLink, rest), static_cast<ssize_t>(rest));
  ASSERT_EQ(feed.close(), 0);

  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  const std::string told = fileContents(errors);
  EXPECT_NE(WEXITSTATUS(status), 0) << told;
  EXPECT_NE(told.find("Cannot create symlink"), std::string::npos) << told;
  struct stat st {};
  EXPECT_NE(::lstat((root + "/d/link").c_str(), &st), 0) << "an empty file stands in for the link";
  EXPECT_EQ(fileContents(root + "/d/f"), "target");
  if (!canDrop) GTEST_SKIP() << "checked without the kernel dropping its caches (needs root)";
}

// A walk of many items through the mount: every item answers its own
// number, and once the walk's listings were given back (they went stale)
// and read anew, every item answers the same number again, in listings and
// lookups alike.
TEST_P(ItemNumbersMountTest, AWalkGivesItsListingsBackAndKeepsItsNumbers) {
  std::map<std::string, std::string> objects;
  for (int f = 0; f < 20; ++f) {
    for (int i = 0; i < 60; ++i) objects["walk/d" + std::to_string(f) + "/f" + std::to_string(i)] = "x";
  }
  ASSERT_TRUE(TestService::shared().putObjects(bucket, objects));
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());

  auto walk = [&] {
    std::map<std::string, ino_t> numbers;
    for (const auto& [folder, number] : listedNumbers(root + "/walk")) {
      numbers["walk/" + folder] = number;
      for (const auto& [name, inode] : listedNumbers(root + "/walk/" + folder)) {
        numbers["walk/" + folder + "/" + name] = inode;
      }
    }
    return numbers;
  };
  const auto walked = walk();
  ASSERT_EQ(walked.size(), objects.size() + 20);
  std::set<ino_t> distinct;
  for (const auto& [path, number] : walked) {
    EXPECT_EQ(numberOf(root + "/" + path), number) << path;
    distinct.insert(number);
  }
  EXPECT_EQ(distinct.size(), walked.size());
  EXPECT_GE(connection_->folderContentCache.count(), 22u);

  Clock::shared().advance(std::chrono::minutes(10));
  connection_->dropStaleListings();
  // Only the root's and walk's listings stay: they show folders, whose
  // dates live in them.
  EXPECT_EQ(connection_->folderContentCache.count(), 2u);
  EXPECT_EQ(walk(), walked);
  for (const std::string path : {"walk/d0/f0", "walk/d7/f33", "walk/d19"}) {
    EXPECT_EQ(numberOf(root + "/" + path), walked.at(path)) << path;
  }
}

// A listing gives each entry the type known here (a stored file, a folder
// known only as a prefix, a folder object, a file written here and not
// uploaded yet), so that find and ls need no lookup per name. The HVD
// route's listing carries names only: there an entry may have no type, but
// never a wrong one.
TEST_P(ItemNumbersMountTest, AListingGivesEachEntrysType) {
  putObject("/t/stored", "bytes");
  putObject("/t/prefix/inner", "x");
  putFolder("/t/marked");
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  writeFile(root + "/t/written", "here");
  const std::map<std::string, unsigned char> expected = {
      {"stored", DT_REG}, {"prefix", DT_DIR}, {"marked", DT_DIR}, {"written", DT_REG}};
  std::map<std::string, unsigned char> listed;
  DIR* dir = ::opendir((root + "/t").c_str());
  ASSERT_NE(dir, nullptr) << std::strerror(errno);
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") listed[name] = entry->d_type;
  }
  ::closedir(dir);
  ASSERT_EQ(listed.size(), expected.size());
  for (const auto& [name, type] : expected) {
    ASSERT_TRUE(listed.count(name)) << name;
    if (GetParam() == Route::hvd && listed[name] == DT_UNKNOWN) continue;
    EXPECT_EQ(static_cast<int>(listed[name]), static_cast<int>(type)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, ItemNumbersMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

// The names a new item may take inside an unlocked encrypted folder, through
// a real mount of the service connection (switch forced on) against the
// test service, on both mount routes: a name that could be taken for a
// stored form is refused with EINVAL, and in a names-encrypted folder a
// name whose stored form is too long for a name with ENAMETOOLONG; in both
// cases before anything reaches the service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "encryption/FolderJobsFixture.h"
#include "engine/crypt/CryptJobSupport.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;

enum class MountRoute { fuse, hvd };

class EncryptedFolderNamesTest : public FolderJobsTest, public ::testing::WithParamInterface<MountRoute> {
 protected:
  void SetUp() override {
    FolderJobsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    standardUserDefaults().setBool(GetParam() == MountRoute::hvd, forceHVDMountKey);
    setOsxfuseUsable(GetParam() == MountRoute::fuse);
  }

  // "plain" (names plain) and "named" (names encrypted), each holding
  // a.txt, b and src.txt, encrypted with one password.
  void encryptBothFolders() {
    for (const char* folder : {"plain", "named"}) {
      for (const auto& [name, bytes] : folderFiles) put({{std::string(folder) + "/" + name, bytes}});
    }
    mountVault();
    ASSERT_EQ(encrypt("/plain", EncryptionChoices{.password = password}), "job done");
    ASSERT_EQ(encrypt("/named", EncryptionChoices{.password = password, .encryptNames = true}), "job done");
    ASSERT_TRUE(mountShows("plain", folderFiles));
    ASSERT_TRUE(mountShows("named", folderFiles));
  }

  // The name `name` takes on the service in the names-encrypted folder.
  std::string storedName(const std::string& name) {
    auto crypto = connection_->encryptorForPath("/named");
    EXPECT_TRUE(crypto);
    if (!crypto) return {};
    return connection_->encodedFileName(name, crypto).valueOr("");
  }

  // A name whose stored form in the names-encrypted folder is `bytes` long,
  // each of its cipher bytes stored as narrow (1 byte) or as wide (3 bytes)
  // as a choice of letters allows; "" when none was found. (The stored
  // width of a letter depends on its place and on what comes before it, so
  // the last places may need another choice before them.)
  std::string nameStoredIn(std::size_t bytes, bool wide) {
    std::string name;
    return extendTo(name, std::string(".").size() + std::string(encryptedNameFileExtension).size(), bytes, wide)
               ? name
               : std::string();
  }
  bool extendTo(std::string& name, std::size_t have, std::size_t bytes, bool wide) {
    if (have == bytes) return true;
    static const std::string letters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_~+=,@";
    // One letter for each width it may take here, the preferred width first.
    std::map<std::size_t, char> byWidth;
    for (const char letter : letters) {
      const std::size_t width = storedName(name + letter).size() - have;
      if (width <= bytes - have) byWidth.emplace(width, letter);
    }
    std::vector<std::pair<std::size_t, char>> options(byWidth.begin(), byWidth.end());
    if (wide) std::reverse(options.begin(), options.end());
    for (const auto& [width, letter] : options) {
      name.push_back(letter);
      if (extendTo(name, have + width, bytes, wide)) return true;
      name.pop_back();
    }
    return false;
  }

  // A name ending in ".mountencr2" that decodes to no usable name with
  // `crypto` (as another client might store): a folder shows it as stored.
  std::string undecodableName(const std::shared_ptr<CCrypto>& crypto) {
    for (const std::string candidate : {"odd", "plain", "zz", "list", "qq", "notes"}) {
      const std::string name = candidate + "." + encryptedNameFileExtension;
      if (connection_->decodedFileName(name, crypto) == name) return name;
    }
    return {};
  }

  // The errno of one request for a new item at `path` (0 when it
  // succeeded); `source` is renamed there by "rename".
  static int newItemErrno(const std::string& op, const fs::path& path, const fs::path& source) {
    int result = 0;
    if (op == "create") {
      // As a program writing the file would (no O_EXCL).
      const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
      result = fd < 0 ? -1 : 0;
      if (fd >= 0) {
        (void)!::write(fd, "plain bytes", 11);
        ::close(fd);
      }
    } else if (op == "mkdir") {
      result = ::mkdir(path.c_str(), 0755);
    } else if (op == "symlink") {
      result = ::symlink("a.txt", path.c_str());
    } else {
      result = ::rename(source.c_str(), path.c_str());
    }
    return result == 0 ? 0 : errno;
  }

  // The names the mount lists in a folder.
  std::set<std::string> listed(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(fs::path(root_) / folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      names.insert(it->path().filename().string());
    }
    EXPECT_FALSE(ec) << ec.message();
    return names;
  }

  // Moves the clock on until no upload is waiting or running.
  bool uploadsSettled() {
    return eventually([&] {
      Clock::shared().advance(std::chrono::seconds(10));
      return connection_->uploadQueue->operationCount() == 0 && connection_->waitingUploads.count() == 0;
    });
  }

  const std::string password = "pw";
  const std::map<std::string, std::string> folderFiles{{"a.txt", "alpha"}, {"b", "bravo"}, {"src.txt", "source"}};
};

// {names plain, names encrypted} x {a name colliding with a stored form, a
// lone suffix, one-letter ".mountencr2" names} x {create, mkdir, symlink,
// rename}: EINVAL, and the folder, its listing and the service stay as they
// were. Outside encrypted folders the same names are ordinary names.
TEST_P(EncryptedFolderNamesTest, NamesThatCouldBeTakenForAStoredFormAreRefused) {
  encryptBothFolders();
  if (HasFatalFailure()) return;
  const auto before = stored("");
  const std::set<std::string> shown{"a.txt", "b", "src.txt"};
  ASSERT_EQ(listed("plain"), shown);
  ASSERT_EQ(listed("named"), shown);

  struct Case {
    std::string folder;
    std::string name;
  };
  std::vector<Case> cases{
      {"plain", "a.txt.mountencr"},    // a.txt's stored name
      {"plain", "solo.mountencr"},
      {"plain", ".mountencr"},
      {"named", storedName("a.txt")},  // a.txt's stored name
      {"named", "solo.mountencr"},
      {"named", ".mountencr2"},
  };
  // One-letter stored names decode to other one-letter names (b's, say).
  for (const char* folder : {"plain", "named"}) {
    for (char letter = 'a'; letter <= 'h'; ++letter) cases.push_back({folder, std::string(1, letter) + ".mountencr2"});
  }
  for (const Case& c : cases) {
    ASSERT_FALSE(c.name.empty());
    const fs::path folder = fs::path(root_) / c.folder;
    // Not even a lookup finds another item's stored form.
    struct stat st {};
    EXPECT_EQ(::stat((folder / c.name).c_str(), &st) == 0 ? 0 : errno, ENOENT) << c.folder << "/" << c.name;
    for (const char* op : {"create", "mkdir", "symlink", "rename"}) {
      EXPECT_EQ(newItemErrno(op, folder / c.name, folder / "src.txt"), EINVAL)
          << op << " " << c.folder << "/" << c.name;
    }
  }
  EXPECT_TRUE(uploadsSettled());
  EXPECT_EQ(stored(""), before);
  EXPECT_EQ(listed("plain"), shown);
  EXPECT_EQ(listed("named"), shown);
  EXPECT_TRUE(mountShows("plain", folderFiles));
  EXPECT_TRUE(mountShows("named", folderFiles));

  // Outside encrypted folders they stay allowed.
  ASSERT_TRUE(fs::create_directory(fs::path(root_) / "open"));
  for (const std::string name : {"a.txt.mountencr", "solo.mountencr", "a.mountencr2"}) {
    ASSERT_TRUE(writeWhole(fs::path(root_) / "open" / name, "plain " + name)) << name;
    EXPECT_TRUE(uploadedAs("open/" + name, "plain " + name)) << name;
  }
}

// In a names-encrypted folder a name whose stored form would be longer than
// 255 bytes is refused at create, mkdir and rename before anything is
// stored; a name whose stored form fits is stored and read back.
TEST_P(EncryptedFolderNamesTest, NamesTooLongToStoreEncryptedAreRefused) {
  KORIMO_REQUIRE_SECRET_STORE();
  encryptBothFolders();
  if (HasFatalFailure()) return;
  const auto before = stored("");
  const fs::path folder = fs::path(root_) / "named";

  for (const std::size_t length : {120u, 200u}) {
    const std::string name = std::string(length - 4, 'n') + ".txt";
    ASSERT_GT(storedName(name).size(), 255u) << length;
    for (const char* op : {"create", "mkdir", "rename"}) {
      EXPECT_EQ(newItemErrno(op, folder / name, folder / "src.txt"), ENAMETOOLONG) << op << " " << length;
    }
  }
  EXPECT_TRUE(uploadsSettled());
  EXPECT_EQ(stored(""), before);
  EXPECT_TRUE(mountShows("named", folderFiles));

  // A 60-byte name fits: stored encrypted under its encrypted name, listed
  // and read back, also after a lock and an unlock.
  const std::string name = std::string(56, 's') + ".txt";
  ASSERT_TRUE(writeWhole(folder / name, "sixty"));
  auto crypto = connection_->encryptorForPath("/named");
  ASSERT_TRUE(crypto);
  EXPECT_TRUE(uploadedAs("named/" + storedName(name), crypto->encryptData("sixty").value()));
  connection_->lockFolder("/named");
  ASSERT_TRUE(connection_->unlockFolder("/named", password));
  auto withLong = folderFiles;
  withLong[name] = "sixty";
  EXPECT_TRUE(mountShows("named", withLong));
}

// The limit is the stored form's length, not the plain name's: for a long
// plain name (its cipher bytes stored as narrow as its letters allow) and a
// short one (as wide), a name whose stored form is exactly 255 bytes is
// taken, and one more letter is refused before anything is stored. (The taken name is made a folder: the test service holds a
// last key segment of at most 233 bytes, the service longer ones.)
TEST_P(EncryptedFolderNamesTest, TheLongestNameIsTheOneWhoseStoredFormFills255Bytes) {
  encryptBothFolders();
  if (HasFatalFailure()) return;
  const fs::path folder = fs::path(root_) / "named";

  const std::string narrowName = nameStoredIn(255, false);
  const std::string wideName = nameStoredIn(255, true);
  ASSERT_FALSE(narrowName.empty());
  ASSERT_FALSE(wideName.empty());
  // Plain names of quite different lengths meet the same limit.
  EXPECT_GT(narrowName.size(), wideName.size() + 20);
  for (const std::string& fits : {narrowName, wideName}) {
    ASSERT_EQ(storedName(fits).size(), 255u);
    const std::string over = fits + "x";
    ASSERT_GT(storedName(over).size(), 255u);

    const auto before = stored("");
    for (const char* op : {"create", "mkdir", "rename"}) {
      EXPECT_EQ(newItemErrno(op, folder / over, folder / "src.txt"), ENAMETOOLONG) << op << " " << over.size();
    }
    EXPECT_TRUE(uploadsSettled());
    EXPECT_EQ(stored(""), before);

    EXPECT_EQ(newItemErrno("mkdir", folder / fits, {}), 0) << fits.size();
    const std::string key = "named/" + storedName(fits) + "/";
    EXPECT_TRUE(eventually([&] {
      const auto now = keys("named/");
      return std::ranges::any_of(now, [&](const std::string& k) { return k.starts_with(key); });
    })) << key;
    EXPECT_TRUE(listed("named").contains(fits));
  }
}

// Another client's object whose name ends in ".mountencr2" and decodes to
// no usable name is shown under its stored name in a names-encrypted
// folder and read decrypted: a write to it is stored encrypted, so that it
// reads back what was written and no plain byte lands there.
TEST_P(EncryptedFolderNamesTest, AFileShownWithAnEncryptedSuffixIsWrittenAsItIsRead) {
  for (const auto& [name, bytes] : folderFiles) put({{"named/sub/" + name, bytes}});
  mountVault();
  ASSERT_EQ(encrypt("/named", EncryptionChoices{.password = password, .encryptNames = true}), "job done");
  auto crypto = connection_->encryptorForPath("/named");
  ASSERT_TRUE(crypto);
  const std::string sub = storedName("sub");
  const std::string odd = undecodableName(crypto);
  ASSERT_FALSE(odd.empty());
  put({{"named/" + sub + "/" + odd, "another client's plain bytes"}});
  Clock::shared().advance(std::chrono::minutes(3));  // the held listing is too old now
  ASSERT_TRUE(eventually([&] { return listed("named/sub").contains(odd); }));

  const fs::path file = fs::path(root_) / "named" / "sub" / odd;
  ASSERT_TRUE(writeWhole(file, "written here"));
  EXPECT_EQ(test::readWholeFile(file).value_or("<unreadable>"), "written here");
  EXPECT_TRUE(uploadedAs("named/" + sub + "/" + odd, crypto->encryptData("written here").value()));
  EXPECT_TRUE(mountShows("named/sub", [&] {
    auto files = folderFiles;
    files[odd] = "written here";
    return files;
  }()));
}

// A folder that has its marker already (an encryption run again to finish)
// is checked for names with an encrypted suffix as it shows unlocked, since
// the job would take such a plain file for an encrypted one: the start is
// refused and nothing changes, whether the folder was unlocked or locked
// before; one locked before stays locked.
TEST_P(EncryptedFolderNamesTest, AFolderEncryptedAgainIsCheckedForSuffixNames) {
  encryptBothFolders();
  if (HasFatalFailure()) return;
  auto crypto = connection_->encryptorForPath("/named");
  ASSERT_TRUE(crypto);
  const std::string odd = undecodableName(crypto);
  ASSERT_FALSE(odd.empty());
  for (const char* folder : {"plain", "named"}) put({{std::string(folder) + "/" + odd, "another client's"}});
  Clock::shared().advance(std::chrono::minutes(3));

  for (const bool lockedFirst : {false, true}) {
    for (const char* folder : {"plain", "named"}) {
      const std::string path = std::string("/") + folder;
      if (lockedFirst) connection_->lockFolder(path);
      const auto before = stored("");
      EXPECT_EQ(encrypt(path, EncryptionChoices{.password = password, .encryptNames = true}),
                "failed " + localizedFormat("encrypt_suffix_names", {odd}))
          << folder << " locked first: " << lockedFirst;
      EXPECT_EQ(stored(""), before) << folder;
      EXPECT_EQ(connection_->isInLockedFolder(path, true), lockedFirst) << folder;
      if (lockedFirst) {
        ASSERT_TRUE(connection_->unlockFolder(path, password));
      }
      auto files = folderFiles;
      files[odd] = "another client's";
      EXPECT_TRUE(mountShows(folder, files)) << folder;
    }
  }
}

std::string mountRouteName(const ::testing::TestParamInfo<MountRoute>& route) {
  return route.param == MountRoute::fuse ? "Fuse" : "Hvd";
}

INSTANTIATE_TEST_SUITE_P(Routes, EncryptedFolderNamesTest, ::testing::Values(MountRoute::fuse, MountRoute::hvd),
                         mountRouteName);

}  // namespace
}  // namespace korimo::test

// The names a new item may take inside an unlocked encrypted folder, through
// a real mount of the service connection (switch forced on) against the
// test service, on both mount routes: a name that could be taken for a
// stored form is refused with EINVAL, and in a names-encrypted folder a
// name whose stored form is too long for a name with ENAMETOOLONG; in both
// cases before anything reaches the service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "encryption/FolderJobsFixture.h"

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
// lone ".mountencr", a one-letter ".mountencr2"} x {create, mkdir, symlink,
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
  const std::vector<Case> cases{
      {"plain", "a.txt.mountencr"},    // a.txt's stored name
      {"plain", "solo.mountencr"},
      {"plain", "a.mountencr2"},
      {"named", storedName("a.txt")},  // a.txt's stored name
      {"named", "solo.mountencr"},
      {"named", "a.mountencr2"},
  };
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

std::string mountRouteName(const ::testing::TestParamInfo<MountRoute>& route) {
  return route.param == MountRoute::fuse ? "Fuse" : "Hvd";
}

INSTANTIATE_TEST_SUITE_P(Routes, EncryptedFolderNamesTest, ::testing::Values(MountRoute::fuse, MountRoute::hvd),
                         mountRouteName);

}  // namespace
}  // namespace korimo::test

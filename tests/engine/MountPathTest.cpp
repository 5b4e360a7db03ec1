// What a mount is made of before anything is mounted: the FUSE option list,
// the volumes folder and the choice of a free mount point.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "engine/MountOptions.h"
#include "engine/baseConnection.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/UserDefaults.h"
#include "platform/xdg/XdgPaths.h"
#include "engine/EngineTestSupport.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;

// A connection whose volume name is its bucket.
class NamedConnection : public SubConnection {
 public:
  using SubConnection::SubConnection;
  // Drops the first character, the leading slash of the path: "/photos" gives "photos". An empty
  // remotePath would make substr throw.
  std::string volumeName() const override { return options()["remotePath"].get<std::string>().substr(1); }
};

ConnectionPtr named(const std::string& name) {
  return std::make_shared<NamedConnection>(bucket(name), subConnectionClass());
}

TEST(FuseMountOptions, FollowTheTwoSettings) {
  registerDefaultPreferences();
  auto c = named("photos");
  const std::string icon = "volicon=" + subConnectionClass().iconPath();
  // These five entries are expected in every case. The vectors are compared whole, so a changed
  // order fails as well as a missing or extra option.
  const std::vector<std::string> head = {"volname=photos", "daemon_timeout=31.0", icon, "auto_cache",
                                         "noreadahead"};
  struct Case {
    const char* what;
    bool network, others;
    std::vector<std::string> tail;
  };
  // "local" is expected only while the network setting is off, and allow_other comes together with
  // default_permissions, after "local" where both appear.
  const Case cases[] = {
      {"defaults", false, false, {"local"}},
      {"others allowed", false, true, {"local", "allow_other", "default_permissions"}},
      {"network volume", true, false, {}},
      {"network volume, others allowed", true, true, {"allow_other", "default_permissions"}},
  };
  auto& defaults = standardUserDefaults();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The settings object is shared, so both keys are written in each round; otherwise a row would
    // depend on the values the row before it left.
    defaults.setBool(k.network, rawValue(MountPreferencesKeys::MountAsNetwork));
    defaults.setBool(k.others, rawValue(MountPreferencesKeys::AllowOthers));
    auto expected = head;
    expected.insert(expected.end(), k.tail.begin(), k.tail.end());
    EXPECT_EQ(fuseMountOptions(*c), expected);
  }
}

TEST(FuseMountOptions, IconIsAnInstalledPng) {
  auto path = subConnectionClass().iconPath();
  ASSERT_FALSE(path.empty());
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << path;
  // Zeroed so that a file shorter than eight bytes fails the comparison instead of reading
  // uninitialised memory.
  char magic[8] = {};
  in.read(magic, 8);
  EXPECT_EQ(std::string(magic, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(VolumesFolder, PrivateFolderInHomeRecordedInSettings) {
  auto folder = volumesFolder();
  EXPECT_EQ(folder, (fs::path(platform::homeDirectory()) / ".KorimoClient").string());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask also keeps the setuid, setgid and sticky bits, so the folder must grant its owner
  // everything and carry no other bit.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(standardUserDefaults().stringForKey(rawValue(MountPreferencesKeys::VolumesPath)), folder);
  EXPECT_EQ(volumesFolder(), folder) << "an existing folder is fine";
}

TEST(MakeMountPath, TakesTheFirstFreeName) {
  auto folder = fs::path(volumesFolder());
  auto c = named("Name");
  EXPECT_EQ(c->makeMountPath(), (folder / "Name").string());
  EXPECT_FALSE(fs::exists(folder / "Name")) << "the folder itself is not made";

  fs::create_directory(folder / "Name");
  std::ofstream(folder / "Name 1") << "a file counts too";
  // A check that follows links would call this name free, since the target does not exist. With
  // "Name", "Name 1" and "Name 2" taken, the next candidate is "Name 3".
  fs::create_symlink(folder / "missing", folder / "Name 2");  // so does a dangling link
  EXPECT_EQ(c->makeMountPath(), (folder / "Name 3").string());
}

TEST(MakeMountPath, SanitisesTheVolumeName) {
  auto folder = fs::path(volumesFolder());
  // The literal is split because a hex escape takes every hex digit after it: "\x01b" would be the
  // single character 0x1b. The control character is dropped, which leaves "ab".
  EXPECT_EQ(named("a\x01" "b")->makeMountPath(), (folder / "ab").string());
  EXPECT_EQ(named("x:y")->makeMountPath(), (folder / "x:y").string()) << "a colon stays in the path";
  // The base class names its volume after its class.
  auto plain = baseConnectionClass().makeConnection(nullptr);
  EXPECT_EQ(plain->makeMountPath(), (folder / "baseConnection").string());
}

}  // namespace
}  // namespace korimo::test

// What a mount is made of before anything is mounted: the FUSE option list,
// the volumes folder and the choice of a free mount point.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "engine/AppDelegateServices.h"
#include "engine/mounts/MountOptions.h"
#include "engine/baseConnection.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/UserDefaults.h"
#include "platform/xdg/XdgPaths.h"
#include "engine/EngineTestSupport.h"
#include "support/FileContents.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;

// A connection whose volume name is its bucket.
class NamedConnection : public SubConnection {
 public:
  using SubConnection::SubConnection;
  // Drops the first character of remotePath, the one bucket() puts before the name, so
  // named("photos") gives the volume name "photos". An empty remotePath would make substr(1)
  // throw.
  std::string volumeName() const override { return options()["remotePath"].get<std::string>().substr(1); }
};

// Each call makes a separate object, so two calls with one name give two connections that compete
// for the same folder name.
ConnectionPtr named(const std::string& name) {
  return std::make_shared<NamedConnection>(bucket(name), subConnectionClass());
}

// The lists are compared as whole vectors, so the order of the options counts as well as their
// presence. "local" appears only while the network setting is off, and the two options for other
// users come last.
TEST(FuseMountOptions, FollowTheTwoSettings) {
  registerDefaultPreferences();
  auto c = named("photos");
  const std::string icon = "volicon=" + subConnectionClass().iconPath();
  const std::vector<std::string> head = {"volname=photos", "daemon_timeout=31.0", icon, "auto_cache",
                                         "noreadahead"};
  // tail is what a row expects after the fixed head. With network off and others on, the full list
  // is the five head options, then local, allow_other and default_permissions.
  struct Case {
    const char* what;
    bool network, others;
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {"defaults", false, false, {"local"}},
      {"others allowed", false, true, {"local", "allow_other", "default_permissions"}},
      {"network volume", true, false, {}},
      {"network volume, others allowed", true, true, {"allow_other", "default_permissions"}},
  };
  auto& defaults = standardUserDefaults();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Both settings are written for every row, so no row inherits a value from the one before. The
    // same connection is used throughout, which shows that the options are worked out from the
    // settings at each call.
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
  // Zero-filled, so a file shorter than eight bytes fails the comparison below instead of
  // comparing indeterminate memory.
  char magic[8] = {};
  in.read(magic, 8);
  // Both strings are built with an explicit length because magic has no terminating zero.
  EXPECT_EQ(std::string(magic, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST(VolumesFolder, PrivateFolderInHomeRecordedInSettings) {
  auto folder = volumesFolder();
  EXPECT_EQ(folder, (fs::path(platform::homeDirectory()) / ".KorimoClient").string());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so the folder must have
  // exactly rwx for its owner and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Asking for the folder also stores its path in the settings, so this check has to come after
  // the call.
  EXPECT_EQ(standardUserDefaults().stringForKey(rawValue(MountPreferencesKeys::VolumesPath)), folder);
  EXPECT_EQ(volumesFolder(), folder) << "an existing folder is fine";
}

// What an earlier run left at a volume's place: nothing, or an empty
// folder, is the volume's own; anything else is moved aside untouched, and
// the user is told where it went.
TEST(MakeMountPath, AnEmptyLeftoverIsReusedAndAnythingElseMovedAside) {
  const fs::path folder = volumesFolder();
  auto services = std::make_shared<RecordingAppDelegateServices>();
  setAppDelegate(services);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool movedAside;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, false},
      {"an empty folder", [](const fs::path& at) { fs::create_directory(at); }, false},
      {"a folder with a file",
       [](const fs::path& at) {
         fs::create_directory(at);
         std::ofstream(at / "stray.txt") << "written while nothing was mounted";
       },
       true},
      {"a file", [](const fs::path& at) { std::ofstream(at) << "a file"; }, true},
      {"a dangling link", [&](const fs::path& at) { fs::create_symlink(folder / "missing", at); }, true},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case gets its own name, so leftovers cannot affect one another. The numbers follow the
    // order of the table: Case3 is the folder with a file, Case4 the file and Case5 the link, as
    // the checks after the loop expect.
    const std::string name = "Case" + std::to_string(++n);
    const fs::path place = folder / name;
    k.make(place);
    // Taken before the call and compared after it: an empty folder must still be there, and where
    // there was nothing no folder may have been made. Only the cases that move nothing use it.
    const bool empty = fs::is_directory(fs::symlink_status(place));
    // The recorder is shared by all cases, so each one checks only how far the count grew.
    const std::size_t told = services->notifications.size();
    EXPECT_EQ(named(name)->makeMountPath(), place.string());
    const fs::path aside = folder / (name + " (left over)");
    if (!k.movedAside) {
      // symlink_status looks at the link itself. A plain exists() follows it and would report a
      // dangling link as absent.
      EXPECT_FALSE(fs::exists(fs::symlink_status(aside)));
      EXPECT_EQ(fs::is_directory(fs::symlink_status(place)), empty) << "an empty folder stays as it is";
      EXPECT_EQ(services->notifications.size(), told);
      continue;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(place)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(aside)));
    ASSERT_EQ(services->notifications.size(), told + 1);
    const std::string detail = services->notifications.back().second;
    EXPECT_NE(detail.find(place.string()), std::string::npos) << detail;
    EXPECT_NE(detail.find(aside.string()), std::string::npos) << detail;
  }
  EXPECT_EQ(fileContents(folder / "Case3 (left over)" / "stray.txt"), "written while nothing was mounted");
  EXPECT_EQ(fileContents(folder / "Case4 (left over)"), "a file");
  // The link still has its old target, so the link itself was moved and not followed.
  EXPECT_EQ(fs::read_symlink(folder / "Case5 (left over)"), folder / "missing");

  // A leftover does not replace one moved aside by an earlier run.
  std::ofstream(folder / "Case6 (left over)") << "moved aside before";
  // With "Case6 (left over)" already taken, this file has to go to "Case6 (left over 2)".
  std::ofstream(folder / "Case6") << "another file";
  EXPECT_EQ(named("Case6")->makeMountPath(), (folder / "Case6").string());
  EXPECT_EQ(fileContents(folder / "Case6 (left over)"), "moved aside before");
  EXPECT_EQ(fileContents(folder / "Case6 (left over 2)"), "another file");
  setAppDelegate(nullptr);
}

// A place a volume of this run chose is passed by once something is there
// (the folder of a volume mounted, or mounting, there): the next free name
// wins, and nothing is moved.
TEST(MakeMountPath, PlacesChosenInThisRunArePassedBy) {
  const fs::path folder = volumesFolder();
  auto c = named("Name");
  EXPECT_EQ(c->makeMountPath(), (folder / "Name").string());
  EXPECT_FALSE(fs::exists(folder / "Name")) << "the folder itself is not made";
  // Choosing a path does not reserve it: a second connection gets the same one as long as nothing
  // exists there.
  EXPECT_EQ(named("Name")->makeMountPath(), (folder / "Name").string()) << "nothing is there yet";
  fs::create_directory(folder / "Name");
  // Unlike the empty leftover in the test above, this empty folder is not reused, because its path
  // was already handed out in this run.
  EXPECT_EQ(named("Name")->makeMountPath(), (folder / "Name 1").string());
  fs::create_directory(folder / "Name 1");
  // The connection that first chose "Name" gets no claim to it either: with "Name" and "Name 1"
  // both present it moves on to "Name 2".
  EXPECT_EQ(c->makeMountPath(), (folder / "Name 2").string());
  EXPECT_TRUE(fs::is_empty(folder / "Name"));
  EXPECT_FALSE(fs::exists(folder / "Name (left over)"));
}

TEST(MakeMountPath, SanitisesTheVolumeName) {
  auto folder = fs::path(volumesFolder());
  // The literal is split because a hex escape takes every hex digit that follows: "\x01b" would be
  // the single character 0x1b. The control character is dropped, leaving "ab".
  EXPECT_EQ(named("a\x01" "b")->makeMountPath(), (folder / "ab").string());
  EXPECT_EQ(named("x:y")->makeMountPath(), (folder / "x:y").string()) << "a colon stays in the path";
  // The base class names its volume after its class.
  auto plain = baseConnectionClass().makeConnection(nullptr);
  EXPECT_EQ(plain->makeMountPath(), (folder / "baseConnection").string());
}

}  // namespace
}  // namespace korimo::test

// The start-up sweep of the uploads folder: strays go, recorded files stay,
// and nothing goes when the record store could not be read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/UploadSweep.h"
#include "foundation/UserDefaults.h"
#include "platform/xdg/XdgPaths.h"
#include "support/TempDir.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;

TEST(AppUploadSweep, StrayFilesGoAndRecordedOnesStay) {
  TempDir dir("uploads");
  const std::string kept = (dir.path() / "kept").string();
  const std::string stray = (dir.path() / "stray").string();
  std::ofstream(kept) << "pending";
  std::ofstream(stray) << "leftover";
  standardUserDefaults().setObject({{kept, {{"path", "/a"}, {"options", {{"remotePath", "/b"}}}}}},
                                   "KorimoConnection.uploads");
  UploadSweepReport report = sweepStrayUploads(dir.path().string(), "KorimoConnection");
  EXPECT_FALSE(report.skipped);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(stray));
}

TEST(AppUploadSweep, UnreadableRecordStoreLeavesEveryFile) {
  // A settings file that cannot be parsed, before the store is first used.
  const fs::path settings = fs::path(platform::configHome()) / "korimo-client" / "defaults.json";
  fs::create_directories(settings.parent_path());
  std::ofstream(settings) << "{ not json";
  TempDir dir("uploads");
  const std::string file = (dir.path() / "pending").string();
  std::ofstream(file) << "the only copy";
  UploadSweepReport report = sweepStrayUploads(dir.path().string(), "KorimoConnection");
  EXPECT_TRUE(report.skipped);
  EXPECT_TRUE(fs::exists(file));

  // An entry that is not a map of records counts as unreadable too.
  standardUserDefaults().setObject("garbage", "KorimoConnection.uploads");
  EXPECT_TRUE(sweepStrayUploads(dir.path().string(), "KorimoConnection").skipped);
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace korimo::test

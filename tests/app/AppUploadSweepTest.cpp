// The start-up sweeps of the uploads folder: strays go, recorded files stay
// (recorded in the settings or beside them), and nothing goes when the
// record store could not be read; and of the cache folder: the copies an
// earlier run left go, a pending upload's file stays, and nothing but
// regular files is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/uploads/CacheLeftovers.h"
#include "engine/uploads/UploadSweep.h"
#include "engine/AppDelegateServices.h"
#include "engine/uploads/UploadRecordFile.h"
#include "foundation/FileNameHelpers.h"
#include "foundation/UserDefaults.h"
#include "platform/xdg/XdgPaths.h"
#include "support/TempDir.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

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

TEST(AppUploadSweep, CopiesAnEarlierRunLeftInTheCacheFolderGo) {
  TempDir dir("cache");
  TempDir outside("outside");
  const fs::path cache = dir.path();
  std::vector<fs::path> copies;
  for (int i = 0; i < 3; ++i) {
    copies.push_back(cache / newUUIDString());
    std::ofstream(copies.back()) << "copy " << i;
  }
  // A pending upload whose file stayed in the cache folder: its only copy.
  const fs::path pending = cache / newUUIDString();
  std::ofstream(pending) << "not uploaded yet";
  standardUserDefaults().setObject({{pending.string(), {{"path", "/a"}, {"options", {{"remotePath", "/b"}}}}}},
                                   "KorimoConnection.uploads");
  const fs::path target = outside.path() / "target";
  std::ofstream(target) << "not ours";
  fs::create_symlink(target, cache / "link");
  fs::create_directories(cache / "folder");
  std::ofstream(cache / "folder" / "inside") << "below";

  EXPECT_EQ(sweepCacheLeftovers(cache.string(), "KorimoConnection"), 3);
  for (const auto& copy : copies) EXPECT_FALSE(fs::exists(copy)) << copy;
  EXPECT_TRUE(fs::exists(pending));
  EXPECT_TRUE(fs::is_symlink(cache / "link"));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(cache / "folder" / "inside"));
  EXPECT_EQ(sweepCacheLeftovers((cache / "missing").string(), "KorimoConnection"), 0);
}

// A move record's temporary file left by a crash goes; the move's record
// itself stays for the engine.
TEST(AppUploadSweep, LeftoverTemporaryMoveRecordGoesAndTheRecordStays) {
  TempDir dir("uploads");
  const fs::path record = dir.path() / "6F9619FF-8B86-D011-B42D-00C04FC964FF.move";
  const fs::path temporary = dir.path() / "6F9619FF-8B86-D011-B42D-00C04FC964FF.move.tmp-a1B2c3";
  std::ofstream(record) << "{}";
  std::ofstream(temporary) << "{\"half";
  standardUserDefaults().setObject(json::object(), "KorimoConnection.uploads");
  UploadSweepReport report = sweepStrayUploads(dir.path().string(), "KorimoConnection");
  EXPECT_FALSE(report.skipped);
  EXPECT_TRUE(fs::exists(record));
  EXPECT_FALSE(fs::exists(temporary));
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

// The records beside the upload files: a record the settings lost comes
// back from its file, a file whose record cannot be read stays (and is
// named), and only a file that nothing records goes.
// A record file beside its upload holds over the settings' copy, which may
// lag behind it after a kill.
TEST(AppUploadSweep, RecordFilesKeepTheirUploadsAndRebuildTheSettings) {
  const fs::path uploads = appDelegate().uploadsFolderPath();
  auto upload = [&](const std::string& bytes) {
    const fs::path file = uploads / newUUIDString();
    std::ofstream(file) << bytes;
    return file.string();
  };
  const json options = {{"remotePath", "/b"}};
  const std::string inSettings = upload("recorded in the settings only");
  const std::string besideOnly = upload("recorded beside it only");
  const std::string unreadable = upload("its record file is damaged");
  // Renamed just before a kill: the file beside it holds the new name, the
  // settings' copy (saved a moment later) still the old one.
  const std::string renamed = upload("renamed before the kill");
  const std::string stray = upload("recorded nowhere");
  const std::string orphanRecord = (uploads / newUUIDString()).string() + ".record";
  const std::string unfinished = besideOnly + ".record.tmp-Ab12Cd";
  ASSERT_TRUE(uploadrecord::write(besideOnly, {{"class", "KorimoConnection"}, {"path", "/beside.txt"},
                                               {"options", options}, {"multipart", json::array()}}));
  ASSERT_TRUE(uploadrecord::write(renamed, {{"class", "KorimoConnection"}, {"path", "/new name.txt"},
                                            {"options", options}}));
  std::ofstream(uploadrecord::recordFileFor(unreadable)) << "{\"class\": \"Korimo";
  std::ofstream(orphanRecord) << "{}";
  std::ofstream(unfinished) << "{";
  standardUserDefaults().setObject({{inSettings, {{"path", "/settings.txt"}, {"options", options}}},
                                    {renamed, {{"path", "/old name.txt"}, {"options", options}}}},
                                   "KorimoConnection.uploads");

  UploadSweepReport report = sweepStrayUploads(uploads.string(), "KorimoConnection");
  EXPECT_FALSE(report.skipped);
  for (const auto& file : {inSettings, besideOnly, unreadable, renamed}) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_FALSE(fs::exists(orphanRecord));
  EXPECT_FALSE(fs::exists(unfinished));
  EXPECT_EQ(report.unplaced, std::vector<std::string>{unreadable});

  const json records = standardUserDefaults().objectForKey("KorimoConnection.uploads").value_or(json());
  ASSERT_TRUE(records.contains(besideOnly)) << records.dump();
  EXPECT_EQ(records[besideOnly],
            (json{{"path", "/beside.txt"}, {"options", options}, {"rebuilt", true}}));
  EXPECT_EQ(records[renamed], (json{{"path", "/new name.txt"}, {"options", options}}));
  // The settings' record got its copy beside the file.
  const uploadrecord::Read copied = uploadrecord::read(inSettings);
  ASSERT_EQ(copied.state, uploadrecord::State::readable);
  EXPECT_EQ(copied.record["path"], "/settings.txt");
  EXPECT_EQ(copied.record["class"], "KorimoConnection");
}

}  // namespace
}  // namespace korimo::test

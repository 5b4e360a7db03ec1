// Renames on a real mount of a service bucket, both routes, as programs that
// write a temporary file and rename it over the real name do: a file made
// here and never uploaded is renamed with no request to the service (no
// listing, whatever the folder's size, and also while the service is
// stopped), and its upload lands at the new name only; a rename that
// answers an error leaves the name where it was and lands nothing at the new
// one; a removal that answers an error keeps the change waiting for its
// upload, also while the service refuses the login, when files never stored
// are still renamed and removed here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <string>

#include "backend/ServiceMountTest.h"
#include "engine/cache/cacheObj.h"
#include "fileops/ServiceVolumeFiles.h"
#include "support/FileContents.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LocalRenameServiceMountTest : public ServiceMountTest {
 protected:
  static void writeFile(const fs::path& file, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << file << ": " << std::strerror(errno);
    Descriptor held(fd);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
    EXPECT_EQ(held.close(), 0) << std::strerror(errno);
  }
  // The listings of the folder `folder` (no slashes) the service was asked
  // for since the record was cleared.
  static int listingsOf(const std::string& folder) {
    int count = 0;
    for (const auto& r : TestService::shared().recordedRequests()) {
      if (r.value("service", "") != "s3" || r.value("method", "") != "GET") continue;
      if (r.value("query", "").find("prefix=" + folder + "%2F") != std::string::npos) ++count;
    }
    return count;
  }
  static bool clearRecord() { return TestService::shared().control("DELETE", "/requests").has_value(); }
  // A folder `folder` of `count` files on the service.
  static void putFolder(const std::string& folder, int count) {
    std::map<std::string, std::string> objects;
    for (int i = 0; i < count; ++i) objects[folder + "/f" + std::to_string(i)] = "file " + std::to_string(i);
    ASSERT_TRUE(TestService::shared().putObjects(bucket, objects));
  }
};

// Ten files written and renamed, as a tool that saves through a temporary
// name does, in a small and a big folder: none of the renames asks for a
// listing, and each upload lands at the final name only.
TEST_P(LocalRenameServiceMountTest, RenamesOfFilesNeverUploadedReadNoListingWhateverTheFolderSize) {
  const std::map<std::string, int> folders = {{"small", 20}, {"big", 600}};
  for (const auto& [folder, count] : folders) putFolder(folder, count);
  const std::string m = mountAndWait();
  ASSERT_FALSE(m.empty());
  for (const auto& [folder, count] : folders) {
    SCOPED_TRACE(folder);
    ASSERT_EQ(std::distance(fs::directory_iterator(m + "/" + folder), fs::directory_iterator{}), count);
    {
      // No upload starts while the names are made and renamed.
      FrozenClock frozen;
      for (int i = 0; i < 10; ++i) writeFile(m + "/" + folder + "/.tmp-" + std::to_string(i), "saved " + folder);
      ASSERT_TRUE(clearRecord());
      for (int i = 0; i < 10; ++i) {
        const std::string from = m + "/" + folder + "/.tmp-" + std::to_string(i);
        const std::string to = m + "/" + folder + "/final-" + std::to_string(i);
        ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0) << std::strerror(errno);
      }
      EXPECT_EQ(listingsOf(folder), 0) << "renames of files never uploaded read the folder's listing";
      struct stat st {};
      EXPECT_NE(::stat((m + "/" + folder + "/.tmp-3").c_str(), &st), 0);
      EXPECT_EQ(fileContents(m + "/" + folder + "/final-3"), "saved " + folder);
    }
    for (int i = 0; i < 10; ++i) {
      const std::string name = "/" + folder + "/final-" + std::to_string(i);
      EXPECT_TRUE(eventually([&] { return object(name) == std::optional<std::string>("saved " + folder); }, 30s))
          << name;
    }
    EXPECT_TRUE(eventually([&] { return uploadsQuiet(); }, 30s));
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(hasObject("/" + folder + "/.tmp-" + std::to_string(i)));
  }
}

// Ten files on the service renamed in a small and a big folder, listings
// coming in pages of 50: the renames read no more listing pages in the big
// folder than in the small one.
TEST_P(LocalRenameServiceMountTest, RenamesOfStoredFilesCostNoMoreInABigFolder) {
  const std::map<std::string, int> folders = {{"small", 20}, {"big", 600}};
  for (const auto& [folder, count] : folders) {
    putFolder(folder, count);
    for (int i = 0; i < 10; ++i) putObject("/" + folder + "/u" + std::to_string(i), "stored " + std::to_string(i));
  }
  const std::string m = mountAndWait();
  ASSERT_FALSE(m.empty());
  ASSERT_TRUE(TestService::shared().setKnob("s3ListPageSize", 50));
  std::map<std::string, int> pages;
  for (const auto& [folder, count] : folders) {
    SCOPED_TRACE(folder);
    ASSERT_EQ(std::distance(fs::directory_iterator(m + "/" + folder), fs::directory_iterator{}), count + 10);
    ASSERT_TRUE(clearRecord());
    for (int i = 0; i < 10; ++i) {
      const std::string from = m + "/" + folder + "/u" + std::to_string(i);
      const std::string to = m + "/" + folder + "/v" + std::to_string(i);
      ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0) << std::strerror(errno);
    }
    for (int i = 0; i < 10; ++i) {
      const std::string moved = "/" + folder + "/v" + std::to_string(i);
      EXPECT_TRUE(eventually([&] { return object(moved) == "stored " + std::to_string(i); }, 30s)) << moved;
    }
    pages[folder] = listingsOf(folder);
  }
  EXPECT_EQ(pages["big"], pages["small"]) << "the renames read listings of the whole folder";
}

// With the service stopped, a file never uploaded is still renamed at once;
// its upload reaches the new name once the service answers again.
TEST_P(LocalRenameServiceMountTest, AFileNeverUploadedIsRenamedWhileTheServiceIsStopped) {
  putFolder("slow", 5);
  const std::string m = mountAndWait();
  ASSERT_FALSE(m.empty());
  ASSERT_EQ(std::distance(fs::directory_iterator(m + "/slow"), fs::directory_iterator{}), 5);
  {
    FrozenClock frozen;
    writeFile(m + "/slow/.tmp-new", "new bytes");
    SuspendedService stopped;
    ASSERT_TRUE(stopped.suspended());
    const std::string from = m + "/slow/.tmp-new";
    const std::string to = m + "/slow/final";
    auto renamed = std::async(std::launch::async, [&] { return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; });
    const bool answered = renamed.wait_for(5s) == std::future_status::ready;
    stopped.resume();
    ASSERT_TRUE(answered) << "the rename waited for the stopped service";
    ASSERT_EQ(renamed.get(), 0);
    EXPECT_EQ(fileContents(to), "new bytes");
  }
  EXPECT_TRUE(eventually([&] { return object("/slow/final") == std::optional<std::string>("new bytes"); }, 30s));
  EXPECT_TRUE(eventually([&] { return uploadsQuiet(); }, 30s));
  EXPECT_FALSE(hasObject("/slow/.tmp-new"));
}

// A file on the service, changed here and renamed while the service is slow
// and refuses to remove its old object: the rename answers an error, and
// nothing moved, although the service took longer to refuse than the
// quiet time before the upload at the new name. The name holds the changed
// bytes; the new name holds nothing, here or on the service, even once the
// changed file was uploaded.
TEST_P(LocalRenameServiceMountTest, ARenameThatAnswersAnErrorLeavesTheNameWhereItWas) {
  putObject("/d/doc.txt", "old");
  const std::string m = mountAndWait();
  ASSERT_FALSE(m.empty());
  ASSERT_EQ(fileContents(m + "/d/doc.txt"), "old");
  const std::string from = m + "/d/doc.txt";
  const std::string to = m + "/d/renamed.txt";
  {
    FrozenClock frozen;
    writeFile(from, "changed here");
    // Every request waits 5 s (the wait before the upload at the new name
    // is 3 s here), and the removal is refused.
    ASSERT_TRUE(TestService::shared().setKnob(
        "s3Failures", nlohmann::json::array({{{"method", "DELETE"}, {"keyPattern", "^d/doc\\.txt$"}, {"status", 403},
                                              {"count", -1}}})));
    ASSERT_TRUE(TestService::shared().setKnob("slowMs", {{"s3", 5000}}));
  }
  EXPECT_NE(std::rename(from.c_str(), to.c_str()), 0);
  ASSERT_TRUE(TestService::shared().setKnob("slowMs", nlohmann::json::object()));
  EXPECT_EQ(fileContents(from), "changed here");
  struct stat st {};
  EXPECT_NE(::stat(to.c_str(), &st), 0) << "the failed rename left the new name";
  EXPECT_TRUE(eventually([&] { return object("/d/doc.txt") == std::optional<std::string>("changed here"); }, 30s));
  EXPECT_TRUE(eventually([&] { return uploadsQuiet(); }, 30s));
  EXPECT_FALSE(hasObject("/d/renamed.txt")) << "the failed rename stored the bytes under the new name";
}

// A file on the service changed here and removed while the service refuses
// the removal: the unlink answers an error and nothing changed; the file
// still shows the change, which reaches the service.
TEST_P(LocalRenameServiceMountTest, ARemovalThatAnswersAnErrorKeepsTheChangeForItsUpload) {
  putObject("/d/kept.txt", "old");
  const std::string m = mountAndWait();
  ASSERT_FALSE(m.empty());
  ASSERT_EQ(fileContents(m + "/d/kept.txt"), "old");
  {
    FrozenClock frozen;
    writeFile(m + "/d/kept.txt", "changed here");
    ASSERT_TRUE(TestService::shared().setKnob(
        "s3Failures", nlohmann::json::array({{{"method", "DELETE"}, {"keyPattern", "^d/kept\\.txt$"}, {"status", 403},
                                              {"count", -1}}})));
    EXPECT_NE(::unlink((m + "/d/kept.txt").c_str()), 0);
    EXPECT_EQ(fileContents(m + "/d/kept.txt"), "changed here");
  }
  EXPECT_TRUE(eventually([&] { return object("/d/kept.txt") == std::optional<std::string>("changed here"); }, 30s))
      << "the change was dropped by the failed removal";
  EXPECT_TRUE(eventually([&] { return uploadsQuiet(); }, 30s));
  EXPECT_EQ(fileContents(m + "/d/kept.txt"), "changed here");
}

// While the service refuses the login, after an upload attempt of each file
// was refused: a file on the service changed here is not removed (the
// unlink answers an error and nothing changed: the file shows the change,
// whose record stays), while files made here, which a refused upload did
// not store, are renamed and removed with nothing asked of the service.
// Once the login is accepted again, the service holds the change and the
// renamed file, and nothing under the other names.
TEST_P(LocalRenameServiceMountTest, DuringARefusedLoginOnlyFilesNeverStoredAreRemovedOrRenamed) {
  putObject("/d/kept.txt", "old");
  const std::string m = mountAndWait();
  ASSERT_FALSE(m.empty());
  ASSERT_EQ(fileContents(m + "/d/kept.txt"), "old");
  struct LoginAcceptedAgain {
    ~LoginAcceptedAgain() {
      (void)TestService::shared().setKnob("wrongPassword", false);
      (void)TestService::shared().setKnob("expireKeys", false);
      KorimoConnectionClass::resetReloginBackoff();
    }
  } acceptedAgain;
  ASSERT_TRUE(TestService::shared().setKnob("wrongPassword", true));
  ASSERT_TRUE(TestService::shared().setKnob("expireKeys", true));
  writeFile(m + "/d/kept.txt", "changed here");
  writeFile(m + "/d/new-a.txt", "made here");
  writeFile(m + "/d/new-b.txt", "removed here");
  // Each upload was sent and refused, and waits for a login.
  for (const char* name : {"/d/kept.txt", "/d/new-a.txt", "/d/new-b.txt"}) {
    EXPECT_TRUE(eventually(
        [&] {
          std::shared_ptr<cacheObj> entry = connection_->cachedFile(name);
          return entry && entry->waitingToRetry();
        },
        60s))
        << name << ": no upload attempt was refused";
  }

  EXPECT_NE(::unlink((m + "/d/kept.txt").c_str()), 0);
  EXPECT_EQ(fileContents(m + "/d/kept.txt"), "changed here") << "the failed unlink dropped the change";
  EXPECT_TRUE(hasPendingRecordFor("/d/kept.txt")) << "the failed unlink dropped the record";
  EXPECT_EQ(std::rename((m + "/d/new-a.txt").c_str(), (m + "/d/renamed-a.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(fileContents(m + "/d/renamed-a.txt"), "made here");
  EXPECT_EQ(::unlink((m + "/d/new-b.txt").c_str()), 0) << std::strerror(errno);
  struct stat st {};
  EXPECT_NE(::stat((m + "/d/new-b.txt").c_str(), &st), 0);

  ASSERT_TRUE(TestService::shared().setKnob("wrongPassword", false));
  ASSERT_TRUE(TestService::shared().setKnob("expireKeys", false));
  EXPECT_TRUE(eventually(
      [&] {
        return uploadsQuiet() && object("/d/kept.txt") == std::optional<std::string>("changed here") &&
               object("/d/renamed-a.txt") == std::optional<std::string>("made here");
      },
      60s))
      << "the change or the renamed file did not reach the service";
  EXPECT_FALSE(hasObject("/d/new-a.txt"));
  EXPECT_FALSE(hasObject("/d/new-b.txt"));
  EXPECT_EQ(fileContents(m + "/d/kept.txt"), "changed here");
}

INSTANTIATE_TEST_SUITE_P(Routes, LocalRenameServiceMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

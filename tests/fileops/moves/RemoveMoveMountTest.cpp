// Renaming and removing through a real mount on both routes (the FUSE layer
// and the HVD library): what programs see and what reaches the remote side.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "engine/EngineGlobals.h"
#include "engine/EngineTestSupport.h"
#include "engine/MountTestSupport.h"
#include "engine/RouteMountTest.h"
#include "filemanager/VQFSyncServer.h"
#include "foundation/UserDefaults.h"
#include "platform/mounts/MountTable.h"
#include "support/FrozenClock.h"
#include "support/TestRemoteConnection.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;

// Checks each rename or removal from several sides: the result and errno the program gets, what
// stat and a listing show through the mount, and what connection_ holds on the remote side. A test
// first fills connection_, then mounts it and works on paths below the returned root, so the same
// item is "/a.txt" remotely and root + "/a.txt" locally. The steps within a test build on each
// other, so their order matters. Every test runs once per route.
class RemoveMoveMountTest : public RouteMountTest {
 protected:
  RemoveMoveMountTest() : RouteMountTest(1.0) {}

  // Returns a set so that the comparisons don't depend on listing order. The iterator skips "."
  // and "..", and throws if the folder can't be opened, so an unreadable folder is not mistaken
  // for an empty one.
  static std::set<std::string> names(const std::string& folder) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.insert(entry.path().filename());
    return found;
  }
};

TEST_P(RemoveMoveMountTest, RenamesFilesAndFolders) {
  connection_->addFile("/a.txt", "alpha");
  connection_->addFile("/docs/inner.txt", "inner");
  const std::string root = mountAndWait(true);
  ASSERT_FALSE(root.empty());

  ASSERT_EQ(::rename((root + "/a.txt").c_str(), (root + "/b.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(connection_->fileContents("/b.txt"), "alpha");
  EXPECT_FALSE(connection_->exists("/a.txt"));
  struct stat st {};
  EXPECT_EQ(::stat((root + "/a.txt").c_str(), &st), -1);
  // errno belongs to the failed stat just above; a call placed in between could overwrite it.
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(::stat((root + "/b.txt").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 5);

  ASSERT_EQ(::rename((root + "/docs").c_str(), (root + "/papers").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(connection_->fileContents("/papers/inner.txt"), "inner");
  EXPECT_FALSE(connection_->exists("/docs"));
  // Comparing the whole set also catches an old name still listed beside the new one.
  EXPECT_EQ(names(root), (std::set<std::string>{"b.txt", "papers"}));
  EXPECT_EQ(names(root + "/papers"), std::set<std::string>{"inner.txt"});

  // Into its own subtree: refused, nothing moves.
  ASSERT_EQ(::mkdir((root + "/papers/sub").c_str(), 0755), 0) << std::strerror(errno);
  // The mkdir above gives the target an existing parent, so the refusal is about the subtree and
  // not a missing folder (ENOENT).
  EXPECT_EQ(::rename((root + "/papers").c_str(), (root + "/papers/sub/deeper").c_str()), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(connection_->exists("/papers/inner.txt"));
}

TEST_P(RemoveMoveMountTest, MoveOverAnExistingFileReplacesItOnlyWhenTheMoveWorks) {
  connection_->addFile("/src.txt", "new content");
  connection_->addFile("/dst.txt", "old content");
  const std::string root = mountAndWait(true);
  ASSERT_FALSE(root.empty());

  // The count of 1 lets a single moveItem fail, so the same rename succeeds further down without
  // clearing anything.
  connection_->setFailure(RemoteCall::moveItem, posixError(EIO), 1);
  EXPECT_EQ(::rename((root + "/src.txt").c_str(), (root + "/dst.txt").c_str()), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(connection_->fileContents("/dst.txt"), "old content");
  EXPECT_EQ(connection_->fileContents("/src.txt"), "new content");
  EXPECT_EQ(names(root), (std::set<std::string>{"src.txt", "dst.txt"}));

  ASSERT_EQ(::rename((root + "/src.txt").c_str(), (root + "/dst.txt").c_str()), 0) << std::strerror(errno);
  // Both texts are 11 bytes long, so the contents prove the replacement, not the size checked
  // below.
  EXPECT_EQ(connection_->fileContents("/dst.txt"), "new content");
  EXPECT_FALSE(connection_->exists("/src.txt"));
  EXPECT_EQ(names(root), std::set<std::string>{"dst.txt"});
  struct stat st {};
  ASSERT_EQ(::stat((root + "/dst.txt").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 11);
}

TEST_P(RemoveMoveMountTest, RemovesFilesAndFolders) {
  connection_->addFile("/f.txt", "file");
  connection_->addFile("/full/x.txt", "x");
  connection_->addFolder("/empty");
  const std::string root = mountAndWait(true);
  ASSERT_FALSE(root.empty());

  ASSERT_EQ(::unlink((root + "/f.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(connection_->exists("/f.txt"));
  struct stat st {};
  EXPECT_EQ(::stat((root + "/f.txt").c_str(), &st), -1);

  EXPECT_EQ(::rmdir((root + "/full").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_TRUE(connection_->exists("/full/x.txt"));
  ASSERT_EQ(::rmdir((root + "/empty").c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(connection_->exists("/empty"));

  // A failing remote side reaches the program; the file stays.
  connection_->setFailure(RemoteCall::removeItem, posixError(EACCES), 1);
  EXPECT_EQ(::unlink((root + "/full/x.txt").c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(connection_->exists("/full/x.txt"));
  // The one planned failure is used up, so the same unlink now works. It empties /full, and the
  // rmdir refused with ENOTEMPTY earlier then succeeds.
  ASSERT_EQ(::unlink((root + "/full/x.txt").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::rmdir((root + "/full").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(names(root), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Routes, RemoveMoveMountTest, ::testing::Values(Route::fuse, Route::hvd),
                         [](const ::testing::TestParamInfo<Route>& param) {
                           // Names the instances Fuse and Hvd instead of 0 and 1. A further route
                           // would also become "Hvd", and googletest rejects duplicate names, so
                           // extend this along with the values.
                           return param.param == Route::fuse ? std::string("Fuse") : std::string("Hvd");
                         });

}  // namespace
}  // namespace korimo::test

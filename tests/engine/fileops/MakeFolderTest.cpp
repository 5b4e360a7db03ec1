// Making a folder through the entry point, on the test remote and on a
// connection without a backend.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/StatusAssertions.h"
#include "support/TestRemoteConnection.h"

namespace korimo {
namespace {

using test::RemoteCall;
using test::TestRemoteConnection;

using test::errnoOf;

TEST(MakeFolder, NewFolderExistsRemotelyAndIsFoundWithoutAReload) {
  auto c = TestRemoteConnection::make();
  // Listing the root first puts it in the cache, so the checks below prove that making a folder
  // also adds it to an already cached listing.
  ASSERT_TRUE(c->contentsOfDirectory(std::string("/")));
  ASSERT_TRUE(c->createDirectory(std::string("/new"), std::nullopt));
  EXPECT_TRUE(c->isFolder("/new"));

  auto a = c->attributesOfItem(std::string("/new"), nullptr);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, FileType::directory);
  auto names = c->contentsOfDirectory(std::string("/"));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"new"});
  // Still the one request from the first listing: the lookup and the second listing were both
  // answered from the updated cache.
  EXPECT_EQ(c->callCount(RemoteCall::contentsOfDirectory, "/"), 1u);
  EXPECT_EQ(c->callCount(RemoteCall::createDirectory, "/new"), 1u);

  // Nested, in canonical decomposition.
  ASSERT_TRUE(c->createDirectory(std::string("/new/Caf\xC3\xA9"), std::nullopt));
  // The folder was made with the single character C3 A9 and is looked up as "e" plus the combining
  // accent CC 81; both must lead to the same entry.
  EXPECT_TRUE(c->isFolder("/new/Cafe\xCC\x81"));
}

TEST(MakeFolder, WithoutAnsweredAttributesTheEngineMakesAFolderEntry) {
  auto c = TestRemoteConnection::make();
  c->setAnswersAttributes(false);
  ASSERT_TRUE(c->contentsOfDirectory(std::string("/")));
  ASSERT_TRUE(c->createDirectory(std::string("/made"), std::nullopt));
  auto entry = c->cachedFolderContent("/")->entry("made");
  ASSERT_TRUE(entry);
  // The cast tells an entry the engine made itself from one built on attributes the remote
  // answered.
  EXPECT_TRUE(dynamic_cast<abstractFileAttributes*>(entry.get()));
  EXPECT_TRUE(entry->isDirectory());
  auto a = c->attributesOfItem(std::string("/made"), nullptr);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, FileType::directory);
  EXPECT_TRUE(a->modificationDate);
}

TEST(MakeFolder, Refusals) {
  auto c = TestRemoteConnection::make();
  c->addFolder("/exists");
  c->addFile("/file", "x");
  struct Row {
    OptionalPath path;
    int error;
  };
  // An absent or empty path is EIO, whereas the listing and attribute calls answer ENOENT for it.
  // An existing target is EEXIST whether it is a file or a folder, and a parent that is a file
  // gives ENOTDIR, not ENOENT.
  const Row rows[] = {
      {std::nullopt, EIO},           {std::string(), EIO},
      {std::string("/"), EEXIST},    {std::string("/exists"), EEXIST},
      {std::string("/file"), EEXIST}, {std::string("/missing/x"), ENOENT},
      {std::string("/file/x"), ENOTDIR},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(errnoOf(c->createDirectory(row.path, std::nullopt)), row.error) << row.path.value_or("(absent)");
  }
  // Each refusal is decided before the create request would be sent.
  EXPECT_EQ(c->callCount(RemoteCall::createDirectory), 0u);
}

TEST(MakeFolder, RemoteFailureChangesNothingLocally) {
  auto c = TestRemoteConnection::make();
  ASSERT_TRUE(c->contentsOfDirectory(std::string("/")));
  c->setFailure(RemoteCall::createDirectory, posixError(EDQUOT), 1);
  EXPECT_EQ(errnoOf(c->createDirectory(std::string("/new"), std::nullopt)), EDQUOT);
  // The root was cached before the attempt, so an entry added ahead of the remote's answer would
  // show up here.
  EXPECT_FALSE(c->cachedFolderContent("/")->entry("new"));
  EXPECT_FALSE(c->exists("/new"));
}

TEST(MakeFolder, WithoutABackendIsEPERM) {
  auto c = baseConnectionClass().makeConnection(nullptr);
  EXPECT_EQ(errnoOf(c->createDirectory(std::string("/new"), std::nullopt)), EPERM);
}

}  // namespace
}  // namespace korimo

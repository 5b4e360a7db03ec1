// Invalidation of the name maps and listings after a removal or a change,
// the stamp of the last change, and the application of a poll's changes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "support/FrozenClock.h"
#include "support/TestRemoteConnection.h"

namespace korimo {
namespace {

// The process clock stands still unless a test moves it.
using SlowClock = test::FrozenClock;

using test::TestRemoteConnection;

using test::advanceSeconds;

std::shared_ptr<fileAttributes> attributes(FileType type, std::optional<std::uint32_t> permissions = {}) {
  FileAttributeDict d;
  d.type = type;
  d.posixPermissions = permissions;
  d.modificationDate = Time(std::chrono::seconds(1000));
  return std::make_shared<fileAttributes>(d);
}

std::shared_ptr<folderContent> listing(std::initializer_list<std::pair<const char*, FileType>> entries) {
  FolderEntries content;
  for (const auto& [name, type] : entries) content.emplace_back(name, attributes(type));
  return std::make_shared<folderContent>(content);
}

// "/" lists a; /a lists b and bc; /a/b lists c; /a/b/c and /a/bc are empty.
// Name pairs are recorded below /a/b and below /a/bc.
std::shared_ptr<TestRemoteConnection> connectionWithTree() {
  auto c = TestRemoteConnection::make();
  c->folderContentCache.set("/", listing({{"a", FileType::directory}}));
  c->folderContentCache.set("/a", listing({{"b", FileType::directory}, {"bc", FileType::directory}}));
  c->folderContentCache.set("/a/b", listing({{"c", FileType::directory}}));
  c->folderContentCache.set("/a/b/c", listing({}));
  c->folderContentCache.set("/a/bc", listing({}));
  c->recordRealPath("/a/b/shown", "/a/b/stored");
  c->recordRealPath("/a/bc/shown", "/a/bc/stored");
  return c;
}

TEST(Invalidation, RemovingAFolderDropsItsEntryListingsAndNamePairs) {
  SlowClock clock;
  auto c = connectionWithTree();
  advanceSeconds(5);
  c->invalidateRemovedItem("/a/b");

  EXPECT_FALSE(c->cachedFolderContent("/a")->entry("b"));
  EXPECT_TRUE(c->cachedFolderContent("/a")->entry("bc"));
  EXPECT_FALSE(c->cachedFolderContent("/a/b"));
  EXPECT_FALSE(c->cachedFolderContent("/a/b/c"));
  EXPECT_TRUE(c->cachedFolderContent("/a/bc"));

  const Time stamp = c->lastWriteOperation();
  EXPECT_LT(std::abs(secondsBetween(stamp, Clock::shared().now())), 0.01);
  EXPECT_EQ(c->cachedFolderContent("/")->entry("a")->attributes().modificationDate, stamp);

  EXPECT_FALSE(c->real2localNamesMap.get("/a/b/stored").size());
  EXPECT_FALSE(c->local2realNamesMap.get("/a/b/shown").size());
  EXPECT_EQ(c->real2localNamesMap.get("/a/bc/stored"), "/a/bc/shown");
  EXPECT_TRUE(c->callLog().empty());
}

TEST(Invalidation, RemovingTheRootEmptiesTheListingCache) {
  auto c = connectionWithTree();
  c->invalidateRemovedItem("/");
  EXPECT_EQ(c->folderContentCache.count(), 0u);
  EXPECT_EQ(c->real2localNamesMap.count(), 0u);
}

TEST(Invalidation, ChangingTheRootChangesOnlyTheRootAttributes) {
  SlowClock clock;
  auto c = connectionWithTree();
  const Time before = c->lastWriteOperation();
  advanceSeconds(5);
  c->invalidateChangedItem("/", attributes(FileType::directory, 0555));
  EXPECT_EQ(c->rootAttribute->attributes().posixPermissions, 0555u);
  EXPECT_EQ(c->rootAttribute->attributes().modificationDate, Time(std::chrono::seconds(1000)));
  EXPECT_EQ(c->lastWriteOperation(), before);
  EXPECT_EQ(c->cachedFolderContent("/")->count(), 1u);
}

TEST(Invalidation, ChangedItemTable) {
  SlowClock clock;
  auto c = connectionWithTree();
  const Time before = c->lastWriteOperation();

  // Without a leading "/" nothing happens.
  c->invalidateChangedItem("a/x", attributes(FileType::regular));
  c->invalidateChangedItem("", attributes(FileType::regular));
  EXPECT_EQ(c->lastWriteOperation(), before);
  EXPECT_FALSE(c->cachedFolderContent("/a")->entry("x"));

  // A cached parent gains or replaces the entry; below it nothing changes.
  advanceSeconds(1);
  auto replaced = attributes(FileType::directory);
  c->invalidateChangedItem("/a/b", replaced);
  EXPECT_EQ(c->cachedFolderContent("/a")->entry("b"), replaced);
  EXPECT_TRUE(c->cachedFolderContent("/a/b/c"));
  EXPECT_LT(std::abs(secondsBetween(c->lastWriteOperation(), Clock::shared().now())), 0.01);
  EXPECT_GT(c->lastWriteOperation(), before);
  EXPECT_EQ(c->cachedFolderContent("/")->entry("a")->attributes().modificationDate, c->lastWriteOperation());

  // A parent that is not cached is left alone (and not loaded).
  c->invalidateChangedItem("/a/bc/d/new", attributes(FileType::regular));
  EXPECT_FALSE(c->cachedFolderContent("/a/bc/d"));
  EXPECT_TRUE(c->callLog().empty());
}

TEST(Invalidation, AppliedChangesNotifyEachParentOnce) {
  auto c = connectionWithTree();
  c->folderContentCache.set("/a", listing({{"f", FileType::regular}, {"b", FileType::directory}}));
  c->queueChanges({{"/a/f", nullptr}, {"/a/d", attributes(FileType::directory)}, {"/a/g", attributes(FileType::regular)}});
  c->applyDelta();

  auto a = c->cachedFolderContent("/a");
  EXPECT_FALSE(a->entry("f"));
  EXPECT_TRUE(a->entry("d"));
  EXPECT_TRUE(a->entry("g"));
  ASSERT_EQ(c->notifiedChanges().size(), 1u);
  EXPECT_EQ(c->notifiedChanges()[0], (std::vector<std::string>{"/a", "/a/d"}));

  // No changes: nothing is notified.
  c->applyDelta();
  EXPECT_EQ(c->notifiedChanges().size(), 1u);
}

}  // namespace
}  // namespace korimo

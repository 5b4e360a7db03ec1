// Item attributes: the marker entries, precedence of a local copy over the
// listing, canonical decomposition, the ignored-path filter, the default
// modification date and the drop of a copy whose item vanished. Entry
// points are called directly on a test remote; no mount.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/cache/IgnoredPaths.h"
#include "engine/cache/cacheObj.h"
#include "foundation/MountPreferencesKeys.h"
#include "foundation/UserDefaults.h"
#include "support/FrozenClock.h"
#include "support/StatusAssertions.h"
#include "support/TestRemoteConnection.h"

namespace korimo {
namespace {

// The process clock stands still unless a test moves it.
using SlowClock = test::FrozenClock;

using test::RemoteCall;
using test::TestRemoteConnection;

using test::advanceSeconds;

// Writes to the standard defaults, not to a connection. Each connection reads the value once, so
// this has to be called before the connection under test is made, and a test that depends on it
// sets it itself because the value outlasts the test.
void setDisableThumbnails(bool on) {
  standardUserDefaults().setBool(on, rawValue(MountPreferencesKeys::DisableThumnails));
}

// A cache entry for `path` whose local file holds `bytes`.
std::shared_ptr<cacheObj> addCachedFile(const std::shared_ptr<TestRemoteConnection>& c, const std::string& path,
                                        const std::string& bytes, cacheObjState state, bool forWrite = true) {
  auto entry = cacheObj::make(c, forWrite);
  // The local file is filled before the entry goes into the map, so whatever finds the entry also
  // finds its bytes; the size answered for a local copy comes from them.
  std::ofstream(entry->localUrl(), std::ios::binary) << bytes;
  entry->setState(state);
  entry->setUnencryptedPath(path);
  c->cachedFiles.set(path, entry);
  return entry;
}

using test::errnoOf;

TEST(ItemAttributes, MarkerEntriesAnswerWithoutAnyRemoteRequest) {
  // The two ".ql_" markers in the table exist only with this setting on; the other three do not
  // depend on it.
  setDisableThumbnails(true);
  auto c = TestRemoteConnection::make();
  struct Row {
    const char* path;
    FileType type;
  };
  // Only "/.fseventsd" is a folder. "/.Trashes" is answered as an empty regular file, although its
  // name suggests a folder.
  const Row rows[] = {
      {"/.fseventsd", FileType::directory},         {"/.fseventsd/no_log", FileType::regular},
      {"/.Trashes", FileType::regular},             {"/.ql_disablethumbnails", FileType::regular},
      {"/.ql_disablecache", FileType::regular},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto a = c->attributesOfItem(std::string(row.path), nullptr);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, row.type);
    EXPECT_TRUE(a->modificationDate);
    // Markers carry no permissions of their own. A file has the size 0, while the folder has no
    // size at all, which is not the same as 0.
    EXPECT_FALSE(a->posixPermissions);
    if (row.type == FileType::regular) {
      EXPECT_EQ(a->size, 0u);
    } else {
      EXPECT_FALSE(a->size);
    }
  }
  EXPECT_TRUE(c->callLog().empty());
  // Case matters: this one is looked up like any other name.
  EXPECT_EQ(errnoOf(c->attributesOfItem(std::string("/.trashes"), nullptr)), ENOENT);
}

TEST(ItemAttributes, ThumbnailMarkersExistOnlyWhileThumbnailsAreDisabled) {
  setDisableThumbnails(false);
  auto c = TestRemoteConnection::make();
  EXPECT_FALSE(c->disableThumbnails());
  EXPECT_EQ(errnoOf(c->attributesOfItem(std::string("/.ql_disablethumbnails"), nullptr)), ENOENT);
  EXPECT_EQ(errnoOf(c->attributesOfItem(std::string("/.ql_disablecache"), nullptr)), ENOENT);
  // Two lookups but one request: the listing loaded for the first name also settled the second.
  EXPECT_EQ(c->callCount(RemoteCall::contentsOfDirectory, "/"), 1u);

  // Read once per connection: a later change only reaches new connections.
  setDisableThumbnails(true);
  EXPECT_FALSE(c->disableThumbnails());
  EXPECT_TRUE(TestRemoteConnection::make("/other")->disableThumbnails());
}

TEST(ItemAttributes, AbsentOrEmptyPathIsENOENT) {
  auto c = TestRemoteConnection::make();
  EXPECT_EQ(errnoOf(c->attributesOfItem(std::nullopt, nullptr)), ENOENT);
  EXPECT_EQ(errnoOf(c->attributesOfItem(std::string(), nullptr)), ENOENT);
}

TEST(ItemAttributes, PrecomposedPathFindsTheDecomposedEntry) {
  auto c = TestRemoteConnection::make();
  c->addFile("/Cafe\xCC\x81.txt", "abc");  // "e" + combining acute: decomposed
  auto a = c->attributesOfItem(std::string("/Caf\xC3\xA9.txt"), nullptr);  // precomposed
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size, 3u);
}

TEST(ItemAttributes, FileBeingWrittenAnswersFromItsLocalCopy) {
  auto c = TestRemoteConnection::make();
  c->addFile("/f", "old");
  // Besides checking the size, this loads the listing, so the local copy below has to win over a
  // fresh cached entry and not merely fill a gap.
  ASSERT_EQ(c->attributesOfItem(std::string("/f"), nullptr)->size, 3u);

  addCachedFile(c, "/f", "0123456789", cacheObjState::writeInProgress);
  c->clearCallLog();
  auto a = c->attributesOfItem(std::string("/f"), nullptr);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, FileType::regular);
  // The 10 bytes of the local file, not the 3 the listing still holds; and with the log cleared
  // above, the next check shows that no request was needed.
  EXPECT_EQ(a->size, 10u);
  EXPECT_TRUE(c->callLog().empty());

  // A file not yet known remotely answers too.
  addCachedFile(c, "/new", "12345", cacheObjState::uploadError);
  // A failed upload counts like a write in progress: the local copy is the only one, so it answers
  // although the store has never listed the file.
  EXPECT_EQ(c->attributesOfItem(std::string("/new"), nullptr)->size, 5u);
}

TEST(ItemAttributes, IdleCopyAnswersFromTheListing) {
  auto c = TestRemoteConnection::make();
  c->addFile("/f", "remote");
  // The local copy has 18 bytes and the remote file 6, so the size tells which of the two
  // answered.
  addCachedFile(c, "/f", "local copy, longer", cacheObjState::none, false);
  auto a = c->attributesOfItem(std::string("/f"), nullptr);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size, 6u);
}

TEST(ItemAttributes, DsStoreInAnyCaseAnswersFromTheLocalCopyInEveryState) {
  auto c = TestRemoteConnection::make();
  for (const char* name : {"/.DS_Store", "/.ds_store", "/.DS_STORE", "/._.Ds_Store"}) {
    SCOPED_TRACE(name);
    // The state is none, in which any other name would be answered from the listing, as in the
    // test before. That these still answer locally is due to their name alone.
    addCachedFile(c, name, "1234567", cacheObjState::none, false);
    auto a = c->attributesOfItem(std::string(name), nullptr);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size, 7u);
  }
  EXPECT_EQ(c->callCount(RemoteCall::contentsOfDirectory), 0u);
  // Without a local copy the listing is asked.
  EXPECT_EQ(errnoOf(c->attributesOfItem(std::string("/sub/.DS_Store"), nullptr)), ENOENT);
  // The root alone was listed: "/sub" is not in it, so there was no reason to ask for the folder's
  // own listing.
  EXPECT_EQ(c->callCount(RemoteCall::contentsOfDirectory, "/"), 1u);
}

TEST(ItemAttributes, IgnoredPathTable) {
  struct Row {
    const char* path;
    bool skipAppleDouble;
    bool ignored;
  };
  // The two system folders match by exact case and only for what lies below them, not for the
  // folder itself. ".DS_Store" and its "._" twin match in any case but only as the whole name, so
  // ".DS_Store.txt" does not. Other names that begin with "._" are ignored only with
  // skipAppleDouble, and "x._y" never is, since the prefix must start the name.
  const Row rows[] = {
      {"/.TemporaryItems/x", false, true},   {"/.TemporaryItems", false, false},
      {"/.temporaryitems/x", false, false},  {"/.Spotlight-V100/a/b", false, true},
      {"/.Spotlight-V100", false, false},    {"/a/.DS_Store", false, true},
      {"/a/.ds_STORE", false, true},         {"/._.DS_Store", false, true},
      {"/._.ds_store", true, true},          {"/._foo", false, false},
      {"/._foo", true, true},                {"/a/._", true, true},
      {"/a/x._y", true, false},              {"/a/DS_Store", true, false},
      {"/a/.DS_Store.txt", true, false},     {"/", true, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(isIgnoredPath(row.path, row.skipAppleDouble), row.ignored)
        << row.path << " skipAppleDouble=" << row.skipAppleDouble;
  }
}

TEST(ItemAttributes, VanishedItemDropsItsIdleCopy) {
  auto c = TestRemoteConnection::make();
  auto entry = addCachedFile(c, "/gone", "data", cacheObjState::none, false);
  const std::string file = entry->localUrl();
  // Gives up the test's own reference, which would otherwise keep the entry and its local file
  // alive after the map has dropped it. The file's path was copied first because the entry is
  // needed to ask for it.
  entry.reset();
  EXPECT_EQ(errnoOf(c->attributesOfItem(std::string("/gone"), nullptr)), ENOENT);
  EXPECT_FALSE(c->cachedFile("/gone"));
  EXPECT_FALSE(std::filesystem::exists(file));  // released with the entry
}

TEST(ItemAttributes, ListingErrorIsPassedOn) {
  auto c = TestRemoteConnection::make();
  // The cause must reach the caller: answering ENOENT here would claim that the item does not
  // exist when the folder could not be read at all.
  c->setFailure(RemoteCall::contentsOfDirectory, posixError(EACCES));
  EXPECT_EQ(errnoOf(c->attributesOfItem(std::string("/x"), nullptr)), EACCES);
  auto required = c->requireItemAttributes("/x");
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().code, EACCES);
}

TEST(ItemAttributes, LocalizedProbeNeverLoadsAListing) {
  auto c = TestRemoteConnection::make();
  c->addFolder("/a");
  EXPECT_EQ(errnoOf(c->attributesOfItem(std::string("/a/.localized"), nullptr)), ENOENT);
  // The folder "/a" exists remotely, yet not even the root was listed to find that out: the name
  // ".localized" alone settles the answer while nothing is cached.
  EXPECT_TRUE(c->callLog().empty());
}

TEST(ItemAttributes, RemoteChangeOfTheFileDropsTheCachedCopy) {
  auto c = TestRemoteConnection::make();
  c->addFile("/f", "one");
  addCachedFile(c, "/f", "one", cacheObjState::none, false);
  ASSERT_TRUE(c->attributesOfItem(std::string("/f"), nullptr));  // first sighting: baseline
  EXPECT_TRUE(c->cachedFile("/f"));

  c->addFile("/f", "changed");
  // Removing the cached listing makes the next lookup read the store, where the file now has 7
  // bytes instead of 3. Until then the fresh listing would hide the change.
  c->folderContentCache.remove("/");
  ASSERT_EQ(c->attributesOfItem(std::string("/f"), nullptr)->size, 7u);
  // The new attributes differ from the baseline of the first lookup, so the idle copy no longer
  // matches the remote file and is dropped.
  EXPECT_FALSE(c->cachedFile("/f"));
}

TEST(ItemAttributes, RequireItemAttributesByKind) {
  auto c = TestRemoteConnection::make();
  c->addFile("/f", "x");
  auto any = c->requireItemAttributes("/f");
  ASSERT_TRUE(any);
  // Accepts only entries the engine made itself. "/f" comes from the remote listing, so it exists
  // but is refused, and the caller gets the same ENOENT as for a missing item.
  auto onlyEngineMade = [](const fileAttributes& a) {
    return dynamic_cast<const abstractFileAttributes*>(&a) != nullptr;
  };
  auto wrongKind = c->requireItemAttributes("/f", onlyEngineMade);
  ASSERT_FALSE(wrongKind);
  EXPECT_EQ(wrongKind.error().code, ENOENT);
  EXPECT_EQ(c->requireItemAttributes("/missing").error().code, ENOENT);
  EXPECT_EQ(c->requireItemAttributes("/").value(), c->rootAttribute);
}

TEST(ItemAttributes, DefaultModificationDateFollowsSlotsAndChanges) {
  SlowClock clock;
  auto c = TestRemoteConnection::make();
  // Move to 29 s into the next 30-second slot ("12:00:29").
  const double now = timeIntervalSince1970(Clock::shared().now());
  // The start of the next full slot, so the step forward is never negative. With now = 1000 the
  // slot starts at 33 * 30 + 30 = 1020, and the clock moves by 1020 + 29 - 1000 = 49 s to 1049.
  const double slotStart = std::floor(now / 30) * 30 + 30;
  advanceSeconds(slotStart + 29 - now);
  const Time slot = Time(std::chrono::duration_cast<Time::duration>(Seconds(slotStart)));
  // With no change made in this slot, the date is the start of the slot and not the current time,
  // so it stays the same for 30 s.
  EXPECT_EQ(c->defaultModificationDate(), slot);

  // A change at "12:00:29.5" shows until the next slot begins.
  advanceSeconds(0.5);
  // The attributes are empty and no listing is cached, so the stamp of the last change is all that
  // matters here.
  c->invalidateChangedItem("/x", std::make_shared<fileAttributes>(FileAttributeDict{}));
  const Time changed = c->lastWriteOperation();
  EXPECT_EQ(c->defaultModificationDate(), changed);
  // Now at 29.9 s, still in the slot of the change.
  advanceSeconds(0.4);
  EXPECT_EQ(c->defaultModificationDate(), changed);
  advanceSeconds(0.2);
  // At 30.1 s the next slot has begun; its start is later than the change at 29.5 s and replaces
  // it as the date.
  EXPECT_EQ(c->defaultModificationDate(), slot + std::chrono::seconds(30));
}

}  // namespace
}  // namespace korimo

// Folder listings: reuse of a fresh listing, errors, local-only names, the
// reconciliation of engine-made entries with a fresh remote listing, the
// stall time-out with a slow remote, one load for two callers, names no
// folder can hold, and stale listings given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/cache/cacheObj.h"
#include "foundation/Constants.h"
#include "foundation/StderrCapture.h"
#include "support/FrozenClock.h"
#include "support/TempDir.h"
#include "support/TestRemoteConnection.h"

namespace korimo {
namespace {

// The process clock stands still unless a test moves it.
using SlowClock = test::FrozenClock;

using test::RemoteCall;
using test::TestRemoteConnection;

using test::advanceSeconds;

// A failed listing is recorded as a non-fatal failure and comes back as an empty set, so the
// calling test goes on. The set also hides order and duplicates; a test that cares about a name
// listed twice has to check the size of the vector itself.
std::set<std::string> namesOf(const Result<std::vector<std::string>>& listed) {
  EXPECT_TRUE(listed) << (listed ? "" : listed.error().localizedDescription());
  if (!listed) return {};
  return {listed->begin(), listed->end()};
}

// Puts a local file into the connection's map of cached files without going through an open or a
// write. The map key and the entry's own path must be the same, and the state decides whether a
// listing treats the file as local-only.
std::shared_ptr<cacheObj> addCachedDataFile(const std::shared_ptr<TestRemoteConnection>& c, const std::string& path,
                                        cacheObjState state) {
  // Every state but none is created with the flag set; none stands for an idle copy.
  auto entry = cacheObj::make(c, state != cacheObjState::none);
  std::ofstream(entry->localUrl(), std::ios::binary) << "data";
  entry->setState(state);
  entry->setUnencryptedPath(path);
  c->cachedFiles.set(path, entry);
  return entry;
}

// The dynamic type matters here: reconciliation treats these entries differently from plain
// fileAttributes. Passing no date gives an undated entry, which has no age to be judged by.
std::shared_ptr<fileAttributes> engineMade(FileType type, std::optional<Time> modified) {
  FileAttributeDict d;
  d.type = type;
  d.modificationDate = modified;
  return std::make_shared<abstractFileAttributes>(d);
}

TEST(FolderListing, FreshListingIsServedWithoutARemoteRequest) {
  auto c = TestRemoteConnection::make();
  c->addFile("/a.txt", "1");
  c->addFolder("/docs");
  EXPECT_EQ(namesOf(c->contentsOfDirectory(std::string("/"))), (std::set<std::string>{"a.txt", "docs"}));
  EXPECT_EQ(namesOf(c->contentsOfDirectory(std::string("/"))), (std::set<std::string>{"a.txt", "docs"}));
  // Two listings of the root, one request: the second was answered from the cache while it was
  // still fresh.
  EXPECT_EQ(c->callCount(RemoteCall::contentsOfDirectory, "/"), 1u);
  EXPECT_EQ(namesOf(c->contentsOfDirectory(std::string("/docs"))), std::set<std::string>{});
}

TEST(FolderListing, ErrorsOfTheItemLookup) {
  auto c = TestRemoteConnection::make();
  c->addFile("/a.txt", "1");
  struct Row {
    OptionalPath path;
    int error;
  };
  // Existing but not a folder is ENOTDIR; everything that cannot be found is ENOENT, also when the
  // parent is already missing, as in "/missing/below".
  const Row rows[] = {
      {std::nullopt, ENOENT}, {std::string(), ENOENT}, {std::string("/a.txt"), ENOTDIR},
      {std::string("/missing"), ENOENT}, {std::string("/missing/below"), ENOENT},
  };
  for (const Row& row : rows) {
    auto listed = c->contentsOfDirectory(row.path);
    ASSERT_FALSE(listed) << row.path.value_or("(absent)");
    EXPECT_EQ(listed.error().code, row.error) << row.path.value_or("(absent)");
  }
}

TEST(FolderListing, LocalOnlyFilesAreMerged) {
  auto c = TestRemoteConnection::make();
  c->addFolder("/d");
  c->addFile("/d/remote.txt", "r");
  // The three states written, uploading and failed all mean that the local copy may be the only
  // one, so each such file has to appear although the store does not list it.
  addCachedDataFile(c, "/d/written.txt", cacheObjState::writeInProgress);
  addCachedDataFile(c, "/d/uploading.txt", cacheObjState::uploadInProgress);
  addCachedDataFile(c, "/d/failed.txt", cacheObjState::uploadError);
  addCachedDataFile(c, "/d/.DS_Store", cacheObjState::none);   // never uploaded
  addCachedDataFile(c, "/d/._resource", cacheObjState::none);  // AppleDouble, not stored
  addCachedDataFile(c, "/d/downloaded.txt", cacheObjState::none);  // only what the store lists
  addCachedDataFile(c, "/d/remote.txt", cacheObjState::writeInProgress);  // listed once
  // This file and the next check the parent match: one lies outside "/d", the other two levels
  // below it, and neither is a direct child.
  addCachedDataFile(c, "/elsewhere.txt", cacheObjState::writeInProgress);
  addCachedDataFile(c, "/d/sub/deeper.txt", cacheObjState::writeInProgress);
  // A precondition of the expected set: "._resource" is merged as a local-only name because this
  // connection does not store AppleDouble files.
  ASSERT_TRUE(c->noAppleDouble());

  auto listed = c->contentsOfDirectory(std::string("/d"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(std::set<std::string>(listed->begin(), listed->end()),
            (std::set<std::string>{"remote.txt", "written.txt", "uploading.txt", "failed.txt", ".DS_Store",
                                   "._resource"}));
  // The vector is counted because the set above would hide "remote.txt" being listed once from the
  // store and once from the cache.
  EXPECT_EQ(listed->size(), 6u);
}

TEST(FolderListing, EngineMadeEntriesMissingFromAFreshListing) {
  SlowClock clock;
  auto c = TestRemoteConnection::make();
  c->addFile("/kept-by-store.txt", "1");
  ASSERT_TRUE(c->contentsOfDirectory(std::string("/")));

  // All dates hang on one reading of the frozen clock. At the reload 31 s later, "recent" is 41 s
  // old, "future" is still 169 s ahead and "old" is 431 s old.
  const Time now = Clock::shared().now();
  c->invalidateChangedItem("/recent.txt", engineMade(FileType::regular, now - std::chrono::seconds(10)));
  c->invalidateChangedItem("/future.txt", engineMade(FileType::regular, now + std::chrono::seconds(200)));
  c->invalidateChangedItem("/old.txt", engineMade(FileType::regular, now - std::chrono::seconds(400)));
  c->invalidateChangedItem("/undated.txt", engineMade(FileType::regular, std::nullopt));
  c->invalidateChangedItem("/made-here", engineMade(FileType::directory, now));
  // Gives the folder a listing of its own, so that the test can see whether dropping its entry
  // also drops what is cached below it.
  c->folderContentCache.set("/made-here", std::make_shared<folderContent>(FolderEntries{}));
  // As long as the listing is fresh, nothing is reconciled: even the old and the undated entry are
  // served.
  EXPECT_EQ(namesOf(c->contentsOfDirectory(std::string("/"))),
            (std::set<std::string>{"kept-by-store.txt", "recent.txt", "future.txt", "old.txt", "undated.txt",
                                   "made-here"}));

  advanceSeconds(31);  // the listing expires
  // Only files with a recent or future date outlive a remote listing that lacks them. The folder
  // goes although it is just 31 s old, so its date does not protect it the way it protects a file.
  EXPECT_EQ(namesOf(c->contentsOfDirectory(std::string("/"))),
            (std::set<std::string>{"kept-by-store.txt", "recent.txt", "future.txt"}));
  EXPECT_EQ(c->callCount(RemoteCall::contentsOfDirectory, "/"), 2u);
  // The dropped folder's own listing went with it.
  EXPECT_FALSE(c->cachedFolderContent("/made-here"));
}

// The store changes through this connection while a listing reads it
// (an upload answered, a file replaced, one removed, on a folder listed
// before and on one listed for the first time): the listing that read the
// store before shows the changes; the next one, begun after them, shows the
// store as it is.
TEST(FolderListing, ChangesMadeWhileAListingIsReadAreNotUndone) {
  // With the clock frozen, a listing expires only where the test moves the time, however slowly
  // the test runs.
  SlowClock clock;
  auto c = TestRemoteConnection::make();
  c->addFile("/kept.txt", "1");
  c->addFile("/replaced.txt", "old");
  c->addFile("/removed.txt", "x");
  c->addFolder("/fresh");
  // Attributes as a store would answer them, so not the engine-made type. The etag follows from
  // the size: 5 gives "e5" in quotes, 8 gives "e8", which keeps the two versions of a file apart.
  auto stored = [](std::uint64_t size) {
    FileAttributeDict d;
    d.type = FileType::regular;
    d.size = size;
    d.etag = "\"e" + std::to_string(size) + "\"";
    return std::make_shared<fileAttributes>(d);
  };
  auto changeWhileRead = [&](const std::string& folder) {
    // The hook runs later, inside the next listing, when the parameter of this lambda is gone;
    // folder is therefore captured by value, while the connection and the helper live in the test
    // body and can be captured by reference.
    c->afterNextListingRead([&, folder](const std::string&) {
      // The root needs its own case, since "/" + "/new.txt" would give "//new.txt".
      const std::string added = folder == "/" ? "/new.txt" : folder + "/new.txt";
      c->addFile(added, "12345");
      // Each change is made twice, in the store and then in the cache, as a finished upload or
      // removal would do. The listing being read has already missed the store's side of it.
      c->invalidateChangedItem(added, stored(5));
      if (folder != "/") return;
      c->addFile("/replaced.txt", "replaced");
      c->invalidateChangedItem("/replaced.txt", stored(8));
      c->removeObject("/removed.txt");
      c->invalidateRemovedItem("/removed.txt");
    });
  };
  // Yields no value both for a path that is not listed and for an entry without a size.
  auto sizeOf = [&](const std::string& path) -> std::optional<std::uint64_t> {
    auto found = c->listedAttributes(path);
    return found ? found->attributes().size : std::nullopt;
  };
  ASSERT_TRUE(c->contentsOfDirectory(std::string("/")));
  advanceSeconds(31);  // the listing expires

  // The hook must be set before the listing that is to trigger it. This pass reloads an expired
  // listing; the one for "/fresh" below covers a first load, where no older listing exists to
  // merge with.
  changeWhileRead("/");
  EXPECT_EQ(namesOf(c->contentsOfDirectory(std::string("/"))),
            (std::set<std::string>{"kept.txt", "replaced.txt", "new.txt", "fresh"}));
  // The sizes show whose attributes won: 5 is the length of "12345", and 8 that of "replaced",
  // where the outdated read had the 3 bytes of "old".
  EXPECT_EQ(sizeOf("/new.txt"), 5u);
  EXPECT_EQ(sizeOf("/replaced.txt"), 8u);
  EXPECT_FALSE(c->listedAttributes("/removed.txt"));
  changeWhileRead("/fresh");
  EXPECT_EQ(namesOf(c->contentsOfDirectory(std::string("/fresh"))), std::set<std::string>{"new.txt"});
  EXPECT_EQ(sizeOf("/fresh/new.txt"), 5u);

  // Another client removes the new file: a listing begun after the upload
  // shows it gone.
  c->removeObject("/new.txt");
  // Expires the root again, so the next call reads the store afresh. The remembered upload is
  // older than that read and must no longer bring "new.txt" back.
  advanceSeconds(31);
  EXPECT_EQ(namesOf(c->contentsOfDirectory(std::string("/"))),
            (std::set<std::string>{"kept.txt", "replaced.txt", "fresh"}));
  EXPECT_EQ(sizeOf("/replaced.txt"), 8u);
  // recentChanges is read under the lock of folderContentCache. A change is remembered only until
  // a listing begun after it has arrived; a record left behind would override later listings.
  EXPECT_TRUE(synchronizedOn(c->folderContentCache, [&] {
    return c->recentChanges.count("/new.txt") == 0 && c->recentChanges.count("/replaced.txt") == 0;
  }));
}

TEST(FolderListing, SlowRemoteMissesTheDeadlineOnceAndFillsTheCacheLater) {
  auto c = TestRemoteConnection::make("/slow");
  c->addFile("/late.txt", "1");
  // The answer takes 40 s of the process clock, longer than the roughly 30 s a caller waits
  // without progress. At scale 100 that is 0.4 s against 0.3 s of real time.
  c->setLatency(RemoteCall::contentsOfDirectory, 40);
  Clock::shared().setScale(100);  // 40 s of the process clock take 0.4 s

  test::StderrCapture capture;
  const Time start = Clock::shared().now();
  auto listed = c->contentsOfDirectory(std::string("/"));
  const double waited = secondsBetween(start, Clock::shared().now());
  const std::string log = capture.finish();
  // The scale belongs to the shared clock. It is put back before the first ASSERT, because a fatal
  // assertion leaves the test at once and would pass the fast clock on to later tests.
  Clock::shared().setScale(1);

  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, EIO);
  // The lower bound leaves 0.3 s of tolerance below the time-out; the upper bound proves that the
  // caller gave up before the remote answered.
  EXPECT_GE(waited, 29.7);
  EXPECT_LT(waited, 40.0);
  const std::string line = "timeout in internal func: TestRemoteConnection/slow";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  // The second search starts one character past the first hit, so finding nothing means that the
  // line was logged exactly once.
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;

  // The late listing fills the cache, then ends its load (a moment later).
  Clock::shared().setScale(100);
  ASSERT_TRUE(test::eventually([&] { return c->cachedFolderContent("/") != nullptr; }));
  EXPECT_TRUE(test::eventually(
      [&] { return synchronizedOn(c->folderContentCache, [&] { return c->folderContentLoading.empty(); }); }));
  Clock::shared().setScale(1);
  EXPECT_TRUE(c->cachedFolderContent("/")->entry("late.txt"));
  EXPECT_EQ(namesOf(c->contentsOfDirectory(std::string("/"))), std::set<std::string>{"late.txt"});
  // The answer came from the request that had timed out for its caller. Giving up on the wait
  // neither cancelled that load nor started another.
  EXPECT_EQ(c->callCount(RemoteCall::contentsOfDirectory), 1u);
}

TEST(FolderListing, TwoCallersShareOneLoad) {
  auto c = TestRemoteConnection::make();
  c->addFile("/a", "1");
  c->setLatency(RemoteCall::contentsOfDirectory, 5);
  Clock::shared().setScale(20);  // 5 s take 0.25 s

  // Both results begin as errors, so a thread that stored nothing would fail the checks below
  // instead of passing unnoticed.
  Result<std::vector<std::string>> first = posixError(EINVAL);
  Result<std::vector<std::string>> second = posixError(EINVAL);
  std::thread t1([&] { first = c->contentsOfDirectory(std::string("/")); });
  std::thread t2([&] { second = c->contentsOfDirectory(std::string("/")); });
  t1.join();
  t2.join();
  Clock::shared().setScale(1);

  EXPECT_EQ(namesOf(first), std::set<std::string>{"a"});
  EXPECT_EQ(namesOf(second), std::set<std::string>{"a"});
  // Whichever thread came first sent the request; the other one got the same names without a
  // request of its own.
  EXPECT_EQ(c->callCount(RemoteCall::contentsOfDirectory), 1u);
}

// Six pages of 10 s each: longer than the stall time-out in total, never
// between two pages. The caller that loads and one that waits for its load
// both get the listing.
TEST(FolderListing, ListingThatKeepsSendingPagesIsWaitedFor) {
  auto c = TestRemoteConnection::make();
  c->addFile("/a", "1");
  c->setLatency(RemoteCall::contentsOfDirectory, 60, 6);
  Clock::shared().setScale(100);  // 60 s take 0.6 s

  Result<std::vector<std::string>> first = posixError(EINVAL);
  Result<std::vector<std::string>> second = posixError(EINVAL);
  const Time start = Clock::shared().now();
  std::thread t1([&] { first = c->contentsOfDirectory(std::string("/")); });
  // The second thread starts only once the loading mark of the first is visible, so it certainly
  // arrives during the load and has to wait for it. Without this step the order of the two would
  // be left to chance.
  ASSERT_TRUE(test::eventually([&] {
    return synchronizedOn(c->folderContentCache, [&] { return !c->folderContentLoading.empty(); });
  }));
  std::thread t2([&] { second = c->contentsOfDirectory(std::string("/")); });
  t1.join();
  t2.join();
  const double waited = secondsBetween(start, Clock::shared().now());
  Clock::shared().setScale(1);

  EXPECT_EQ(namesOf(first), std::set<std::string>{"a"});
  EXPECT_EQ(namesOf(second), std::set<std::string>{"a"});
  // Confirms that the whole load really outlasted the time-out, without which the test would prove
  // nothing. The limit applies to the gap between two pages, here 10 s, and each page starts it
  // anew.
  EXPECT_GT(waited, listingStallTimeout);
  EXPECT_EQ(c->callCount(RemoteCall::contentsOfDirectory), 1u);
  // The progress record must end with the load; a leftover one could be mistaken for the progress
  // of a later load of the same folder.
  EXPECT_TRUE(synchronizedOn(c->folderContentCache, [&] { return c->folderContentProgress.empty(); }));
}

TEST(FolderListing, NamesNoFolderCanHoldAreDropped) {
  auto c = TestRemoteConnection::make();
  c->addFile("/ok.txt", "1");
  FileAttributeDict file;
  file.type = FileType::regular;
  // The explicit length 10 keeps the NUL byte in the name: 3 characters, the NUL and 6 more. Built
  // from the plain literal, the string would end at "nul" and be a valid name.
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                 std::string("nul\0inside", 10)}) {
    c->addRawListingEntry("/", bad, file);
  }
  // The same kinds of name from the local side: files being written are normally merged into the
  // listing, so the filter has to cover that path as well as the remote entries.
  addCachedDataFile(c, "/.", cacheObjState::writeInProgress);
  addCachedDataFile(c, "/..", cacheObjState::writeInProgress);
  addCachedDataFile(c, std::string("/x\0y", 4), cacheObjState::writeInProgress);

  EXPECT_EQ(namesOf(c->contentsOfDirectory(std::string("/"))), std::set<std::string>{"ok.txt"});
  auto listing = c->cachedFolderContent("/");
  ASSERT_TRUE(listing);
  // The cached listing is checked too, since filtering only the returned names would leave the bad
  // ones for lookups to find.
  EXPECT_EQ(listing->names(), std::vector<std::string>{"ok.txt"});

  // A reload filters them again.
  c->addFile("/second.txt", "2");
  listing->expire();
  EXPECT_EQ(namesOf(c->contentsOfDirectory(std::string("/"))), (std::set<std::string>{"ok.txt", "second.txt"}));
}

TEST(FolderListing, NothingIsLoadedBelowAFolderNobodyLists) {
  auto c = TestRemoteConnection::make();
  // An empty listing of the root already settles that "/a" does not exist, so nothing below it can
  // exist either.
  c->folderContentCache.set("/", std::make_shared<folderContent>(FolderEntries{}));
  Error error;
  EXPECT_FALSE(c->listedAttributes("/a/b/c", true, &error));
  // The lookup finds nothing, yet that is not an error: error stays untouched, and a caller can
  // tell "not there" from "could not be listed".
  EXPECT_TRUE(error.domain.empty());
  EXPECT_TRUE(c->callLog().empty());
}

TEST(FolderListing, ListedAttributesOfTheRootFollowTheKind) {
  auto c = TestRemoteConnection::make();
  // The root is an entry in no listing, so its attributes come from the connection's own
  // rootAttribute, for "/" and for the empty path alike.
  EXPECT_EQ(c->listedAttributes("/"), c->rootAttribute);
  EXPECT_EQ(c->listedAttributes(""), c->rootAttribute);
  auto engineOnly = [](const fileAttributes& a) {
    return dynamic_cast<const abstractFileAttributes*>(&a) != nullptr;
  };
  // The filter applies to the root as well: its attributes are not of the engine-made type, so the
  // lookup answers null.
  EXPECT_FALSE(c->listedAttributes("/", false, nullptr, engineOnly));
}

// A failed reload of an expired listing: the listing held here answers,
// stays, and the loading mark goes.
TEST(FolderListing, FailedReloadAnswersTheHeldListingAndClearsTheMark) {
  auto c = TestRemoteConnection::make();
  c->addFile("/a", "1");
  ASSERT_TRUE(c->contentsOfDirectory(std::string("/")));
  // Expiring the listing keeps it in the cache but makes the next call ask the remote, which is
  // what lets the failure happen.
  c->cachedFolderContent("/")->expire();
  c->setFailure(RemoteCall::contentsOfDirectory, posixError(EHOSTUNREACH), 1);
  EXPECT_EQ(namesOf(c->contentsOfDirectory(std::string("/"))), std::set<std::string>{"a"});
  EXPECT_EQ(c->callCount(RemoteCall::contentsOfDirectory), 2) << "the expired listing was not asked for again";
  EXPECT_TRUE(c->cachedFolderContent("/"));
  EXPECT_TRUE(synchronizedOn(c->folderContentCache, [&] { return c->folderContentLoading.empty(); }));
  EXPECT_EQ(namesOf(c->contentsOfDirectory(std::string("/"))), std::set<std::string>{"a"});
}

TEST(FolderListing, LoadsNeverHoldTheCachedFilesLock) {
  auto c = TestRemoteConnection::make();
  c->addFile("/idle.txt", "remote");
  // An idle copy does not answer for its attributes, so looking this file up needs the listing.
  // The file being written gives the second part a name to merge from cachedFiles.
  addCachedDataFile(c, "/idle.txt", cacheObjState::none);
  addCachedDataFile(c, "/written.txt", cacheObjState::writeInProgress);
  c->setLatency(RemoteCall::contentsOfDirectory, 20);
  Clock::shared().setScale(100);  // 20 s take 0.2 s

  std::thread lookup([&] { EXPECT_TRUE(c->attributesOfItem(std::string("/idle.txt"), nullptr)); });
  // Once the request is counted, the load is under way and lasts about 0.2 s of real time. The 50
  // ms attempt on the lock therefore ends well inside it, and a lock held across the load would
  // make it fail.
  ASSERT_TRUE(test::eventually([&] { return c->callCount(RemoteCall::contentsOfDirectory) == 1; }));
  // While the listing loads, every file operation can still take the lock.
  const bool locked = c->cachedFiles.try_lock_for(std::chrono::milliseconds(50));
  if (locked) c->cachedFiles.unlock();
  EXPECT_TRUE(locked);
  lookup.join();

  // The second part repeats the check for a direct listing. The expiry forces a new request, and
  // clearing the log lets a count of 1 mean that this request has begun.
  c->cachedFolderContent("/")->expire();
  c->clearCallLog();
  std::thread listing([&] { EXPECT_TRUE(c->contentsOfDirectory(std::string("/"))); });
  ASSERT_TRUE(test::eventually([&] { return c->callCount(RemoteCall::contentsOfDirectory) == 1; }));
  const bool lockedAgain = c->cachedFiles.try_lock_for(std::chrono::milliseconds(50));
  if (lockedAgain) c->cachedFiles.unlock();
  EXPECT_TRUE(lockedAgain);
  listing.join();
  Clock::shared().setScale(1);
}

TEST(FolderListing, StoreInARealFolder) {
  test::TempDir store;
  std::filesystem::create_directory(store / "docs");
  std::ofstream(store / "docs" / "a.txt") << "12345";
  auto c = TestRemoteConnection::makeInFolder(store.path());
  EXPECT_EQ(namesOf(c->contentsOfDirectory(std::string("/"))), std::set<std::string>{"docs"});
  EXPECT_EQ(namesOf(c->contentsOfDirectory(std::string("/docs"))), std::set<std::string>{"a.txt"});
  // The size is taken from the real file: "12345" gives 5.
  EXPECT_EQ(c->attributesOfItem(std::string("/docs/a.txt"), nullptr)->size, 5u);
  ASSERT_TRUE(c->createDirectory(std::string("/docs/new"), std::nullopt));
  EXPECT_TRUE(std::filesystem::is_directory(store / "docs" / "new"));
}

// Listings expired for three minutes are given back by the poll; a fresh one,
// one read again meanwhile, one holding a file changed here moments ago and
// one that shows a folder (the folder's date lives in it) stay. A folder
// given back is listed anew when it is asked for.
TEST(FolderListing, StaleListingsAreGivenBack) {
  SlowClock clock;
  auto c = TestRemoteConnection::make();
  for (const char* folder : {"/a", "/b", "/c", "/a/deep"}) {
    c->addFolder(folder);
    c->addFile(std::string(folder) + "/f", "1");
  }
  // Parents come before their children, so each folder is already cached when the listing of a
  // deeper one has to find its way down.
  for (const char* folder : {"/", "/a", "/b", "/c", "/a/deep"}) {
    ASSERT_TRUE(c->contentsOfDirectory(std::string(folder))) << folder;
  }
  ASSERT_EQ(c->folderContentCache.count(), 5u);

  // Listings expire after about 30 s, so at 200 s these have been expired for some 170 s, just
  // short of the three minutes.
  advanceSeconds(200);
  c->dropStaleListings();
  EXPECT_EQ(c->folderContentCache.count(), 5u) << "expired, but not for long";
  ASSERT_TRUE(c->contentsOfDirectory(std::string("/b")));  // read again, and the root on the way
  c->invalidateChangedItem("/c/new.txt", engineMade(FileType::regular, Clock::shared().now()));

  // Now 400 s after the first reads, the listings of "/a", "/c" and "/a/deep" have been expired
  // for about 370 s, while "/" and "/b", read again at 200 s, are back at about 170 s.
  advanceSeconds(200);
  c->dropStaleListings();
  std::set<std::string> kept;
  // The map is walked under its own lock, as entries gives direct access to it.
  synchronizedOn(c->folderContentCache, [&] {
    for (const auto& [path, listing] : c->folderContentCache.entries) kept.insert(path);
  });
  // Of the three old listings only "/a/deep" goes: "/a" shows the folder "deep", and "/c" holds
  // the file changed here.
  EXPECT_EQ(kept, (std::set<std::string>{"/", "/a", "/b", "/c"}));

  // Asked for again: listed anew, the path down to it first.
  EXPECT_EQ(namesOf(c->contentsOfDirectory(std::string("/a/deep"))), std::set<std::string>{"f"});
  // Two requests, the first read and the one after the listing was given back.
  EXPECT_EQ(c->callCount(RemoteCall::contentsOfDirectory, "/a/deep"), 2u);
  EXPECT_TRUE(c->attributesOfItem(std::string("/a/f"), nullptr));
}

}  // namespace
}  // namespace korimo

// Cache entries: expiry from the actual class's lifetime, staleness, lazy
// attributes with their write-once rule, ordered listings, and concurrent use
// of one entry. Time moves with Clock::shared().advance, never by sleeping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/FileAttributeDictionary.h"
#include "foundation/FileAttributes.h"
#include "foundation/FileSystemAttributes.h"
#include "foundation/FolderContent.h"
#include "foundation/InternalCacheObj.h"
#include "support/FrozenClock.h"

namespace korimo {
namespace {

using namespace std::chrono_literals;

using test::advanceSeconds;

// A listing class with its own lifetime, as a backend makes one.
class longLivedListing : public folderContent {
 public:
  using folderContent::folderContent;
  double lifetime() const override { return 120.0; }
};

// Computes its dictionary on first use from a "remote" description, the way
// a backend entry does: base version first, then setAttributes.
class lazyEntry : public fileAttributes {
 public:
  explicit lazyEntry(FileAttributeDict remote) : remote_(std::move(remote)) {}
  std::atomic<int> initCalls{0};

 protected:
  void initAttributes() override {
    ++initCalls;
    fileAttributes::initAttributes();
    setAttributes(remote_);
  }

 private:
  FileAttributeDict remote_;
};

FileAttributeDict regularFile(std::uint64_t size) {
  FileAttributeDict d;
  d.type = FileType::regular;
  d.size = size;
  d.modificationDate = Time(1000s);
  return d;
}

// ---------------------------------------------------------------- expiry

struct LifetimeCase {
  const char* name;
  double lifetime;
  std::function<std::shared_ptr<internalCacheObj>()> make;
};

TEST(CacheExpiry, EachClassLivesItsOwnLifetimeFromConstructionAndAfterRefresh) {
  const std::vector<LifetimeCase> cases = {
      {"internalCacheObj", 30.0, [] { return std::make_shared<internalCacheObj>(); }},
      {"fileSystemAttributes", 45.0,
       [] { return std::make_shared<fileSystemAttributes>(FileSystemAttributeDict{}); }},
      {"folderContent", 30.0, [] { return std::make_shared<folderContent>(FolderEntries{}); }},
      {"subclass with 120 s", 120.0,
       [] { return std::make_shared<longLivedListing>(FolderEntries{}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = c.make();
    EXPECT_EQ(entry->lifetime(), c.lifetime);
    // The first question comes shortly before the lifetime ends: the expiry
    // must count from construction with the actual class's lifetime.
    advanceSeconds(c.lifetime - 0.5);
    EXPECT_FALSE(entry->isExpired());
    advanceSeconds(1.0);
    EXPECT_TRUE(entry->isExpired());

    entry->refresh();
    EXPECT_FALSE(entry->isExpired());
    advanceSeconds(c.lifetime - 0.5);
    EXPECT_FALSE(entry->isExpired());
    advanceSeconds(1.0);
    EXPECT_TRUE(entry->isExpired());
  }
}

TEST(CacheExpiry, ExpireEndsAFreshEntryAtOnceAndRefreshRevivesIt) {
  folderContent listing(FolderEntries{});
  EXPECT_FALSE(listing.isExpired());
  listing.expire();
  EXPECT_TRUE(listing.isExpired());
  EXPECT_LE(listing.expireDate(), Clock::shared().now());
  listing.refresh();
  EXPECT_FALSE(listing.isExpired());
  listing.expire();
  listing.expire();  // repeated expire stays expired
  EXPECT_TRUE(listing.isExpired());
}

TEST(CacheExpiry, StaleOnlyWhenExpiryIsMoreThanAnHourAway) {
  fileSystemAttributes volume(FileSystemAttributeDict{});
  EXPECT_FALSE(volume.isStale());
  advanceSeconds(45.0 + 10.0);  // expired 10 s ago
  EXPECT_TRUE(volume.isExpired());
  EXPECT_FALSE(volume.isStale());
  advanceSeconds(3591.0);  // expired 3601 s ago
  EXPECT_TRUE(volume.isStale());
  volume.refresh();
  EXPECT_FALSE(volume.isStale());
}

// ---------------------------------------------------- volume attributes

TEST(FileSystemAttributesTest, HoldsReplacesAndFlagsUpdates) {
  FileSystemAttributeDict initial;
  initial.size = 2'000'000'000'000;
  initial.freeSize = 1'000'000'000'000;
  fileSystemAttributes volume(initial);
  EXPECT_EQ(volume.attributes(), initial);
  EXPECT_FALSE(volume.updatingNow());

  // Writes are unconditional, unlike fileAttributes.
  FileSystemAttributeDict other;
  other.size = 5;
  volume.setAttributes(other);
  EXPECT_EQ(volume.attributes(), other);
  volume.changeAttributes([](FileSystemAttributeDict& d) { d.freeSize = 3; });
  EXPECT_EQ(volume.attributes().size, 5u);
  EXPECT_EQ(volume.attributes().freeSize, 3u);

  // Test-and-set through the in-place change.
  bool wasUpdating = true;
  volume.changeUpdatingNow([&](bool& v) { wasUpdating = v; v = true; });
  EXPECT_FALSE(wasUpdating);
  EXPECT_TRUE(volume.updatingNow());
  volume.setUpdatingNow(false);
  EXPECT_FALSE(volume.updatingNow());
}

// ------------------------------------------------------ file attributes

TEST(FileAttributesTest, WithoutDictionaryAnswersEmptyAndKeepsIt) {
  fileAttributes entry;
  EXPECT_TRUE(entry.isValid());
  EXPECT_TRUE(entry.attributes().empty());
  // The empty dictionary held now still accepts one write, then no more.
  EXPECT_TRUE(entry.setAttributes(regularFile(10)));
  EXPECT_EQ(entry.attributes(), regularFile(10));
  EXPECT_FALSE(entry.setAttributes(regularFile(99)));
  EXPECT_EQ(entry.attributes(), regularFile(10));
}

TEST(FileAttributesTest, LazySubclassComputesOnceOnFirstUse) {
  auto entry = std::make_shared<lazyEntry>(regularFile(42));
  EXPECT_EQ(entry->initCalls, 0);  // nothing computed at creation
  EXPECT_EQ(entry->attributes(), regularFile(42));
  EXPECT_EQ(entry->attributes(), regularFile(42));
  EXPECT_EQ(entry->initCalls, 1);
  // The computed dictionary is non-empty, so later writes are ignored...
  EXPECT_FALSE(entry->setAttributes(regularFile(7)));
  EXPECT_FALSE(entry->changeAttributes([](FileAttributeDict& d) { d.size = 7; }));
  EXPECT_EQ(entry->attributes().size, 42u);
  // ...while the single-key setters still work.
  entry->setSize(8);
  EXPECT_EQ(entry->attributes().size, 8u);
}

TEST(FileAttributesTest, SingleKeySettersComputeTheDictionaryFirst) {
  lazyEntry entry(regularFile(42));
  entry.setPermissions(0555);  // first use goes through initAttributes
  EXPECT_EQ(entry.initCalls, 1);
  FileAttributeDict expected = regularFile(42);
  expected.posixPermissions = 0555;
  EXPECT_EQ(entry.attributes(), expected);
}

TEST(FileAttributesTest, SetAttributesStoresOnlyWhileAbsentOrEmpty) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<fileAttributes>()> make;
    bool stores;
  };
  const std::vector<Case> cases = {
      {"absent", [] { return std::make_shared<fileAttributes>(); }, true},
      {"empty", [] { return std::make_shared<fileAttributes>(FileAttributeDict{}); }, true},
      {"non-empty", [] { return std::make_shared<fileAttributes>(regularFile(1)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto viaSet = c.make();
    EXPECT_EQ(viaSet->setAttributes(regularFile(5)), c.stores);
    EXPECT_EQ(viaSet->attributes().size, c.stores ? 5u : 1u);

    auto viaChange = c.make();
    EXPECT_EQ(viaChange->changeAttributes([](FileAttributeDict& d) { d.size = 6; }), c.stores);
    EXPECT_EQ(viaChange->attributes().size, c.stores ? 6u : 1u);

    // The single-key setters change a filled dictionary too.
    auto viaKeys = c.make();
    const Time date(12345s);
    viaKeys->setSize(77);
    viaKeys->setModificationDate(date);
    viaKeys->setPermissions(0600);
    FileAttributeDict got = viaKeys->attributes();
    EXPECT_EQ(got.size, 77u);
    EXPECT_EQ(got.modificationDate, date);
    EXPECT_EQ(got.posixPermissions, 0600u);
    EXPECT_EQ(got.type, c.stores ? std::nullopt : std::optional(FileType::regular));
  }
}

TEST(FileAttributesTest, IsDirectoryOnlyForTheDirectoryType) {
  struct Case {
    const char* name;
    std::optional<FileType> type;
    bool directory;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false},
      {"regular", FileType::regular, false},
      {"symbolic link", FileType::symbolicLink, false},
      {"directory", FileType::directory, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileAttributeDict d;
    d.type = c.type;
    d.size = 1;
    EXPECT_EQ(fileAttributes(d).isDirectory(), c.directory);
  }
  EXPECT_FALSE(fileAttributes().isDirectory());
}

TEST(FileAttributesTest, CarelessOverridesStillLeaveADictionary) {
  // An override that stores nothing, and one that reads the dictionary from
  // inside its own computation, must neither crash nor recurse.
  class storesNothing : public fileAttributes {
   protected:
    void initAttributes() override {}
  };
  class readsItself : public fileAttributes {
   protected:
    void initAttributes() override {
      FileAttributeDict d = attributes();
      d.type = FileType::directory;
      setAttributes(d);
    }
  };
  storesNothing a;
  EXPECT_TRUE(a.attributes().empty());
  EXPECT_TRUE(a.setAttributes(regularFile(3)));
  readsItself b;
  EXPECT_TRUE(b.isDirectory());
}

// --------------------------------------------------------------- listings

TEST(FolderContentTest, EmptyListing) {
  folderContent listing(FolderEntries{});
  EXPECT_TRUE(listing.names().empty());
  EXPECT_EQ(listing.count(), 0u);
  EXPECT_EQ(listing.entry("a"), nullptr);
  listing.removeEntry("a");  // removing a missing name is harmless
  EXPECT_EQ(listing.count(), 0u);
}

TEST(FolderContentTest, KeepsListingOrderThroughChanges) {
  auto c1 = std::make_shared<fileAttributes>(regularFile(1));
  auto a = std::make_shared<fileAttributes>(regularFile(2));
  auto b = std::make_shared<fileAttributes>(regularFile(3));
  auto c2 = std::make_shared<fileAttributes>(regularFile(4));
  // Not sorted; a repeated name keeps its first place and its last value.
  folderContent listing(FolderEntries{{"c", c1}, {"a", a}, {"b", b}, {"c", c2}});
  EXPECT_EQ(listing.names(), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(listing.count(), 3u);
  EXPECT_EQ(listing.entry("c"), c2);
  EXPECT_EQ(listing.entry("a"), a);

  listing.setEntry("a", c1);  // replace in place
  listing.setEntry("0", b);   // new name at the end
  listing.removeEntry("c");
  EXPECT_EQ(listing.names(), (std::vector<std::string>{"a", "b", "0"}));
  EXPECT_EQ(listing.entry("a"), c1);
  EXPECT_EQ(listing.entry("c"), nullptr);

  listing.setEntry("b", nullptr);  // a name never stands without attributes
  EXPECT_EQ(listing.names(), (std::vector<std::string>{"a", "0"}));
  EXPECT_EQ(listing.count(), 2u);
  FolderEntries snapshot = listing.content();
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(snapshot[0].first, "a");
  EXPECT_EQ(snapshot[1].second, b);
}

// ------------------------------------------------------------ concurrency

TEST(CacheConcurrency, LazyAttributesAreComputedOnceUnderRacingReaders) {
  auto entry = std::make_shared<lazyEntry>(regularFile(42));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      if (entry->attributes() != regularFile(42)) ++wrong;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(entry->initCalls, 1);
  EXPECT_EQ(wrong, 0);
}

TEST(CacheConcurrency, ReadersAndWritersOnOneEntryNeverSeeTornState) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr std::uint32_t kRounds = 2000;

  auto shared = std::make_shared<lazyEntry>(regularFile(0));
  auto listing = std::make_shared<folderContent>(FolderEntries{{"shared", shared}});
  FileSystemAttributeDict start;
  start.nodes = 0;
  start.freeNodes = 0;
  auto volume = std::make_shared<fileSystemAttributes>(start);

  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const std::string own = "w" + std::to_string(w);
      for (std::uint32_t i = 0; i < kRounds; ++i) {
        // Sizes carry (writer, round) so a reader can tell a written value
        // from garbage.
        shared->setSize((std::uint64_t(w) << 32) | i);
        shared->setModificationDate(Time(std::chrono::seconds(i)));
        listing->setEntry(own, std::make_shared<fileAttributes>(regularFile(i)));
        if (i % 3 == 0) listing->removeEntry(own);
        // Read-modify-write: no increment may be lost, and nodes and
        // freeNodes must always move together.
        volume->changeAttributes([](FileSystemAttributeDict& d) {
          d.nodes = *d.nodes + 1;
          d.freeNodes = *d.nodes * 2;
        });
        if (i % 50 == 0) listing->refresh();
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (std::uint32_t i = 0; i < kRounds; ++i) {
        auto entry = listing->entry("shared");
        if (!entry) {
          ++faults;
          continue;
        }
        FileAttributeDict d = entry->attributes();
        std::uint64_t size = d.size.value_or(~0ull);
        if ((size >> 32) >= kWriters || (size & 0xffffffffu) >= kRounds) ++faults;
        if (d.type != FileType::regular) ++faults;
        for (const auto& name : listing->names()) {
          auto other = listing->entry(name);
          if (other && !other->isValid()) ++faults;  // a vanished name is fine
        }
        FileSystemAttributeDict v = volume->attributes();
        if (v.freeNodes != *v.nodes * 2) ++faults;
        (void)listing->isExpired();
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(faults, 0);
  EXPECT_EQ(volume->attributes().nodes, std::uint64_t(kWriters) * kRounds);
  EXPECT_EQ(shared->initCalls, 1);
  EXPECT_EQ(listing->entry("shared"), shared);
}

}  // namespace
}  // namespace korimo

// The table of a volume's inode numbers: numbers stay with their items,
// follow renames, are not given to what is made at a removed or renamed
// item's name, and the table holds nothing for items that were only seen
// (walked, looked up, listed): what it holds goes with the items.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/fuse/ItemNumbers.h"
#include "kernel/fuse/RemovedOpenFileNames.h"

namespace korimo::platform {
namespace {

TEST(ItemNumbers, NumbersStayAndFollowRenames) {
  ItemNumbers numbers;
  EXPECT_EQ(numbers.numberOf("/"), ItemNumbers::rootNumber);
  const auto a = numbers.numberOf("/d/a");
  const auto d = numbers.numberOf("/d");
  EXPECT_EQ(numbers.numberOf("/d/a"), a);
  EXPECT_EQ(numbers.numberOf("d//a/"), a) << "one path, however it is spelled";
  EXPECT_NE(a, d);
  EXPECT_NE(a, ItemNumbers::rootNumber);

  numbers.moved("/d/a", "/d/b");
  EXPECT_EQ(numbers.numberOf("/d/b"), a);
  EXPECT_NE(numbers.numberOf("/d/a"), a) << "a new item at the old name";

  // A folder takes what lies below it along, renamed items too; what stood
  // at the target goes.
  const auto c = numbers.numberOf("/d/c");
  const auto replaced = numbers.numberOf("/e/b");
  numbers.moved("/d", "/e");
  EXPECT_EQ(numbers.numberOf("/e"), d);
  EXPECT_EQ(numbers.numberOf("/e/b"), a);
  EXPECT_EQ(numbers.numberOf("/e/c"), c);
  EXPECT_NE(a, replaced);
  numbers.moved("/e/c", "/c");
  EXPECT_EQ(numbers.numberOf("/c"), c);

  numbers.removed("/e");
  std::set<std::uint64_t> given{ItemNumbers::rootNumber, a, c, d, replaced};
  for (const char* path : {"/e", "/e/b", "/e/c", "/d", "/d/a", "/x"}) {
    EXPECT_TRUE(given.insert(numbers.numberOf(path)).second) << path;
  }
  numbers.removed("/c");
  EXPECT_NE(numbers.numberOf("/c"), c) << "made again after its removal";
}

// A walk of many items, lookups of missing names (many at once, of the same
// name too) and the kernel forgetting items leave nothing in the table; a
// new table answers the same numbers, so nothing needs keeping for them.
TEST(ItemNumbers, ItemsOnlySeenCostNothing) {
  ItemNumbers numbers;
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) names.push_back("f" + std::to_string(i));
  const auto listed = numbers.listed("/big", names, numbers.begin());
  std::vector<std::thread> lookups;
  for (int t = 0; t < 8; ++t) {
    lookups.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) (void)numbers.numberOf("/big/missing");
      for (const auto& name : names) (void)numbers.numberOf("/big/" + name + "/below");
    });
  }
  for (auto& thread : lookups) thread.join();
  EXPECT_EQ(numbers.size(), 0u);

  ItemNumbers later;
  ASSERT_EQ(listed.size(), names.size());
  EXPECT_EQ(std::set<std::uint64_t>(listed.begin(), listed.end()).size(), names.size()) << "all distinct";
  for (std::size_t i = 0; i < names.size(); i += 499) {
    EXPECT_EQ(later.numberOf("/big/" + names[i]), listed[i]) << names[i];
    EXPECT_EQ(numbers.numberOf("/big/" + names[i]), listed[i]) << names[i];
  }
}

TEST(ItemNumbers, ListingsDropWhatTheFolderNoLongerHolds) {
  ItemNumbers numbers;
  const auto a = numbers.numberOf("/f/old");
  numbers.moved("/f/old", "/f/a");  // an entry for a, and one for the old name
  numbers.moved("/f/x", "/f/gone");
  numbers.moved("/f/y", "/f/sub/y");
  numbers.moved("/z", "/f/.fuse_hidden0123456789abcdef");
  const auto hidden = numbers.numberOf("/f/.fuse_hidden0123456789abcdef");
  numbers.removed("/other/r");
  ASSERT_GT(numbers.size(), 0u);

  const auto mark = numbers.begin();
  numbers.moved("/f/q", "/f/new");  // made while the listing was read
  const auto madeMeanwhile = numbers.numberOf("/f/new");
  const auto listed = numbers.listed("/f", {"a", "b"}, mark, [](const std::string& name) {
    return isRemovedOpenFileName(name);
  });
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], a);
  EXPECT_EQ(numbers.numberOf("/f/a"), a);
  EXPECT_EQ(numbers.numberOf("/f/b"), listed[1]);
  EXPECT_EQ(numbers.numberOf("/f/new"), madeMeanwhile);
  EXPECT_EQ(numbers.numberOf("/f/.fuse_hidden0123456789abcdef"), hidden);

  // Left in the folder: a and its old name (a new item there must not take
  // a's number), the hidden file, new and its old name q (made meanwhile);
  // outside it: /z and the other folder's removal. A listing of the root
  // that shows none of them leaves nothing.
  EXPECT_EQ(numbers.size(), 7u);
  // A listing that shows only some of the folder's items drops nothing.
  const auto mine = numbers.numberOf("/f/mine");
  EXPECT_EQ(numbers.listed("/f", {"mine"}, numbers.begin(), nullptr, false), std::vector<std::uint64_t>{mine});
  EXPECT_EQ(numbers.size(), 7u);
  EXPECT_EQ(numbers.numberOf("/f/a"), a);
  (void)numbers.listed("/", {}, numbers.begin());
  EXPECT_EQ(numbers.size(), 0u);
}

// A file made at a removed file's name while a listing that does not show
// it yet was read keeps its number, as does one the listing shows; the
// hidden name of a removed open file goes with its last handle.
TEST(ItemNumbers, ItemsMadeAtARemovedNameKeepTheirNumbers) {
  ItemNumbers numbers;
  const auto old = numbers.numberOf("/f/a");
  numbers.removed("/f/a");
  const auto mark = numbers.begin();
  const auto made = numbers.numberOf("/f/a");  // the lookup after the create
  EXPECT_NE(made, old);
  (void)numbers.listed("/f", {}, mark);
  EXPECT_EQ(numbers.numberOf("/f/a"), made);
  EXPECT_EQ(numbers.listed("/f", {"a"}, numbers.begin()), std::vector<std::uint64_t>{made});

  const std::string hidden = "/f/.fuse_hidden0000000100000001";
  numbers.moved("/f/a", hidden);
  EXPECT_EQ(numbers.numberOf(hidden), made);
  auto keepHidden = [](const std::string& name) { return isRemovedOpenFileName(name); };
  (void)numbers.listed("/f", {}, numbers.begin(), keepHidden);
  EXPECT_EQ(numbers.numberOf(hidden), made) << "kept while its file is open";
  numbers.removed(hidden);  // the last handle closed
  (void)numbers.listed("/f", {}, numbers.begin(), keepHidden);
  EXPECT_EQ(numbers.size(), 0u);
}

TEST(ItemNumbers, ALookupRacingARenameKeepsTheItemsNumber) {
  ItemNumbers numbers;
  // The lookup takes its number, then the item is renamed before the lookup
  // answers: the number it answers is the one the item keeps.
  const auto looked = numbers.numberOf("/d/a");
  numbers.moved("/d/a", "/d/b");
  EXPECT_EQ(numbers.numberOf("/d/b"), looked);
  // Renamed again, and its folder too.
  numbers.moved("/d/b", "/d/c");
  numbers.moved("/d", "/e");
  EXPECT_EQ(numbers.numberOf("/e/c"), looked);
}

TEST(ItemNumbers, SpellingsOfOneNameShareItsNumber) {
  ItemNumbers numbers;
  const std::string composed = "/f/caf\xc3\xa9";     // U+00E9
  const std::string decomposed = "/f/cafe\xcc\x81";  // e + U+0301
  const auto n = numbers.numberOf(composed);
  EXPECT_EQ(numbers.numberOf(decomposed), n);
  // A listing that shows the decomposed name answers the composed name's
  // number for it.
  const auto listed = numbers.listed("/f", {"cafe\xcc\x81"}, numbers.begin());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], n);
  // Renames and removals find it under either spelling.
  numbers.moved(decomposed, "/f/n\xc3\xa4me");
  EXPECT_EQ(numbers.numberOf("/f/na\xcc\x88me"), n);
  numbers.moved("/f/na\xcc\x88me", "/f/n\xc3\xa4me");  // only its spelling changes
  EXPECT_EQ(numbers.numberOf("/f/n\xc3\xa4me"), n);
  const auto shown = numbers.listed("/f", {"n\xc3\xa4me"}, numbers.begin());
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], n) << "kept through a listing that shows the other spelling";
  numbers.removed("/f/na\xcc\x88me");
  EXPECT_NE(numbers.numberOf("/f/n\xc3\xa4me"), n);
  // Bytes that are not UTF-8 are keyed as they are.
  const auto raw = numbers.numberOf("/f/\xff");
  EXPECT_EQ(numbers.numberOf("/f/\xff"), raw);
}

// The sequences that gave two live items one number: an item renamed away
// from the name it was first seen at, a listing of its folder, and a new
// item at that name; chains of renames, folders, and another client making
// the item (shown by a listing).
TEST(ItemNumbers, ANewItemAtARenamedItemsFirstNameGetsAnotherNumber) {
  struct Case {
    const char* name;
    std::function<void(ItemNumbers&)> steps;
    std::vector<std::string> live;
  };
  auto list = [](ItemNumbers& n, const std::string& folder, std::vector<std::string> names) {
    (void)n.listed(folder, names, n.begin());
  };
  const std::vector<Case> cases{
      {"file", [&](ItemNumbers& n) { (void)n.numberOf("/a"); n.moved("/a", "/b"); list(n, "/", {"b"}); },
       {"/a", "/b"}},
      {"chain",
       [&](ItemNumbers& n) {
         (void)n.numberOf("/a");
         n.moved("/a", "/b");
         n.moved("/b", "/c");
         list(n, "/", {"c"});
       },
       {"/a", "/b", "/c"}},
      {"folder",
       [&](ItemNumbers& n) {
         (void)n.numberOf("/d/x");
         n.moved("/d", "/e");
         list(n, "/", {"e"});
         list(n, "/e", {"x"});
       },
       {"/d", "/d/x", "/e", "/e/x"}},
      {"out of a renamed folder",
       [&](ItemNumbers& n) {
         n.moved("/d", "/e");
         n.moved("/e/c", "/c");
         list(n, "/e", {});
         list(n, "/", {"c", "e"});
       },
       {"/c", "/e", "/e/c", "/d/c"}},
      {"made at the name, then removed",
       [&](ItemNumbers& n) {
         n.moved("/a", "/b");
         (void)n.numberOf("/a");
         n.removed("/a");
         list(n, "/", {"b"});
       },
       {"/a", "/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ItemNumbers numbers;
    c.steps(numbers);
    std::set<std::uint64_t> seen;
    for (const auto& path : c.live) EXPECT_TRUE(seen.insert(numbers.numberOf(path)).second) << path;
    // The same after the folders are listed again, the new items shown.
    std::map<std::string, std::vector<std::string>> folders;
    for (const auto& path : c.live) {
      const auto at = path.rfind('/');
      folders[at == 0 ? "/" : path.substr(0, at)].push_back(path.substr(at + 1));
    }
    for (const auto& [folder, shown] : folders) {
      std::vector<std::string> names = shown;
      // A folder of the root shows in the root's listing too.
      if (folder == "/") {
        for (const auto& [other, below] : folders) {
          if (other != "/") names.push_back(other.substr(1));
        }
      }
      (void)numbers.listed(folder, names, numbers.begin());
    }
    std::set<std::uint64_t> again;
    for (const auto& path : c.live) EXPECT_TRUE(again.insert(numbers.numberOf(path)).second) << path;
    EXPECT_EQ(seen, again);
  }
}

// Random renames, removals, new items, listings and another client's items
// over a few names: no two live items ever share a number, and an item keeps
// its number while it lives.
TEST(ItemNumbers, LiveItemsNeverShareANumber) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    ItemNumbers numbers;
    // path -> the number the item got when it was first seen; folders are
    // the paths with something below them and "/d", "/e".
    std::map<std::string, std::uint64_t> live;
    const std::vector<std::string> folders{"/", "/d", "/e"};
    const std::vector<std::string> names{"a", "b", "c"};
    auto pick = [&](const auto& from) { return from[rng() % from.size()]; };
    auto pathIn = [](const std::string& folder, const std::string& name) {
      return folder == "/" ? "/" + name : folder + "/" + name;
    };
    auto below = [&](const std::string& path) {
      std::vector<std::string> found;
      for (const auto& [p, n] : live) {
        if (p == path || p.starts_with(path + "/")) found.push_back(p);
      }
      return found;
    };
    std::string history;
    for (int step = 0; step < 300; ++step) {
      const std::string folder = pick(folders);
      const std::string path = pathIn(folder, pick(names));
      switch (rng() % 5) {
        case 0:  // made here (looked up at its create)
          if (!live.count(path)) {
            history += " make " + path;
            live[path] = numbers.numberOf(path);
          }
          break;
        case 1: {  // renamed (over a file at the target, if any)
          const std::string to = pathIn(pick(folders), pick(names));
          if (!live.count(path) || live.count(to) || to == path) break;
          history += " mv " + path + " " + to;
          numbers.moved(path, to);
          const auto n = live[path];
          live.erase(path);
          live[to] = n;
          break;
        }
        case 2:  // removed
          if (!live.count(path)) break;
          history += " rm " + path;
          numbers.removed(path);
          live.erase(path);
          break;
        case 3: {  // the folder listed
          history += " ls " + folder;
          std::vector<std::string> shown;
          const std::string prefix = folder == "/" ? "/" : folder + "/";
          for (const auto& [p, n] : live) {
            if (p.starts_with(prefix) && p.find('/', prefix.size()) == std::string::npos) {
              shown.push_back(p.substr(prefix.size()));
            }
          }
          for (const char* f : {"d", "e"}) {
            if (folder == "/" && !below(std::string("/") + f).empty()) shown.emplace_back(f);
          }
          const auto mark = numbers.begin();
          const auto listed = numbers.listed(folder, shown, mark);
          for (std::size_t i = 0; i < shown.size(); ++i) {
            const std::string p = pathIn(folder, shown[i]);
            if (live.count(p)) {
              EXPECT_EQ(listed[i], live[p]) << p << " listed with another number:" << history;
            }
          }
          break;
        }
        case 4:  // another client made it: first seen by a lookup
          if (!live.count(path)) {
            history += " other " + path;
            live[path] = numbers.numberOf(path);
          }
          break;
      }
      std::map<std::uint64_t, std::string> owners;
      for (const auto& [p, n] : live) {
        const auto now = numbers.numberOf(p);
        EXPECT_EQ(now, n) << p << " changed its number:" << history;
        auto [it, fresh] = owners.emplace(now, p);
        EXPECT_TRUE(fresh) << p << " and " << it->second << " share a number:" << history;
      }
      if (HasFailure()) return;
    }
  }
}

// Saving through a temporary file (write it, rename it over the file) leaves
// no entry per save, without any listing.
TEST(ItemNumbers, SavesThroughTemporaryFilesLeaveNothingBehind) {
  ItemNumbers numbers;
  const auto file = numbers.numberOf("/f/doc");
  for (int i = 0; i < 1000; ++i) {
    const std::string temporary = "/f/doc.tmp" + std::to_string(i);
    (void)numbers.numberOf(temporary);
    numbers.moved(temporary, "/f/doc");
  }
  EXPECT_LE(numbers.size(), 3u);
  EXPECT_NE(numbers.numberOf("/f/doc"), file) << "each save makes another file";
  EXPECT_NE(numbers.numberOf("/f/doc.tmp999"), numbers.numberOf("/f/doc"));
}

// Chained renames of many files (each renamed again and again, listings
// between): the table holds an entry per item that moved and at most a
// guard at the name it was first seen at, not one per name it had.
TEST(ItemNumbers, ChainedRenamesCostAtMostTwoEntriesPerItem) {
  ItemNumbers numbers;
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("/d/f" + std::to_string(i));
  for (const auto& name : names) (void)numbers.numberOf(name);
  std::mt19937 rng(5);
  for (int k = 0; k < 2500; ++k) {
    std::string& name = names[rng() % names.size()];
    const std::string to = "/d/n" + std::to_string(k);
    (void)numbers.numberOf(name);
    numbers.moved(name, to);
    name = to;
    if (k % 250 == 0) {
      std::vector<std::string> shown;
      for (const auto& m : names) shown.push_back(m.substr(3));
      const std::uint64_t mark = numbers.begin();
      (void)numbers.listed("/d", shown, mark);
    }
  }
  EXPECT_LE(numbers.size(), 2 * names.size());
  std::set<std::uint64_t> distinct;
  for (const auto& name : names) distinct.insert(numbers.numberOf(name));
  EXPECT_EQ(distinct.size(), names.size());
}

}  // namespace
// A renewed item (another client's version) has a new generation until it
// goes, one per version gone (however many find it gone); the generation
// follows renames of it and of its folders.
TEST(ItemNumbers, GenerationsFollowTheirItems) {
  ItemNumbers numbers;
  EXPECT_EQ(numbers.generationOf("/d/f"), 0u);
  numbers.renewed("/d/f", "a");
  numbers.renewed("/d/f", "a");
  EXPECT_EQ(numbers.generationOf("/d/f"), 1u);
  numbers.renewed("/d/f", "b");
  EXPECT_EQ(numbers.generationOf("/d/f"), 2u);

  numbers.renewed("/d/g", "");
  numbers.moved("/d/f", "/d/g");  // over a renewed item: its generation goes
  EXPECT_EQ(numbers.generationOf("/d/g"), 2u);
  EXPECT_EQ(numbers.generationOf("/d/f"), 0u);
  numbers.moved("/d", "/e");
  EXPECT_EQ(numbers.generationOf("/e/g"), 2u);
  EXPECT_EQ(numbers.generationOf("/d/g"), 0u);
  // A listing leaves generations; a removal takes them, with the folder's.
  (void)numbers.listed("/e", {}, numbers.begin());
  EXPECT_EQ(numbers.generationOf("/e/g"), 2u);
  numbers.removed("/e");
  EXPECT_EQ(numbers.generationOf("/e/g"), 0u);
  // The root is never renewed.
  numbers.renewed("/", "");
  EXPECT_EQ(numbers.generationOf("/"), 0u);
}

}  // namespace korimo::platform

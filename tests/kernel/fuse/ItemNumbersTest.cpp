// The table of a volume's inode numbers: numbers stay with their items,
// follow renames, are not given to what is made at a removed or renamed
// item's name, and the table holds nothing for items that were only seen
// (walked, looked up, listed): what it holds goes with the items.
#include <gtest/gtest.h>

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

  // Left in the folder: a, the hidden file, new and its old name q (made
  // meanwhile); outside it: /z and the other folder's removal. A listing of
  // the root that shows none of them leaves nothing.
  EXPECT_EQ(numbers.size(), 6u);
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

}  // namespace
}  // namespace korimo::platform

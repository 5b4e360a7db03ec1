// The table of a volume's inode numbers: numbers stay with their items,
// follow renames, go with removals and with items a listing or a lookup no
// longer finds, unless a request used them since that listing or lookup
// began; numbers are never given twice.
#include <gtest/gtest.h>

#include <set>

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
  EXPECT_NE(a, d);
  EXPECT_NE(a, ItemNumbers::rootNumber);

  numbers.moved("/d/a", "/d/b");
  EXPECT_EQ(numbers.numberOf("/d/b"), a);
  EXPECT_NE(numbers.numberOf("/d/a"), a) << "a new item at the old name";

  // A folder takes what lies below it along; what stood at the target goes.
  const auto replaced = numbers.numberOf("/e/b");
  numbers.moved("/d", "/e");
  EXPECT_EQ(numbers.numberOf("/e"), d);
  EXPECT_EQ(numbers.numberOf("/e/b"), a);
  EXPECT_NE(a, replaced);

  numbers.removed("/e");
  std::set<std::uint64_t> given{ItemNumbers::rootNumber, a, d, replaced};
  for (const char* path : {"/e", "/e/b", "/x"}) EXPECT_TRUE(given.insert(numbers.numberOf(path)).second) << path;
}

TEST(ItemNumbers, ListingsAndLookupsDropOnlyWhatNoRequestUsedSince) {
  ItemNumbers numbers;
  const auto a = numbers.numberOf("/f/a");
  const auto gone = numbers.numberOf("/f/gone");
  const auto hidden = numbers.numberOf("/f/.fuse_hidden0123456789abcdef");
  const auto below = numbers.numberOf("/f/sub/x");

  const auto mark = numbers.begin();
  const auto madeMeanwhile = numbers.numberOf("/f/new");  // made while the listing was read
  const auto listed = numbers.listed("/f", {"a", "b"}, mark, [](const std::string& name) {
    return isRemovedOpenFileName(name);
  });
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], a);
  EXPECT_EQ(numbers.numberOf("/f/b"), listed[1]);
  EXPECT_EQ(numbers.numberOf("/f/new"), madeMeanwhile);
  EXPECT_EQ(numbers.numberOf("/f/.fuse_hidden0123456789abcdef"), hidden);
  EXPECT_NE(numbers.numberOf("/f/gone"), gone);
  EXPECT_NE(numbers.numberOf("/f/sub/x"), below) << "gone with its folder";

  // A lookup that finds nothing drops only the number it gave itself, and
  // only while nobody used it since.
  const auto missing = numbers.lookUp("/f/missing");
  EXPECT_TRUE(missing.given);
  numbers.notFound("/f/missing", missing);
  EXPECT_NE(numbers.numberOf("/f/missing"), missing.number);
  const auto raced = numbers.lookUp("/f/raced");
  const auto meanwhile = numbers.numberOf("/f/raced");  // made by another request meanwhile
  numbers.notFound("/f/raced", raced);
  EXPECT_EQ(numbers.numberOf("/f/raced"), meanwhile);
  numbers.notFound("/", numbers.lookUp("/"));
  EXPECT_EQ(numbers.numberOf("/"), ItemNumbers::rootNumber);
}

TEST(ItemNumbers, ALookupRacingARenameKeepsTheItemsNumber) {
  ItemNumbers numbers;
  const auto a = numbers.numberOf("/d/a");
  // The lookup takes its number, then the item is renamed before the lookup
  // answers: not found at its old path, it keeps its number at the new one.
  const auto lookup = numbers.lookUp("/d/a");
  EXPECT_EQ(lookup.number, a);
  EXPECT_FALSE(lookup.given);
  numbers.moved("/d/a", "/d/b");
  numbers.notFound("/d/a", lookup);
  EXPECT_EQ(numbers.numberOf("/d/b"), a);
  // Not found before the rename reaches the table: the rename still takes it.
  const auto again = numbers.lookUp("/d/b");
  numbers.notFound("/d/b", again);
  numbers.moved("/d/b", "/d/c");
  EXPECT_EQ(numbers.numberOf("/d/c"), a);
}

TEST(ItemNumbers, SpellingsOfOneNameShareItsNumber) {
  ItemNumbers numbers;
  const std::string composed = "/f/caf\xc3\xa9";     // U+00E9
  const std::string decomposed = "/f/cafe\xcc\x81";  // e + U+0301
  const auto n = numbers.numberOf(composed);
  EXPECT_EQ(numbers.numberOf(decomposed), n);
  // A listing that shows the decomposed name keeps what the composed name
  // was given, and answers that number for it.
  const auto listed = numbers.listed("/f", {"cafe\xcc\x81"}, numbers.begin());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], n);
  EXPECT_EQ(numbers.numberOf(composed), n);
  // Renames and removals find it under either spelling.
  numbers.moved(decomposed, "/f/n\xc3\xa4me");
  EXPECT_EQ(numbers.numberOf("/f/na\xcc\x88me"), n);
  numbers.moved("/f/na\xcc\x88me", "/f/n\xc3\xa4me");  // only its spelling changes
  EXPECT_EQ(numbers.numberOf("/f/n\xc3\xa4me"), n);
  numbers.removed("/f/na\xcc\x88me");
  EXPECT_NE(numbers.numberOf("/f/n\xc3\xa4me"), n);
  // Bytes that are not UTF-8 are keyed as they are.
  const auto raw = numbers.numberOf("/f/\xff");
  EXPECT_EQ(numbers.numberOf("/f/\xff"), raw);
}

}  // namespace
}  // namespace korimo::platform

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

  const auto lookup = numbers.begin();
  numbers.notFound("/f/a", lookup);
  EXPECT_NE(numbers.numberOf("/f/a"), a);
  const auto late = numbers.begin();
  const auto b = numbers.numberOf("/f/b");
  numbers.notFound("/f/b", late - 1);  // a lookup begun before b was used
  EXPECT_EQ(numbers.numberOf("/f/b"), b);
  numbers.notFound("/", numbers.begin());
  EXPECT_EQ(numbers.numberOf("/"), ItemNumbers::rootNumber);
}

}  // namespace
}  // namespace korimo::platform

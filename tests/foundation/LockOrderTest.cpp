// The lock-order check of the ranked mutexes: a lock taken under one of the
// same or a higher rank is reported with both locks, the order of the table,
// re-entry of a recursive lock and a condition wait are not.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Monitor.h"
#include "foundation/RankedMutex.h"

namespace korimo {
namespace {

struct Reported {
  std::string held;
  int heldRank;
  std::string taken;
  int takenRank;
};

std::vector<Reported>& reports() {
  static std::vector<Reported> list;
  return list;
}

void record(const LockOrderViolation& v) { reports().push_back({v.heldName, v.heldRank, v.takenName, v.takenRank}); }

// Installs the recording handler for one test; the default (report and
// abort) comes back at its end.
class LockOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lockRanksChecked) GTEST_SKIP() << "built without the lock-order check (KORIMO_LOCK_RANKS off)";
    reports().clear();
    previous_ = setLockOrderHandler(record);
  }
  void TearDown() override {
    if (lockRanksChecked) setLockOrderHandler(previous_);
  }
  LockOrderHandler previous_ = nullptr;
};

TEST_F(LockOrderTest, ALockUnderOneOfTheSameOrAHigherRankIsReportedWithBoth) {
  RankedMutex high{7, "high"};
  RankedMutex low{3, "low"};
  RankedMutex peer{7, "peer"};
  Monitor monitor{5, "monitor"};
  {
    std::lock_guard h(high);
    { std::lock_guard l(low); }
    { std::lock_guard p(peer); }
    { std::lock_guard m(monitor); }
    // A try counts as well: a loop of tries waits as a lock does.
    if (low.try_lock()) low.unlock();
  }
  ASSERT_EQ(reports().size(), 4u);
  const std::vector<std::pair<std::string, int>> taken = {{"low", 3}, {"peer", 7}, {"monitor", 5}, {"low", 3}};
  for (std::size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(reports()[i].held, "high");
    EXPECT_EQ(reports()[i].heldRank, 7);
    EXPECT_EQ(reports()[i].taken, taken[i].first);
    EXPECT_EQ(reports()[i].takenRank, taken[i].second);
  }
  // Once released, the higher lock no longer counts.
  { std::lock_guard l(low); }
  EXPECT_EQ(reports().size(), 4u);
}

TEST_F(LockOrderTest, TheOrderOfTheTableReEntryAndConditionWaitsPass) {
  Monitor outer{2, "outer"};
  RankedMutex middle{4, "middle"};
  RankedSharedMutex shared{6, "shared"};
  RankedMutex leaf{lockRank::leaf, "leaf"};
  std::condition_variable_any cv;
  {
    std::lock_guard o(outer);
    std::unique_lock m(middle);
    // Re-entry of a recursive lock held below a higher one never waits.
    synchronizedOn(outer, [&] { std::shared_lock s(shared); });
    // The wait gives `middle` up and takes it again.
    cv.wait_for(m, std::chrono::milliseconds(1));
    { std::lock_guard l(leaf); }
    m.unlock();
    // Released out of order: `outer` still counts, `middle` no longer.
    std::lock_guard again(middle);
  }
  // Nothing held any more: any order from here.
  { std::lock_guard l(leaf); }
  { std::lock_guard o(outer); }
  EXPECT_TRUE(reports().empty());
}

TEST(LockOrderDeathTest, AViolationStopsTheProgramNamingBothLocks) {
  if (!lockRanksChecked) GTEST_SKIP() << "built without the lock-order check (KORIMO_LOCK_RANKS off)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto takeAgainstTheOrder = [] {
    RankedMutex high(12, "cacheObj");
    RankedMutex low(10, "cachedFiles");
    std::lock_guard h(high);
    std::lock_guard l(low);
  };
  EXPECT_DEATH(takeAgainstTheOrder(), "\"cachedFiles\" \\(rank 10\\) taken while \"cacheObj\" \\(rank 12\\) is held");
}

}  // namespace
}  // namespace korimo

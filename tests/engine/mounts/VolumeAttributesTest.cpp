// Volume attributes: answered at once from the cache, refreshed in the
// background at most once at a time, and refreshed again after a failed
// refresh.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "support/FrozenClock.h"
#include "support/TestRemoteConnection.h"

namespace korimo {
namespace {

// The process clock stands still unless a test moves it.
using SlowClock = test::FrozenClock;

using test::RemoteCall;
using test::TestRemoteConnection;

constexpr std::uint64_t defaultFree = 1000000000000ULL;
constexpr std::uint64_t defaultTotal = 2000000000000ULL;

using test::advanceSeconds;

std::shared_ptr<fileSystemAttributes> cachedEntry(TestRemoteConnection& c, const std::string& key) {
  return c.fsAttributesCache.get(key);
}

TEST(VolumeAttributes, DefaultsFirstThenTheRefreshedValues) {
  SlowClock clock;
  auto c = TestRemoteConnection::make();
  c->setVolumeSizes(500, 200);

  auto first = c->attributesOfFileSystem(std::nullopt);
  EXPECT_EQ(first.freeSize, defaultFree);
  EXPECT_EQ(first.size, defaultTotal);
  // A second question before the refresh is done queues nothing more.
  c->attributesOfFileSystem(std::string("/"));

  ASSERT_TRUE(test::eventually([&] {
    auto entry = cachedEntry(*c, "/");
    return entry && entry->attributes().size == 500u;
  }));
  EXPECT_EQ(c->callCount(RemoteCall::fileSystemAttributes, "/"), 1u);

  auto refreshed = c->attributesOfFileSystem(std::string());
  EXPECT_EQ(refreshed.size, 500u);
  EXPECT_EQ(refreshed.freeSize, 200u);
  // Not expired yet: nothing is asked.
  test::settle();
  EXPECT_EQ(c->callCount(RemoteCall::fileSystemAttributes), 1u);

  // Expired: the cached values answer while one refresh runs.
  c->setVolumeSizes(700, 300);
  advanceSeconds(46);
  EXPECT_EQ(c->attributesOfFileSystem(std::string("/")).size, 500u);
  c->attributesOfFileSystem(std::string("/"));  // queued already or refreshed: asks nothing
  ASSERT_TRUE(test::eventually([&] { return c->attributesOfFileSystem(std::string("/")).size == 700u; }));
  EXPECT_EQ(c->callCount(RemoteCall::fileSystemAttributes), 2u);
}

TEST(VolumeAttributes, AFailedRefreshIsTriedAgainLater) {
  SlowClock clock;
  auto c = TestRemoteConnection::make();
  c->setVolumeSizes(500, 200);
  c->setFailure(RemoteCall::fileSystemAttributes, posixError(ETIMEDOUT), 1);

  EXPECT_EQ(c->attributesOfFileSystem(std::string("/")).size, defaultTotal);
  ASSERT_TRUE(test::eventually([&] {
    auto entry = cachedEntry(*c, "/");
    return c->callCount(RemoteCall::fileSystemAttributes) == 1 && entry && !entry->updatingNow();
  }));
  // The defaults stay while they are fresh...
  EXPECT_EQ(c->attributesOfFileSystem(std::string("/")).size, defaultTotal);
  test::settle();
  EXPECT_EQ(c->callCount(RemoteCall::fileSystemAttributes), 1u);

  // ...and once they expire the next question asks again.
  advanceSeconds(46);
  c->attributesOfFileSystem(std::string("/"));
  ASSERT_TRUE(test::eventually([&] { return c->attributesOfFileSystem(std::string("/")).size == 500u; }));
  EXPECT_EQ(c->callCount(RemoteCall::fileSystemAttributes), 2u);
}

TEST(VolumeAttributes, AMissSweepsStaleEntriesOnly) {
  SlowClock clock;
  auto c = TestRemoteConnection::make();
  // The refresh is logged before its answer is stored: wait for both.
  auto refreshed = [&](std::size_t calls, const std::string& path) {
    return test::eventually([&] {
      auto entry = c->fsAttributesCache.get(path);
      return c->callCount(RemoteCall::fileSystemAttributes) == calls && entry && !entry->updatingNow();
    });
  };
  c->attributesOfFileSystem(std::string("/a"));
  ASSERT_TRUE(refreshed(1, "/a"));
  advanceSeconds(30);
  c->attributesOfFileSystem(std::string("/b"));
  ASSERT_TRUE(refreshed(2, "/b"));
  advanceSeconds(3600 + 45 - 30 + 1);  // "/a" is now stale, "/b" not yet
  c->attributesOfFileSystem(std::string("/c"));
  EXPECT_FALSE(cachedEntry(*c, "/a"));
  EXPECT_TRUE(cachedEntry(*c, "/b"));
  EXPECT_TRUE(cachedEntry(*c, "/c"));
}

TEST(VolumeAttributes, WithoutABackendTheDefaultsStay) {
  SlowClock clock;
  auto c = baseConnectionClass().makeConnection(nullptr);
  EXPECT_EQ(c->attributesOfFileSystem(std::string("/")).size, defaultTotal);
  advanceSeconds(46);
  ASSERT_TRUE(test::eventually([&] {
    auto entry = c->fsAttributesCache.get("/");
    return entry && !entry->updatingNow();
  }));
  EXPECT_EQ(c->attributesOfFileSystem(std::string("/")).size, defaultTotal);
  EXPECT_EQ(c->attributesOfFileSystem(std::string("/")).freeSize, defaultFree);
}

}  // namespace
}  // namespace korimo

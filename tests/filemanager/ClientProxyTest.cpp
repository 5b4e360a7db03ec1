// The client proxy against a server that is missing, that quits and comes
// back, and that owns its name but never answers. The retry interval and the
// call time-out are scaled down (100 ms, 300 ms); the rules are the same.
#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include "filemanager/LinkTestSupport.h"
#include "support/FrozenClock.h"

namespace korimo::test {
namespace {

using namespace std::chrono_literals;

class ClientProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = bus_.start()) GTEST_SKIP() << *why;
  }
  LinkBus bus_;
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

TEST_F(ClientProxyTest, WithoutAServerItAnswersTheFallbacksAndConnectsOnceOneComes) {
  SyncClientProxy proxy(delegate_, findersync::serviceName(), bus_.proxyOptions());
  proxy.start();
  EXPECT_FALSE(proxy.isConnected());
  EXPECT_EQ(proxy.askForBadge("/v/Disk/f", false), std::nullopt);
  EXPECT_EQ(proxy.askForMenu("/v/Disk/f"), 0u);
  EXPECT_EQ(proxy.localize("button-ok"), std::nullopt);
  std::string error;
  EXPECT_FALSE(proxy.request(findersync::FinderRequest::s3link, "/v/Disk/f", &error));

  ASSERT_EQ(bus_.startLink(), "");
  ASSERT_TRUE(pumpUntil([&] { return proxy.isConnected() && delegate_->watchLists.size() == 1; }, 10s))
      << "the next retry finds the server and registers";
  ASSERT_TRUE(bus_.server->drain(5s));
  EXPECT_EQ(bus_.server->clients().size(), 1u);
}

TEST_F(ClientProxyTest, WhenTheServerQuitsTheDelegateHearsItOnceAndTheProxyComesBack) {
  ASSERT_EQ(bus_.startLink(), "");
  SyncClientProxy proxy(delegate_, findersync::serviceName(), bus_.proxyOptions());
  proxy.start();
  proxy.start();  // connected already: no second registration
  ASSERT_TRUE(pumpUntil([&] { return delegate_->watchLists.size() == 1; }));
  ASSERT_TRUE(bus_.server->drain(5s));
  pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(delegate_->watchLists.size(), 1u);

  bus_.stopLink();
  ASSERT_TRUE(pumpUntil([&] { return delegate_->deaths == 1; }, 10s));
  EXPECT_FALSE(proxy.isConnected());
  EXPECT_EQ(proxy.askForMenu("/x"), 0u);

  ASSERT_EQ(bus_.startLink(), "");
  ASSERT_TRUE(pumpUntil([&] { return proxy.isConnected() && delegate_->watchLists.size() == 2; }, 10s))
      << "registered again with the new server";
  EXPECT_EQ(delegate_->deaths, 1);
  ASSERT_TRUE(bus_.server->drain(5s));
  EXPECT_EQ(bus_.server->clients().size(), 1u);
}

TEST_F(ClientProxyTest, AServerThatDoesNotAnswerGivesTheFallbackAnswers) {
  // A connection that owns the name and never reads what it is sent.
  sd_bus* stuck = nullptr;
  ASSERT_GE(sd_bus_new(&stuck), 0);
  ASSERT_GE(sd_bus_set_address(stuck, bus_.address().c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(stuck, 1), 0);
  ASSERT_GE(sd_bus_start(stuck), 0);
  ASSERT_GE(sd_bus_request_name(stuck, findersync::serviceName().c_str(), 0), 0);

  const auto timeout = 300ms;
  SyncClientProxy proxy(delegate_, findersync::serviceName(), bus_.proxyOptions(timeout));
  const auto began = std::chrono::steady_clock::now();
  proxy.start();  // its registration times out, and is not repeated
  EXPECT_TRUE(proxy.isConnected());
  EXPECT_EQ(proxy.askForMenu("/v/Disk/f"), 0u);
  EXPECT_EQ(proxy.localize("button-ok"), "button-ok");
  EXPECT_EQ(proxy.askForBadge("/v/Disk/f", false), "");
  const auto took = std::chrono::steady_clock::now() - began;
  // Four calls, each ended by the time-out (with room for a loaded machine).
  EXPECT_LT(took, 4 * timeout + 3s);
  EXPECT_EQ(delegate_->deaths, 0) << "a slow server is not a dead one";
  sd_bus_close_unref(stuck);
}

}  // namespace
}  // namespace korimo::test

// The routing check and its test override, and the idle inhibitor that
// holds nothing on a machine without a system bus client.
#include <gtest/gtest.h>

#include "platform/network/Reachability.h"
#include "platform/power/IdleInhibitor.h"

namespace korimo::platform {
namespace {

TEST(Reachability, RoutingCheckAndOverride) {
  // Loopback always has a route; a name that cannot be resolved cannot be
  // judged, and that counts as reachable.
  EXPECT_EQ(routeReachability("127.0.0.1"), Reachability::reachable);
  EXPECT_EQ(routeReachability("no-such-host.invalid"), Reachability::unknown);
  EXPECT_TRUE(isHostReachable("no-such-host.invalid"));

  std::string asked;
  setReachabilityProbe([&](const std::string& host) {
    asked = host;
    return Reachability::unreachable;
  });
  EXPECT_FALSE(isHostReachable("example.host"));
  EXPECT_EQ(asked, "example.host");
  setReachabilityProbe(nullptr);
  EXPECT_TRUE(isHostReachable("127.0.0.1"));
}

TEST(IdleInhibitor, HoldsNothingWithoutABusClient) {
  IdleInhibitor inhibitor("KorimoClient upload");
  EXPECT_FALSE(inhibitor.held());
  EXPECT_EQ(inhibitor.why(), "KorimoClient upload");
}

}  // namespace
}  // namespace korimo::platform

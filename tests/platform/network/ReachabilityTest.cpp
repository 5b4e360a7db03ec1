// Reachability: NetworkManager's view on a mock service of a private bus,
// the routing check it falls back to when NetworkManager is not there (or
// there is no bus, or it does not answer), and the test override.
#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "platform/network/Reachability.h"
#include "support/DbusMock.h"
#include "support/TempDir.h"

namespace korimo::platform {
namespace {

using test::DbusMock;

// A name that cannot be resolved: the routing check cannot judge it.
constexpr const char* unresolvable = "no-such-host.invalid";

void pointAtNoBus(const test::TempDir& dir) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
}

// Calls a "u"-taking method of the mock's control interface.
int setMockValue(DbusMock& mock, const char* method, std::uint32_t value) {
  return mock.withBus([&](sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
                               "org.freedesktop.DBus.Mock", method, &error, nullptr, "u", value);
    sd_bus_error_free(&error);
    return r;
  });
}

TEST(Reachability, RoutingCheckAndOverride) {
  test::TempDir dir;
  pointAtNoBus(dir);
  // Loopback always has a route; a name that cannot be resolved cannot be
  // judged, and that counts as reachable.
  EXPECT_EQ(routeReachability("127.0.0.1"), Reachability::reachable);
  EXPECT_EQ(routeReachability(unresolvable), Reachability::unknown);
  EXPECT_TRUE(isHostReachable(unresolvable));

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

TEST(Reachability, NetworkManagerStatesAndConnectivity) {
  constexpr std::uint32_t unknownState = 0, asleep = 10, disconnected = 20, disconnecting = 30, connecting = 40,
                          local = 50, site = 60, global = 70;
  constexpr std::uint32_t none = 1, portal = 2, limited = 3, full = 4;
  struct Case {
    std::uint32_t state;
    std::optional<std::uint32_t> connectivity;
    Reachability expected;
  };
  const Case cases[] = {
      {asleep, full, Reachability::unreachable},       {disconnected, full, Reachability::unreachable},
      {disconnecting, std::nullopt, Reachability::unreachable},
      {global, std::nullopt, Reachability::reachable}, {global, none, Reachability::reachable},
      {site, full, Reachability::reachable},           {site, limited, Reachability::unknown},
      {local, none, Reachability::unknown},            {connecting, portal, Reachability::unknown},
      {unknownState, 0u, Reachability::unknown},       {unknownState, std::nullopt, Reachability::unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reachabilityFromNetworkManager(c.state, c.connectivity), c.expected)
        << "state " << c.state << " connectivity " << c.connectivity.value_or(99);
  }
}

TEST(Reachability, NetworkManagerDecidesWhenItKnows) {
  std::string whyNot;
  auto mock = DbusMock::start(&whyNot);
  if (!mock) GTEST_SKIP() << whyNot;
  if (!mock->startTemplate("networkmanager", "org.freedesktop.NetworkManager", &whyNot)) GTEST_SKIP() << whyNot;

  // Connected with full connectivity: reachable, even for a host the
  // routing check could not judge.
  EXPECT_EQ(networkManagerReachability(), Reachability::reachable);
  EXPECT_EQ(hostReachability(unresolvable), Reachability::reachable);

  ASSERT_GE(setMockValue(*mock, "SetGlobalConnectionState", 20), 0);  // disconnected
  EXPECT_EQ(networkManagerReachability(), Reachability::unreachable);
  EXPECT_FALSE(isHostReachable("example.host"));

  ASSERT_GE(setMockValue(*mock, "SetGlobalConnectionState", 70), 0);  // connected (global)
  EXPECT_TRUE(isHostReachable("example.host"));

  // Site-only with limited connectivity: NetworkManager cannot tell, the
  // routing check decides for the host.
  ASSERT_GE(setMockValue(*mock, "SetGlobalConnectionState", 60), 0);
  ASSERT_GE(setMockValue(*mock, "SetConnectivity", 3), 0);
  EXPECT_EQ(networkManagerReachability(), Reachability::unknown);
  EXPECT_EQ(hostReachability(unresolvable), Reachability::unknown);
  EXPECT_EQ(hostReachability("127.0.0.1"), Reachability::reachable);
}

TEST(Reachability, RoutingCheckWhenNetworkManagerIsNotThere) {
  test::TempDir dir;
  pointAtNoBus(dir);
  EXPECT_EQ(networkManagerReachability(), std::nullopt) << "no bus at all";
  EXPECT_EQ(hostReachability(unresolvable), Reachability::unknown);

  std::string whyNot;
  auto mock = DbusMock::start(&whyNot);
  if (!mock) GTEST_SKIP() << whyNot;
  EXPECT_EQ(networkManagerReachability(), std::nullopt) << "a bus without NetworkManager";
  EXPECT_EQ(hostReachability(unresolvable), Reachability::unknown);
  EXPECT_EQ(hostReachability("127.0.0.1"), Reachability::reachable);

  // One that never answers is given up at the deadline.
  if (!mock->startTemplate("networkmanager", "org.freedesktop.NetworkManager", &whyNot)) GTEST_SKIP() << whyNot;
  mock->freezeServices();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(networkManagerReachability(std::chrono::milliseconds(300)), std::nullopt) << "a hung NetworkManager";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(hostReachability(unresolvable), Reachability::unknown);
}

}  // namespace
}  // namespace korimo::platform

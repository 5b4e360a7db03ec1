// The idle inhibitor against a mock session manager on a private bus: held
// while the object lives, gone once it is released, and nothing (within the
// deadline) where there is no bus, no session manager or no answer.
#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/power/IdleInhibitor.h"
#include "support/DbusMock.h"
#include "support/FrozenClock.h"
#include "support/TempDir.h"

namespace korimo::platform {
namespace {

using test::DbusMock;
using test::eventually;
using Inhibitor = std::array<std::string, 4>;  // what, who, why, mode
using Steady = std::chrono::steady_clock;

// The session manager's list of inhibitors, or none when it cannot be read.
std::optional<std::vector<Inhibitor>> listInhibitors(DbusMock& mock) {
  std::vector<Inhibitor> found;
  const int status = mock.withBus([&](sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "ListInhibitors", &error, &reply, "");
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "(ssssuu)");
    while (r > 0) {
      const char *what, *who, *why, *mode;
      std::uint32_t uid, pid;
      r = sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
      if (r > 0) found.push_back({what, who, why, mode});
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return r;
  });
  if (status < 0) return std::nullopt;
  return found;
}

std::unique_ptr<DbusMock> startLogind(std::string* whyNot) {
  auto mock = DbusMock::start(whyNot);
  if (mock && !mock->startTemplate("logind", "org.freedesktop.login1", whyNot)) return nullptr;
  return mock;
}

TEST(IdleInhibitor, HeldWhileAliveAndReleasedAtTheEnd) {
  std::string whyNot;
  auto mock = startLogind(&whyNot);
  if (!mock) GTEST_SKIP() << whyNot;

  auto upload = std::make_unique<IdleInhibitor>("KorimoClient upload");
  ASSERT_TRUE(upload->held());
  auto listed = listInhibitors(*mock);
  ASSERT_TRUE(listed);
  ASSERT_EQ(*listed, (std::vector<Inhibitor>{{"idle:sleep", "Korimo", "KorimoClient upload", "block"}}));

  // Each object holds its own: releasing one leaves the other.
  {
    IdleInhibitor second("second upload");
    ASSERT_TRUE(second.held());
    EXPECT_TRUE(eventually([&] { return listInhibitors(*mock).value_or(std::vector<Inhibitor>{}).size() == 2; }));
  }
  EXPECT_TRUE(eventually([&] {
    auto now = listInhibitors(*mock);
    return now && now->size() == 1 && (*now)[0][2] == "KorimoClient upload";
  }));
  upload.reset();
  EXPECT_TRUE(eventually([&] {
    auto now = listInhibitors(*mock);
    return now && now->empty();
  }));
}

TEST(IdleInhibitor, HoldsNothingWithoutBusOrSessionManager) {
  test::TempDir dir;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  {
    IdleInhibitor none("KorimoClient upload");
    EXPECT_FALSE(none.held());
    EXPECT_EQ(none.why(), "KorimoClient upload");
  }
  std::string whyNot;
  auto mock = DbusMock::start(&whyNot);
  if (!mock) GTEST_SKIP() << whyNot;
  const auto start = Steady::now();
  IdleInhibitor noLogind("KorimoClient upload");
  EXPECT_FALSE(noLogind.held());
  EXPECT_LT(Steady::now() - start, IdleInhibitor::defaultTimeout);
}

TEST(IdleInhibitor, GivesUpAtItsDeadlineWhenNothingAnswers) {
  std::string whyNot;
  auto mock = startLogind(&whyNot);
  if (!mock) GTEST_SKIP() << whyNot;
  constexpr auto timeout = std::chrono::milliseconds(300);
  // A session manager that stops answering, then a bus that does.
  for (bool wholeBus : {false, true}) {
    if (wholeBus) {
      mock->freezeBus();
    } else {
      mock->freezeServices();
    }
    const auto start = Steady::now();
    IdleInhibitor hung("KorimoClient upload", timeout);
    const auto took = Steady::now() - start;
    EXPECT_FALSE(hung.held()) << (wholeBus ? "bus" : "session manager");
    EXPECT_GE(took, timeout - std::chrono::milliseconds(50));
    EXPECT_LT(took, timeout + std::chrono::milliseconds(700));
  }
}

}  // namespace
}  // namespace korimo::platform

/*
 * Checks how versions are ordered, how the text of an update feed is parsed and judged, and which
 * feed addresses are fetched. parseFeed yields a version and a page address, evaluate goes from
 * feed text and running version to an outcome, and check starts from the address in the user
 * defaults. Most cases are literal strings; the fetches use refused schemes or a closed loopback
 * port, so no outside server is needed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/UpdateChecker.h"
#include "foundation/UserDefaults.h"

namespace korimo {
namespace {

TEST(UpdateVersions, ComparisonTable) {
  struct Case {
    const char* a;
    const char* b;
    // The order of a against b as -1, 0 or 1; nullopt when either one cannot be read as a version.
    std::optional<int> order;
  };
  const Case cases[] = {
      {"1.0.0", "1.0.0", 0},
      {"1.0", "1.0.0", 0},            // missing parts are 0
      {"v1.2.3", "1.2.3", 0},         // leading v
      {"1.2.3+build.7", "1.2.3", 0},  // build metadata ignored
      {"1.2.3", "1.2.4", -1},
      {"1.9.0", "1.10.0", -1},        // numeric, not text order
      {"2.0.0", "1.99.99", 1},
      {"0.1.0", "0.1.0.1", -1},
      {"1.2.0-beta", "1.2.0", -1},    // a pre-release comes before its release
      {"1.2.0-alpha", "1.2.0-beta", -1},
      {"1.2.0-rc.2", "1.2.0-rc.10", -1},
      {"1.2.0-rc.1", "1.2.0-rc.1.1", -1},
      {"1.2.0-2", "1.2.0-alpha", -1}, // numeric identifiers sort first
      {"1.2.0-beta", "1.1.9", 1},
      {"", "1.0", std::nullopt},
      {"1..2", "1.0", std::nullopt},
      {"1.x", "1.0", std::nullopt},
      {"1.0-", "1.0", std::nullopt},
      {"1.0", "1.0-b@d", std::nullopt},
      {"99999999999999999999", "1", std::nullopt},  // too long to be a number
      {"latest", "1.0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UpdateChecker::compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, and 0 stays 0. Without an order there is nothing
    // to negate.
    if (c.order) {
      EXPECT_EQ(UpdateChecker::compareVersions(c.b, c.a), -*c.order) << c.b << " vs " << c.a;
    }
  }
}

TEST(UpdateFeed, OnlyAVersionAndAnHttpsPageAreAccepted) {
  auto good = UpdateChecker::parseFeed(R"({"version":"1.4.0","url":"https://korimo.example/download?os=linux"})");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->version, "1.4.0");
  EXPECT_EQ(good->pageUrl, "https://korimo.example/download?os=linux");

  // These are raw strings, so the \n in one address reaches the parser as a JSON escape and only
  // becomes a real newline when decoded. The version 1.0 without quotes fails because it is a
  // number, not a string.
  for (const char* bad : {
           "", "not json", "[]", R"({"url":"https://a.example/"})", R"({"version":"1.0"})",
           R"({"version":1.0,"url":"https://a.example/"})", R"({"version":"soon","url":"https://a.example/"})",
           R"({"version":"1.0","url":"http://a.example/"})",       // not https
           R"({"version":"1.0","url":"file:///etc/passwd"})",
           R"({"version":"1.0","url":"javascript:alert"})",
           R"({"version":"1.0","url":"https://a.example/x y"})",   // space
           R"({"version":"1.0","url":"https://a.example/\nx"})",   // control character
           R"({"version":"1.0","url":"https://"})",
       }) {
    EXPECT_FALSE(UpdateChecker::parseFeed(bad).ok()) << bad;
  }
}

TEST(UpdateFeed, EvaluateTellsNewerUpToDateAndFailed) {
  const std::string feed = R"({"version":"0.2.0","url":"https://korimo.example/d"})";
  EXPECT_EQ(UpdateChecker::evaluate(feed, "0.1.0").outcome, UpdateChecker::Outcome::newer);
  EXPECT_EQ(UpdateChecker::evaluate(feed, "0.1.0").release.pageUrl, "https://korimo.example/d");
  EXPECT_EQ(UpdateChecker::evaluate(feed, "0.2.0").outcome, UpdateChecker::Outcome::upToDate);
  // A feed older than the running version counts as up to date, so 0.3.0 is not offered 0.2.0.
  EXPECT_EQ(UpdateChecker::evaluate(feed, "0.3.0").outcome, UpdateChecker::Outcome::upToDate);
  // A running version that cannot be compared gives failed, not upToDate.
  EXPECT_EQ(UpdateChecker::evaluate(feed, "?").outcome, UpdateChecker::Outcome::failed);
  EXPECT_EQ(UpdateChecker::evaluate("{}", "0.1.0").outcome, UpdateChecker::Outcome::failed);
}

TEST(UpdateFeed, FetchRefusesAnythingButHttpsAndNoFeedMeansNoCheck) {
  for (const char* url : {"http://127.0.0.1:1/feed.json", "file:///etc/hostname", "ftp://a.example/f", ""}) {
    auto fetched = UpdateChecker::fetchFeed(url);
    EXPECT_FALSE(fetched.ok()) << url;
  }
  // This has to come before the address is set: no address gives noFeed, while one that is refused
  // gives failed.
  EXPECT_EQ(UpdateChecker::check("0.1.0").outcome, UpdateChecker::Outcome::noFeed);
  standardUserDefaults().setObject("http://127.0.0.1:1/feed.json", UpdateChecker::feedUrlKey);
  EXPECT_EQ(UpdateChecker::check("0.1.0").outcome, UpdateChecker::Outcome::failed);
}

TEST(UpdateFeed, AnUnreachableHttpsFeedFailsWithinItsBound) {
  // Port 1 on the loopback refuses at once: an error, not a hang.
  auto fetched = UpdateChecker::fetchFeed("https://127.0.0.1:1/feed.json");
  // An assertion that ends the test, because the error read next exists only when the fetch has
  // failed.
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.error().domain, "UpdateChecker");
}

}  // namespace
}  // namespace korimo

// The credentials record: its date format, its stored JSON form, the expiry
// test, and loading and saving through the real secret store (skipped, with
// the reason, when no Secret Service is reachable).
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "backend/KorimoCredentials.h"
#include "platform/keychain/SecretStore.h"
#include "support/FrozenClock.h"

namespace korimo {
namespace {

using json = nlohmann::json;
using platform::SecretStore;

// 2026-03-04T05:06:07.890 UTC as seconds since 1970.
constexpr double base1970 = 1772600767.890;

// Checks the credentials from their smallest part outward: the date text, the JSON record, the
// expiry test and the secret store. The date and record tests work on values alone, and the expiry
// test stops the clock so that the limit can be hit exactly. The store tests begin with the item
// removed and compare what loading returns with the raw text in the store, so they see what was
// read as well as what was written back.
TEST(CredentialsDate, ReadsTheZoneFormsOfTheFormat) {
  struct Case {
    const char* text;
    double offsetSeconds;  // east of UTC
  };
  // After GMT the hours may be a single digit, as in "GMT+5:30", which is 5 * 3600 + 30 * 60 =
  // 19800 seconds. Without GMT two digits are needed. The sign covers the minutes too: "-0230" is
  // -(7200 + 1800) = -9000.
  const Case cases[] = {
      {"2026-03-04T05:06:07.890GMT", 0},         {"2026-03-04T05:06:07.890UTC", 0},
      {"2026-03-04T05:06:07.890UT", 0},          {"2026-03-04T05:06:07.890Z", 0},
      {"2026-03-04T05:06:07.890GMT+00:00", 0},   {"2026-03-04T05:06:07.890+0000", 0},
      {"2026-03-04T05:06:07.890GMT+01:00", 3600}, {"2026-03-04T05:06:07.890GMT-08:00", -28800},
      {"2026-03-04T05:06:07.890GMT+1", 3600},    {"2026-03-04T05:06:07.890GMT+5:30", 19800},
      {"2026-03-04T05:06:07.890GMT+0530", 19800}, {"2026-03-04T05:06:07.890+01:00", 3600},
      {"2026-03-04T05:06:07.890-0230", -9000},   {"2026-03-04T05:06:07.890+02", 7200},
      {"2026-03-04T05:06:07.890+01:00:30", 3630},
  };
  for (const auto& c : cases) {
    auto parsed = parseCredentialsDate(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    // Local time east of UTC is ahead, so the offset is subtracted: 05:06 at +01:00 is 04:06 UTC.
    // The tolerance is wider than the rounding of a double of this size and far below one
    // millisecond.
    EXPECT_NEAR(timeIntervalSince1970(*parsed), base1970 - c.offsetSeconds, 1e-6) << c.text;
  }
  // Fractions are kept to the millisecond: ".8" is 800 ms, extra digits cut.
  EXPECT_NEAR(timeIntervalSince1970(*parseCredentialsDate("2026-03-04T05:06:07.8Z")),
              1772600767.8, 1e-6);
  // Rounding would give .891 here; cutting gives .890.
  EXPECT_NEAR(timeIntervalSince1970(*parseCredentialsDate("2026-03-04T05:06:07.890999Z")),
              base1970, 1e-6);
  // The last second of a leap day, one second before 1709251200, the start of 1 March.
  EXPECT_NEAR(timeIntervalSince1970(*parseCredentialsDate("2024-02-29T23:59:59.000GMT")),
              1709251199.0, 1e-6);
}

TEST(CredentialsDate, RefusesTextsOutsideTheFormat) {
  // The whole text must fit the format; a good beginning is not enough, as the row with a trailing
  // space shows. "GMT+123" could mean 1:23 or 12:3, so it is refused.
  const char* bad[] = {
      "2026-03-04T05:06:07GMT",         // no milliseconds
      "2026-03-04T05:06:07.GMT",        // no fraction digits
      "2026-03-04T05:06:07.890",        // no zone
      "2026-03-04 05:06:07.890Z",       // no T
      "2026-3-04T05:06:07.890Z",        // short month
      "2026-13-04T05:06:07.890Z",       // month 13
      "2025-02-29T05:06:07.890Z",       // not a leap year
      "2026-03-04T24:00:00.000Z",       // hour 24
      "2026-03-04T05:60:07.890Z",       // minute 60
      "2026-03-04T05:06:07.890GMT+",    // sign without hours
      "2026-03-04T05:06:07.890GMT+123", // three digits
      "2026-03-04T05:06:07.890+1",      // ISO needs two hour digits
      "2026-03-04T05:06:07.890+25:00",  // hour out of range
      "2026-03-04T05:06:07.890CET",     // zone names are not read
      "2026-03-04T05:06:07.890Z ",      // trailing text
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(parseCredentialsDate(text).has_value()) << text;
}

TEST(CredentialsRecord, EncodesOnlyPresentFieldsAsPrettyJson) {
  KorimoCredentials empty;
  // Fields without a value are left out, not written as null.
  EXPECT_EQ(json::parse(empty.encodeRecord()), json::object());

  KorimoCredentials full;
  full.Email = "ann+tag@example.com";
  full.Password = "p\"ss&=";
  full.AccessKeyId = "KEY";
  full.SecretAccessKey = "secret/+";
  // 100.5 seconds after the start of 2001. Counted from 1970 the record would hold 978307300.5
  // instead, so this catches a wrong reference date.
  full.Expires = *parseCredentialsDate("2001-01-01T00:01:40.500Z");
  std::string text = full.encodeRecord();
  EXPECT_NE(text.find('\n'), std::string::npos) << "pretty-printed";
  json record = json::parse(text);
  EXPECT_EQ(record.size(), 5u);
  EXPECT_DOUBLE_EQ(record["Expires"].get<double>(), 100.5);  // seconds since 2001
  EXPECT_EQ(record["Password"], "p\"ss&=");

  auto back = KorimoCredentials::decodeRecord(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Email, full.Email);
  EXPECT_EQ(back->Password, full.Password);
  EXPECT_EQ(back->AccessKeyId, full.AccessKeyId);
  EXPECT_EQ(back->SecretAccessKey, full.SecretAccessKey);
  // 100.5 has an exact binary form, so the date can be compared without a tolerance.
  EXPECT_EQ(back->Expires, full.Expires);
}

TEST(CredentialsRecord, DecodingAcceptsSubsetsAndRefusesWrongTypes) {
  // Unknown keys are passed over, whatever their type, and null counts as no value.
  auto onlyEmail = KorimoCredentials::decodeRecord(R"({"Email":"a@b.c","Other":[1],"Password":null})");
  ASSERT_TRUE(onlyEmail.ok());
  EXPECT_EQ(onlyEmail->Email, std::optional<std::string>("a@b.c"));
  EXPECT_FALSE(onlyEmail->Password || onlyEmail->AccessKeyId || onlyEmail->SecretAccessKey ||
               onlyEmail->Expires);

  // A whole number must be accepted as well as a fraction. Zero is the start of 2001, which is
  // 978307200 seconds after 1970.
  auto integral = KorimoCredentials::decodeRecord(R"({"Expires":0})");
  ASSERT_TRUE(integral.ok());
  EXPECT_NEAR(timeIntervalSince1970(*integral->Expires), 978307200.0, 1e-6);

  // One field of the wrong type refuses the whole record. 1e300 is a valid JSON number, but no
  // usable date.
  for (const char* bad : {"not json", "[1,2]", R"({"Expires":"2026-01-01"})",
                          R"({"Email":5})", R"({"AccessKeyId":{}})", R"({"Expires":1e300})"}) {
    EXPECT_FALSE(KorimoCredentials::decodeRecord(bad).ok()) << bad;
  }
}

TEST(CredentialsExpiry, SixtySecondsAheadIsTheLastValidMoment) {
  // With a running clock some time would pass between taking now and the check, and the case of
  // exactly 60 seconds would fail.
  test::FrozenClock frozen;
  KorimoCredentials c;
  // A record without an expiry date counts as expired.
  EXPECT_TRUE(c.isExpired());
  Time now = Clock::shared().now();
  c.Expires = now + std::chrono::seconds(60);
  EXPECT_FALSE(c.isExpired());
  c.Expires = now + std::chrono::milliseconds(59900);
  EXPECT_TRUE(c.isExpired());
  c.Expires = now - std::chrono::hours(1);
  EXPECT_TRUE(c.isExpired());
  c.Expires = now + std::chrono::minutes(10);
  EXPECT_FALSE(c.isExpired());
  // Of the 600 seconds, 59 are left, which is under the limit of 60.
  frozen.advance(std::chrono::seconds(541));
  EXPECT_TRUE(c.isExpired());
}

class StoredCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Test processes share one keyring: each keeps to its own items.
    platform::SecretStore::setScopeForTesting("test-" + std::to_string(getpid()));
    // Listing the keys shows whether the store answers before anything is changed. The skip
    // returns from SetUp, so the removal below runs only with a usable store.
    auto probe = SecretStore::keys(credentialsKeychainService);
    if (!probe.ok()) GTEST_SKIP() << "no usable secret store: " << probe.error().localizedDescription();
    ASSERT_TRUE(SecretStore::remove(credentialsKeychainService, credentialsKeychainKey).ok());
  }
  // Reads the raw item past KorimoCredentials, so a test can tell a missing item from a stored
  // empty record.
  static std::optional<std::string> stored() {
    return SecretStore::get(credentialsKeychainService, credentialsKeychainKey).value();
  }
};

TEST_F(StoredCredentialsTest, NoItemLoadsEmptyAndWritesNothing) {
  KorimoCredentials c = KorimoCredentials::loadFromStore();
  EXPECT_FALSE(c.Email || c.Password || c.AccessKeyId || c.SecretAccessKey || c.Expires);
  EXPECT_TRUE(c.isExpired());
  EXPECT_FALSE(stored().has_value());
}

TEST_F(StoredCredentialsTest, AnUnreadableItemIsReplacedByTheEmptyRecord) {
  // The second text is valid JSON with a good e-mail and a bad date. The e-mail is dropped with
  // the rest, because a record is taken whole or not at all.
  for (const char* bad : {"not json at all", R"({"Email":"a@b.c","Expires":"tomorrow"})"}) {
    ASSERT_TRUE(SecretStore::set(credentialsKeychainService, credentialsKeychainKey, bad).ok());
    KorimoCredentials c = KorimoCredentials::loadFromStore();
    EXPECT_FALSE(c.Email.has_value()) << bad;
    ASSERT_TRUE(stored().has_value());
    EXPECT_EQ(json::parse(*stored()), json::object()) << bad;
  }
}

TEST_F(StoredCredentialsTest, SaveLoadAndClearKeepOnlyTheEmail) {
  KorimoCredentials c;
  c.Email = "ann@example.com";
  c.Password = "pw";
  c.AccessKeyId = "KEY";
  c.SecretAccessKey = "SECRET";
  // An hour is far beyond the 60-second limit, so the running clock does no harm here.
  c.Expires = Clock::shared().now() + std::chrono::hours(1);
  c.save();
  KorimoCredentials loaded = KorimoCredentials::loadFromStore();
  EXPECT_EQ(loaded.SecretAccessKey, std::optional<std::string>("SECRET"));
  EXPECT_FALSE(loaded.isExpired());

  loaded.clear();
  // No save() stands between clear() and this check: clear() itself must write the record that
  // keeps only the e-mail.
  EXPECT_EQ(json::parse(*stored()), (json{{"Email", "ann@example.com"}}));
  KorimoCredentials again = KorimoCredentials::loadFromStore();
  EXPECT_EQ(again.Email, std::optional<std::string>("ann@example.com"));
  EXPECT_FALSE(again.Password || again.AccessKeyId || again.SecretAccessKey || again.Expires);
}

TEST_F(StoredCredentialsTest, OnlyEmailLoadsWithTheRestEmpty) {
  // The item has to be in the store before sharedCredentials() is called, because the shared
  // record is expected to be filled from it.
  ASSERT_TRUE(SecretStore::set(credentialsKeychainService, credentialsKeychainKey,
                               R"({"Email":"solo@example.com"})")
                  .ok());
  KorimoCredentials& shared = sharedCredentials();
  EXPECT_EQ(shared.Email, std::optional<std::string>("solo@example.com"));
  EXPECT_FALSE(shared.Password || shared.AccessKeyId);
}

}  // namespace
}  // namespace korimo

// The secret store against a real Secret Service (gnome-keyring on a private
// session bus: run the tests through scripts/with-session-bus.sh). Without
// one the store tests skip and say why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/keychain/SecretStore.h"

namespace korimo::platform {
namespace {

// Tests built on this fixture need a working store. A skip in SetUp keeps the test body from
// running, so the bodies may call value() without first asking whether a store is there.
class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Test processes share one keyring: each keeps to its own items.
    SecretStore::setScopeForTesting("test-" + std::to_string(getpid()));
    // Listing keys is a read, so the probe leaves no item behind. A service without items still
    // answers ok with an empty list, so an error here means the store itself cannot be used.
    auto probe = SecretStore::keys("org.korimo.client.probe");
    if (!probe.ok()) GTEST_SKIP() << "no usable secret store: " << probe.error().localizedDescription();
  }
};

TEST_F(SecretStoreTest, StoresReplacesReadsAndRemovesItems) {
  const std::string service = "Korimo Test Store";
  // An item that is not there is no error: get succeeds and its value is an optional without
  // content. Hence the two steps, value() for the result and has_value() for the item.
  ASSERT_FALSE(SecretStore::get(service, "missing").value().has_value());

  ASSERT_TRUE(SecretStore::set(service, "/photos", "first").ok());
  // The same service and key again: the later text replaces the first one instead of adding a
  // second item.
  ASSERT_TRUE(SecretStore::set(service, "/photos", "second").ok());
  auto value = SecretStore::get(service, "/photos");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), std::optional<std::string>("second"));

  // Texts survive byte for byte: multi-line JSON, non-ASCII, quotes.
  const std::string text = "{\n  \"Password\" : \"p\\u00e4ss \\\"w\\\" ✓\"\n}";
  ASSERT_TRUE(SecretStore::set(service, "credentials", text).ok());
  EXPECT_EQ(SecretStore::get(service, "credentials").value(), std::optional<std::string>(text));
  ASSERT_TRUE(SecretStore::set(service, "empty", "").ok());
  EXPECT_EQ(SecretStore::get(service, "empty").value(), std::optional<std::string>(""));

  ASSERT_TRUE(SecretStore::remove(service, "/photos").ok());
  EXPECT_FALSE(SecretStore::get(service, "/photos").value().has_value());
  // Removing what is not there succeeds.
  EXPECT_TRUE(SecretStore::remove(service, "/photos").ok());
  // The removals above named another key, so this item of the same service must be untouched.
  EXPECT_EQ(SecretStore::get(service, "credentials").value(), std::optional<std::string>(text));
}

TEST_F(SecretStoreTest, KeysListsOneServiceOnly) {
  ASSERT_TRUE(SecretStore::set("/bucket-a", "/x", "1").ok());
  ASSERT_TRUE(SecretStore::set("/bucket-a", "/y/z", "2").ok());
  ASSERT_TRUE(SecretStore::set("/bucket-b", "/x", "3").ok());
  auto keys = SecretStore::keys("/bucket-a");
  ASSERT_TRUE(keys.ok());
  // The order of the listed keys is not relied on, so a copy is sorted before the comparison.
  std::vector<std::string> sorted = keys.value();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"/x", "/y/z"}));
  // Both services use the key /x. Reading 3 here shows that the service is part of an item's
  // identity.
  EXPECT_EQ(SecretStore::get("/bucket-b", "/x").value(), std::optional<std::string>("3"));
  EXPECT_TRUE(SecretStore::keys("/bucket-none").value().empty());
}

TEST_F(SecretStoreTest, ItemsOfAnotherScopeAreInvisible) {
  ASSERT_TRUE(SecretStore::set("Scoped", "k", "mine").ok());
  // Changing the scope plays a second process within this one. The same service and key must then
  // look empty, and storing "theirs" must not overwrite "mine".
  SecretStore::setScopeForTesting("another-process");
  EXPECT_FALSE(SecretStore::get("Scoped", "k").value().has_value());
  EXPECT_TRUE(SecretStore::keys("Scoped").value().empty());
  ASSERT_TRUE(SecretStore::set("Scoped", "k", "theirs").ok());
  // Has to build the same text as SetUp, or the read below would look in a scope that holds
  // nothing.
  SecretStore::setScopeForTesting("test-" + std::to_string(getpid()));
  EXPECT_EQ(SecretStore::get("Scoped", "k").value(), std::optional<std::string>("mine"));
}

// A plain TEST without the fixture: the input is refused before the store is contacted, so this
// runs without a Secret Service too.
TEST(SecretStoreInput, RefusesTextsThatAreNotUtf8BeforeAnyExchange) {
  // In UTF-8 the byte E9 opens a three-byte sequence, but the string ends right after it.
  const std::string bad = "caf\xE9";
  auto set = SecretStore::set("service", "key", bad);
  ASSERT_FALSE(set.ok());
  EXPECT_TRUE(set.error().isPosix());
  EXPECT_EQ(set.error().code, EILSEQ);
  EXPECT_EQ(SecretStore::get(bad, "key").error().code, EILSEQ);
  EXPECT_EQ(SecretStore::remove("service", bad).error().code, EILSEQ);
  EXPECT_EQ(SecretStore::keys(bad).error().code, EILSEQ);
  // A zero byte is valid UTF-8 and is refused all the same. The explicit length 3 is needed, as a
  // string built from the bare literal would end after "a".
  EXPECT_EQ(SecretStore::set("service", "key", std::string("a\0b", 3)).error().code, EILSEQ);
}

TEST(SecretStoreUnavailable, SaysWhatIsMissingAndNeverFallsBack) {
  // A session bus address where nothing listens: every call fails with the
  // store's own error, quickly.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korimo-test-bus", 1);
  // Taken before both calls, so the ten seconds at the end cover the set and the get together.
  auto start = std::chrono::steady_clock::now();
  Status stored = SecretStore::set("service", "key", "value");
  ASSERT_FALSE(stored.ok());
  // Domain and code together tell a missing store apart from refused input, which comes back as a
  // POSIX error.
  EXPECT_EQ(stored.error().domain, secretStoreErrorDomain);
  EXPECT_EQ(stored.error().code, secretStoreUnavailable);
  EXPECT_NE(stored.error().localizedDescription().find("Secret Service"), std::string::npos)
      << stored.error().localizedDescription();
  auto read = SecretStore::get("service", "key");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().domain, secretStoreErrorDomain);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace korimo::platform

// The login and the re-login against the local test service, with the
// credentials in the real secret store (scripts/with-session-bus.sh).
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>

#include "backend/AccountApi.h"
#include "backend/AccountExchange.h"
#include "backend/BackendState.h"
#include "backend/FormEncoding.h"
#include "backend/XmlDictionary.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "foundation/Constants.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "platform/keychain/SecretStore.h"
#include "support/FrozenClock.h"
#include "support/TestService.h"

namespace korimo {
namespace {

using json = nlohmann::json;
using platform::SecretStore;
using test::TestService;

// Covers the login from its lowest parts up: first the percent encoding and the XML reading on
// plain strings, then whole logins, then re-logins. The fixture tests give the test service
// accounts and faults called knobs, call the login, and compare its status with the shared
// credentials, the stored record or the requests the service recorded. Shared credentials, bucket
// list, user defaults, service domain and request timeout live outside the fixture, so tests set
// or restore them explicitly. Tests that count notifications freeze the clock before calling
// relogin(), because the post is delayed by that clock.
TEST(FormEncoding, EachSetKeepsExactlyItsCharacters) {
  const std::string all = "aZ09-._~!$'()*,;=:@/?+& \"%#[]\\<>^`{|}\n\xC3\xA9\xF0\x9F\x98\x80";
  EXPECT_EQ(percentEncode(all, AllowedSet::urlQuery),
            "aZ09-._~!$'()*,;=:@/?+&%20%22%25%23%5B%5D%5C%3C%3E%5E%60%7B%7C%7D%0A%C3%A9%F0%9F%98%80");
  // Differs from urlQuery only in "+" and "&", which become %2B and %26. In a form body "&"
  // separates fields and "+" is commonly read as a space, so a value must not carry them bare.
  EXPECT_EQ(percentEncode(all, AllowedSet::formValue),
            "aZ09-._~!$'()*,;=:@/?%2B%26%20%22%25%23%5B%5D%5C%3C%3E%5E%60%7B%7C%7D%0A%C3%A9%F0%9F%98%80");
  EXPECT_EQ(percentEncode("", AllowedSet::formValue), "");
  // Not UTF-8: stray continuation, overlong "/", surrogate, cut sequence, NUL.
  for (const std::string& bad : {std::string("\x80"), std::string("\xC0\xAF"),
                                std::string("\xED\xA0\x80"), std::string("a\xE2\x82"),
                                std::string("a\0b", 3), std::string("\xF4\x90\x80\x80")}) {
    // Bad input gives no result at all, not a partly encoded text. The NUL sample passes its
    // length of 3, as the string would otherwise end at the NUL and be a plain "a". The last
    // sample lies above U+10FFFF, the end of Unicode.
    EXPECT_FALSE(percentEncode(bad, AllowedSet::urlQuery).has_value());
  }
}

TEST(XmlDictionary, ReadsTextValuesByDottedPathsBelowAnyRoot) {
  auto parsed = XmlDictionary::parse(
      "<?xml version=\"1.0\"?><AnyRoot><A><B><C>v &amp; w</C><Empty/><D><E>x</E></D></B>"
      "<B><C>second</C></B></A><T><![CDATA[<raw>]]></T><Mixed>text<X>1</X></Mixed></AnyRoot>");
  ASSERT_TRUE(parsed.ok());
  const XmlDictionary& x = parsed.value();
  // A holds two B elements and the first one answers, so "second" is not returned. The entity
  // &amp; arrives decoded.
  EXPECT_EQ(x.stringAt("A.B.C"), "v & w");
  EXPECT_EQ(x.stringAt("A.B.Empty"), "");
  EXPECT_EQ(x.stringAt("A.B.D.E"), "x");
  EXPECT_EQ(x.stringAt("T"), "<raw>");
  EXPECT_FALSE(x.stringAt("A.B.D").has_value());  // a dictionary, not text
  EXPECT_FALSE(x.stringAt("A.B.C.Z").has_value());
  EXPECT_FALSE(x.stringAt("AnyRoot.A").has_value());
  // An element with children counts as a dictionary even when it also has text of its own: "text"
  // cannot be read, while the child X still can.
  EXPECT_FALSE(x.stringAt("Mixed").has_value());
  EXPECT_EQ(x.stringAt("Mixed.X"), "1");
  EXPECT_FALSE(x.stringAt("").has_value());
  EXPECT_EQ(x.description({"C"}).find("v & w"), std::string::npos);

  for (const char* bad : {"", "not xml", "<a><b></a>", "<?xml version=\"1.0\"?>", "<a>cut"}) {
    // Error{} stands for a document that was accepted. The comparison then fails and prints the
    // sample, instead of asking a successful result for its error.
    EXPECT_EQ(XmlDictionary::parse(bad).ok() ? Error{} : XmlDictionary::parse(bad).error(),
              posixError(EIO)) << bad;
  }
}

class AccountLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Test processes share one keyring: each keeps to its own items.
    platform::SecretStore::setScopeForTesting("test-" + std::to_string(getpid()));
    KORIMO_REQUIRE_TEST_SERVICE();
    ASSERT_TRUE(service().reset());
    // The probe only notes whether the store answers. It does not skip here, because tests that
    // look only at the credentials in memory can run without a store.
    auto probe = SecretStore::keys(credentialsKeychainService);
    storeUsable_ = probe.ok();
    if (!storeUsable_) storeReason_ = probe.error().localizedDescription();
  }
  // The timeout override outlives the test that sets it, so it is dropped here; otherwise the 300
  // ms of one test would apply to the logins of the next.
  void TearDown() override { account::setAccountRequestTimeoutForTesting(std::nullopt); }

  static TestService& service() { return TestService::shared(); }
  // Use as `KORIMO_REQUIRE_STORE();` in a test body (a skip inside a helper
  // would only leave the helper).
#define KORIMO_REQUIRE_STORE() \
  if (!storeUsable_) GTEST_SKIP() << "no usable secret store: " << storeReason_
  static std::vector<json> iamRequests() {
    std::vector<json> out;
    for (auto& r : service().recordedRequests()) {
      // The default "" lets a record without a "service" entry be passed over instead of throwing.
      if (r.value("service", "") == "iam") out.push_back(r);
    }
    return out;
  }
  // The lambda returns by value, so the copy is made while the lock is held and the assertions can
  // then run without it.
  static KorimoCredentials snapshot() {
    return synchronizedOn(availableBucketsLock(), [] { return sharedCredentials(); });
  }
  static void setShared(const KorimoCredentials& c) {
    // Assignment and save share one lock, so no other holder of it sees credentials that differ
    // from those being saved.
    synchronizedOn(availableBucketsLock(), [&] {
      sharedCredentials() = c;
      sharedCredentials().save();
    });
  }

  bool storeUsable_ = false;
  std::string storeReason_;
};

TEST_F(AccountLoginTest, SuccessStoresAllFiveFieldsAndSendsTheFormEncoded) {
  KORIMO_REQUIRE_STORE();
  const std::string email = "ann+tag@example.com";
  const std::string password = "p+w&x=y z%";
  ASSERT_TRUE(service().addAccount(email, password));
  Time before = std::chrono::system_clock::now();

  Status result = account::login(email, password);
  ASSERT_TRUE(result.ok()) << result.error();

  KorimoCredentials c = snapshot();
  EXPECT_EQ(c.Email, std::optional<std::string>(email));
  EXPECT_EQ(c.Password, std::optional<std::string>(password));
  ASSERT_TRUE(c.AccessKeyId && c.SecretAccessKey && c.Expires);
  // The expiry must lie one hour ahead. "before" is taken ahead of the login, so the 30 seconds
  // also absorb the time the request takes.
  EXPECT_NEAR(secondsBetween(before, *c.Expires), 3600.0, 30.0);

  auto stored = SecretStore::get(credentialsKeychainService, credentialsKeychainKey);
  ASSERT_TRUE(stored.ok() && stored.value());
  json record = json::parse(*stored.value());
  EXPECT_EQ(record["Email"], email);
  EXPECT_EQ(record["Password"], password);
  EXPECT_EQ(record["AccessKeyId"], *c.AccessKeyId);
  EXPECT_EQ(record["SecretAccessKey"], *c.SecretAccessKey);
  // The record keeps the expiry as a number of seconds since the reference date; the comparison
  // allows a millisecond for rounding.
  EXPECT_NEAR(record["Expires"].get<double>(), secondsSinceReferenceDate(*c.Expires), 1e-3);

  auto requests = iamRequests();
  ASSERT_EQ(requests.size(), 1u);
  const json& r = requests[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/");
  // Traced for the password "p+w&x=y z%": "+" becomes %2B, "&" %26, the space %20 and "%" %25,
  // while "=" stays as it is. An unescaped "&" would end the password after "p+w".
  EXPECT_EQ(r["body"],
            "AccountName=ann%2Btag@example.com&Password=p%2Bw%26x=y%20z%25"
            "&Action=CreateTemporaryAccessCredentials");
  EXPECT_EQ(r["headers"]["x-farrowlight-service"], "iam");
  EXPECT_EQ(r["headers"]["x-amz-date"], "fake");
}

TEST_F(AccountLoginTest, ExpiryTextsOfEveryAcceptedZoneForm) {
  ASSERT_TRUE(service().addAccount("a@example.com", "pw"));
  for (const char* form : {"gmt", "gmtOffset", "rfc822", "isoZ"}) {
    ASSERT_TRUE(service().setKnob("expiresFormat", form));
    Time before = std::chrono::system_clock::now();
    Status result = account::login("a@example.com", "pw");
    ASSERT_TRUE(result.ok()) << form << ": " << result.error();
    // Each form has to yield the same moment, one hour ahead. A zone read wrongly would shift it
    // far beyond the 30 seconds.
    EXPECT_NEAR(secondsBetween(before, *snapshot().Expires), 3600.0, 30.0) << form;
  }
}

TEST_F(AccountLoginTest, RefusalsAndBadRepliesLeaveTheCredentialsAlone) {
  ASSERT_TRUE(service().addAccount("a@example.com", "right"));
  KorimoCredentials previous;
  previous.Email = "old@example.com";
  previous.Password = "old";
  previous.AccessKeyId = "OLDKEY";
  // Seeded once, before the loop, with values no case uses. A login that wrote or cleared the
  // email or key would therefore show, in its own case and in the later ones.
  setShared(previous);

  struct Case {
    const char* name;
    json knobs;
    std::string user, password;
    Error expected;
  };
  // There are two kinds of outcome. A message from the service comes back in the domain "login"
  // with code -1, and a reply that cannot be used becomes EIO. The HTTP status alone does not
  // decide: the 500 with an error document yields its "Slow down", the 503 with an HTML page
  // yields EIO.
  const Case cases[] = {
      {"wrong password", json::object(), "a@example.com", "wrong",
       makeError("login", -1, "Password incorrect")},
      {"unknown account", json::object(), "nobody@example.com", "x",
       makeError("login", -1, "The user with name nobody@example.com cannot be found.")},
      {"no milliseconds", {{"expiresFormat", "noMillis"}}, "a@example.com", "right", posixError(EIO)},
      {"malformed XML", {{"malformedXml", {{"iam", 1}}}}, "a@example.com", "right", posixError(EIO)},
      {"empty expiry", {{"expiresFormat", "text:"}}, "a@example.com", "right", posixError(EIO)},
      {"error document with status 500",
       {{"failStatus", {{"iam", {{"status", 500}, {"count", 1}, {"message", "Slow down"}}}}}},
       "a@example.com", "right", makeError("login", -1, "Slow down")},
      {"HTML error page", {{"failStatus", {{"iam", {{"status", 503}, {"count", 1}, {"html", true}}}}}},
       "a@example.com", "right", posixError(EIO)},
  };
  for (const auto& c : cases) {
    // The reset keeps the knobs of one case from reaching the next, so it comes before the account
    // and the knobs are set again.
    ASSERT_TRUE(service().reset());
    ASSERT_TRUE(service().addAccount("a@example.com", "right"));
    for (auto& [name, value] : c.knobs.items()) ASSERT_TRUE(service().setKnob(name, value)) << name;
    Status result = account::login(c.user, c.password);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().domain, c.expected.domain) << c.name;
    EXPECT_EQ(result.error().code, c.expected.code) << c.name;
    if (c.expected.domain == "login") {
      EXPECT_EQ(result.error().localizedDescription(), c.expected.localizedDescription()) << c.name;
    }
    KorimoCredentials now = snapshot();
    EXPECT_EQ(now.Email, previous.Email) << c.name;
    EXPECT_EQ(now.AccessKeyId, previous.AccessKeyId) << c.name;
  }
}

TEST_F(AccountLoginTest, NoAnswerInTimeIsTheTransportTimeout) {
  ASSERT_TRUE(service().addAccount("a@example.com", "pw"));
  // The service holds its answer for 3000 ms and the login waits 300 ms, so the timeout is reached
  // long before a reply could arrive.
  ASSERT_TRUE(service().setKnob("slowMs", {{"iam", 3000}}));
  account::setAccountRequestTimeoutForTesting(std::chrono::milliseconds(300));
  Status result = account::login("a@example.com", "pw");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().domain, account::urlErrorDomain);
  EXPECT_EQ(result.error().code, account::urlErrorTimedOut);
  EXPECT_FALSE(snapshot().AccessKeyId.has_value());
}

TEST_F(AccountLoginTest, TextsThatAreNotUtf8AndBadDomainsSendNothing) {
  // The byte FF never occurs in UTF-8, and C3 in the next line opens a two-byte character that is
  // cut off.
  EXPECT_EQ(account::login("a\xFF@example.com", "pw").error(), posixError(EIO));
  EXPECT_EQ(account::login("a@example.com", "\xC3").error(), posixError(EIO));
  std::string domain = serviceDomain();
  // A path, a user part, an empty name and a port above 65535: each would make something other
  // than a plain host with an optional port.
  for (const char* bad : {"evil.example/path", "user@host", "", "host:99999"}) {
    setServiceDomain(bad);
    EXPECT_EQ(account::login("a@example.com", "pw").error(), posixError(EIO)) << bad;
  }
  // The domain outlives this test, so it is put back. The loop uses EXPECT, which does not leave
  // the test on a failure, so this line is still reached.
  setServiceDomain(domain);
  EXPECT_TRUE(iamRequests().empty());
}

// Re-login: counts the "AttachedPluginsDidChange" posts that follow.
class ReloginTest : public AccountLoginTest {
 protected:
  void SetUp() override {
    AccountLoginTest::SetUp();
    // A skip in the base SetUp only leaves that function, so it has to be checked here before the
    // observer is registered.
    if (IsSkipped()) return;
    observer_ = NotificationCenter::defaultCenter().addObserver(
        attachedPluginsDidChangeNotification, nullptr, [this](const Notification&) { ++posts_; });
  }
  void TearDown() override {
    // The observer's lambda holds "this", so it must be gone before the fixture is destroyed. The
    // value 0 means SetUp never got as far as registering it.
    if (observer_) NotificationCenter::defaultCenter().removeObserver(observer_);
    AccountLoginTest::TearDown();
  }
  // The notification comes 1 s (process clock) after the re-login, not before.
  void expectOneNotificationAfterASecond(test::FrozenClock& clock) {
    // Waiting first gives a post that came too early the chance to be counted. The clock must have
    // been frozen before the re-login, or real time could release the post during this wait.
    test::settle();
    EXPECT_EQ(posts_.load(), 0);
    clock.advance(std::chrono::milliseconds(1000));
    EXPECT_TRUE(test::eventually([&] { return posts_.load() == 1; }));
  }
  // The old key and secret let a test tell renewed credentials from kept ones. Despite the shared
  // name, account:: still means the namespace in this class, because lookup before "::" ignores
  // functions.
  static KorimoCredentials account(const std::string& password) {
    KorimoCredentials c;
    c.Email = "a@example.com";
    c.Password = password;
    c.AccessKeyId = "OLDKEY";
    c.SecretAccessKey = "OLDSECRET";
    return c;
  }
  NotificationCenter::ObserverId observer_ = 0;
  // Atomic, so that posts may be counted on one thread while the test reads on another.
  std::atomic<int> posts_{0};
};

TEST_F(ReloginTest, SuccessTakesTheStoredBucketListWhenThereIsOne) {
  ASSERT_TRUE(service().addAccount("a@example.com", "pw"));
  setShared(account("pw"));
  synchronizedOn(availableBucketsLock(), [] { availableBuckets() = {"previous"}; });
  test::FrozenClock clock;

  // Called without availableBucketsLock, as the key renewal does: the login
  // takes the lock only for its short reads and writes.
  bool ok = sharedCredentials().relogin();
  EXPECT_TRUE(ok);
  EXPECT_NE(snapshot().AccessKeyId, std::optional<std::string>("OLDKEY"));
  // The user defaults hold no bucket list at this point, so the one in memory stays.
  EXPECT_EQ(synchronizedOn(availableBucketsLock(), [] { return availableBuckets(); }),
            std::vector<std::string>{"previous"});
  // Checked before the second re-login, whose own post would spoil the count of exactly one.
  expectOneNotificationAfterASecond(clock);

  standardUserDefaults().setObject(json::array({"korimo--cloud-a", "korimo-immutable-cloud-b"}),
                                   availableBucketsDefaultsKey);
  EXPECT_TRUE(sharedCredentials().relogin());
  EXPECT_EQ(synchronizedOn(availableBucketsLock(), [] { return availableBuckets(); }),
            (std::vector<std::string>{"korimo--cloud-a", "korimo-immutable-cloud-b"}));
}

TEST_F(ReloginTest, RefusedAccountOrPasswordClearsAllButTheEmail) {
  KORIMO_REQUIRE_STORE();
  for (const char* knob : {"wrongPassword", "unknownAccount"}) {
    ASSERT_TRUE(service().reset());
    ASSERT_TRUE(service().addAccount("a@example.com", "pw"));
    // The email and password are right; the knob alone makes the service refuse them.
    ASSERT_TRUE(service().setKnob(knob, true));
    setShared(account("pw"));
    standardUserDefaults().setObject(json::array({"korimo--cloud-a"}), availableBucketsDefaultsKey);

    EXPECT_FALSE(sharedCredentials().relogin()) << knob;
    KorimoCredentials c = snapshot();
    EXPECT_EQ(c.Email, std::optional<std::string>("a@example.com")) << knob;
    EXPECT_FALSE(c.Password || c.AccessKeyId || c.SecretAccessKey || c.Expires) << knob;
    EXPECT_FALSE(standardUserDefaults().objectForKey(availableBucketsDefaultsKey).has_value());
    auto stored = SecretStore::get(credentialsKeychainService, credentialsKeychainKey).value();
    ASSERT_TRUE(stored.has_value());
    // Compares the whole record, so a leftover password, or a cleared field written as null, would
    // fail. Clearing the credentials in memory alone is not enough.
    EXPECT_EQ(json::parse(*stored), (json{{"Email", "a@example.com"}})) << knob;
  }
}

TEST_F(ReloginTest, OtherFailuresKeepEverything) {
  ASSERT_TRUE(service().addAccount("a@example.com", "pw"));
  setShared(account("pw"));
  standardUserDefaults().setObject(json::array({"korimo--cloud-a"}), availableBucketsDefaultsKey);
  test::FrozenClock clock;

  ASSERT_TRUE(service().setKnob("slowMs", {{"iam", 3000}}));
  account::setAccountRequestTimeoutForTesting(std::chrono::milliseconds(300));
  EXPECT_FALSE(sharedCredentials().relogin());
  // Lifts the delay, since the next re-login would otherwise time out again and never get to the
  // malformed reply.
  ASSERT_TRUE(service().setKnob("slowMs", json::object()));
  ASSERT_TRUE(service().setKnob("malformedXml", {{"iam", 1}}));
  EXPECT_FALSE(sharedCredentials().relogin());
  // "cannot be found" only counts at the very end of the message.
  ASSERT_TRUE(service().setKnob(
      "failStatus", {{"iam", {{"status", 404}, {"count", 1}, {"message", "Key cannot be found. Retry"}}}}));
  EXPECT_FALSE(sharedCredentials().relogin());

  EXPECT_EQ(snapshot().AccessKeyId, std::optional<std::string>("OLDKEY"));
  EXPECT_EQ(snapshot().Password, std::optional<std::string>("pw"));
  EXPECT_TRUE(standardUserDefaults().objectForKey(availableBucketsDefaultsKey).has_value());
  test::settle();
  clock.advance(std::chrono::milliseconds(1000));
  // Three failed re-logins leave three posts waiting on the frozen clock, and the single advance
  // of one second releases them all.
  EXPECT_TRUE(test::eventually([&] { return posts_.load() == 3; }));
}

TEST_F(ReloginTest, WithoutEmailOrPasswordNothingIsSentButTheNotificationFollows) {
  KorimoCredentials noPassword;
  // An email without a password is also what a refused re-login leaves behind, so this covers a
  // further attempt from that state.
  noPassword.Email = "a@example.com";
  setShared(noPassword);
  test::FrozenClock clock;
  EXPECT_FALSE(sharedCredentials().relogin());
  EXPECT_TRUE(iamRequests().empty());
  expectOneNotificationAfterASecond(clock);
}

}  // namespace
}  // namespace korimo

#undef KORIMO_REQUIRE_STORE

// The sign-up against the local test service: invitation, verification
// prompt (a fake installed like the window layer's), account creation and
// the final login.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>

#include "backend/AccountApi.h"
#include "backend/AccountSettings.h"
#include "backend/BackendState.h"
#include "backend/KorimoCredentials.h"
#include "foundation/UserDefaults.h"
#include "platform/keychain/SecretStore.h"
#include "support/TestService.h"

namespace korimo {
namespace {

using json = nlohmann::json;
using test::TestService;

// Runs the account sign-up against a local test service and compares what the service recorded
// with what the caller got back. The fixture points the invitation address at the service's
// console host, tells the service which token to expect and installs a prompt that counts its
// calls and returns a settable answer. The fixture's tests then sign up and look at the recorded
// requests, the prompt count, the error or the shared credentials. Two plain tests before the
// fixture check how a typed number is read and how stored settings override the data file.
TEST(VerificationEntry, OnlySignedOrPlainDigitsFromOneToSixNinesAnswer) {
  // The limit is on the value, 1 to 999999, not on the length: "000042" and a much longer run of
  // zeros before 42 both give 42, while "1234567" gives nothing. The row of twenty nines does not
  // fit in 64 bits, so it must be refused and not wrap round to some number in range.
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"42", 42},       {"000042", 42}, {"+42", 42},          {"999999", 999999}, {"1", 1},
      {"0", {}},        {"-5", {}},     {"1234567", {}},      {"4 2", {}},        {" 42", {}},
      {"42 ", {}},      {"", {}},       {"+", {}},            {"4a", {}},         {"++4", {}},
      {"-0", {}},       {"0000000000000000000042", 42},       {"99999999999999999999", {}},
  };
  for (const auto& [entry, expected] : cases) {
    EXPECT_EQ(account::verificationNumberFromEntry(entry), expected) << '"' << entry << '"';
  }
}

TEST(AccountSettingsDefaults, BuiltInValuesComeFromTheDataFileAndSettingsOverrideThem) {
  // Kept to the end of the test, where the getter must return this same value again once the
  // stored override is gone.
  auto token = invitationAccessToken();
  ASSERT_TRUE(token.has_value()) << "settings/account-defaults.json not found";
  EXPECT_EQ(token->size(), 32u);
  auto captcha = accountCreationCaptchaResponse();
  ASSERT_TRUE(captcha.has_value());
  EXPECT_EQ(captcha->size(), 40u);
  // The invitation service follows the service domain unless stored.
  standardUserDefaults().removeObjectForKey(invitationServiceBaseURLKey);
  EXPECT_EQ(invitationServiceBaseURL(), std::optional<std::string>("https://invitations." + serviceDomain()));
  // A stored address is used whole, with no "invitations." put before it and no service domain
  // added.
  standardUserDefaults().setObject("https://invite.example", invitationServiceBaseURLKey);
  EXPECT_EQ(invitationServiceBaseURL(), std::optional<std::string>("https://invite.example"));
  standardUserDefaults().removeObjectForKey(invitationServiceBaseURLKey);
  ASSERT_TRUE(betaServiceDomain().has_value());

  standardUserDefaults().setObject("OtherToken", invitationAccessTokenKey);
  EXPECT_EQ(invitationAccessToken(), std::optional<std::string>("OtherToken"));
  standardUserDefaults().removeObjectForKey(invitationAccessTokenKey);
  EXPECT_EQ(invitationAccessToken(), token);
}

class AccountSignupTest : public ::testing::Test {
 protected:
  // The reset comes before the token is set; the table test below repeats both steps in this order
  // for each row.
  void SetUp() override {
    // Test processes share one keyring: each keeps to its own items.
    platform::SecretStore::setScopeForTesting("test-" + std::to_string(getpid()));
    KORIMO_REQUIRE_TEST_SERVICE();
    ASSERT_TRUE(service().reset());
    standardUserDefaults().setObject("https://console." + service().domain(),
                                     invitationServiceBaseURLKey);
    // The service checks the header against the built-in token.
    ASSERT_TRUE(service().setKnob("invitationToken", *invitationAccessToken()));
    // The prompt reads answer_ when it is called, so a test can change the answer between two
    // sign-ups without installing the prompt again.
    account::setVerificationPrompt([this]() -> std::optional<int> {
      ++prompts_;
      return answer_;
    });
  }
  // The installed prompt holds a pointer to this fixture, so it must be taken out before
  // GoogleTest destroys the object.
  void TearDown() override { account::setVerificationPrompt(nullptr); }

  static TestService& service() { return TestService::shared(); }
  // The path must match in full, so "/api/invitation" does not pick up requests to
  // "/api/beta-invitation". A record without one of the two fields reads as "" and is passed over.
  static std::vector<json> consoleRequests(const std::string& path) {
    std::vector<json> out;
    for (auto& r : service().recordedRequests()) {
      if (r.value("service", "") == "console" && r.value("path", "") == path) out.push_back(r);
    }
    return out;
  }
  static Status signup(const std::string& email, const std::string& password,
                       const std::string& first = "Ann", const std::string& last = "Lee") {
    return account::signup(nullptr, first, last, email, password);
  }

  // Atomic, so the count stays right if the prompt runs on a thread other than the test's.
  std::atomic<int> prompts_{0};
  // No value stands for a prompt that the user cancelled.
  std::optional<int> answer_ = 42;
};

TEST_F(AccountSignupTest, CreatesTheAccountWithEveryValueEncodedAndLogsIn) {
  // If this went into the form unencoded, "&Activate=false" would become a field of its own and
  // "+" would be decoded as a space.
  const std::string email = "ann+tag&Activate=false@example.com";
  const std::string password = "p&w+d=1 2";
  Status result = signup(email, password, "Mary Ann", "O'Brien \"Jr\"");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(prompts_.load(), 1);

  auto invitations = consoleRequests("/api/invitation");
  ASSERT_EQ(invitations.size(), 1u);
  EXPECT_EQ(invitations[0]["headers"]["authorization"], *invitationAccessToken());
  EXPECT_EQ(invitations[0]["headers"]["content-type"], "application/json");
  json body = json::parse(invitations[0]["body"].get<std::string>());
  // In the JSON body the e-mail goes as typed, while the names are percent-encoded: the space
  // becomes %20 and the quotes %22, but the apostrophe stays.
  EXPECT_EQ(body, (json{{"email", "ann+tag&Activate=false@example.com"},
                        {"first_name", "Mary%20Ann"},
                        {"last_name", "O'Brien%20%22Jr%22"}}));

  auto creations = consoleRequests("/api/create-account");
  ASSERT_EQ(creations.size(), 1u);
  std::string form = creations[0]["body"];
  // Here "+", "&" and the space are encoded, but "=" and "@" are not. The bare "=" in the password
  // still belongs to its value, because a form field's name ends at the first "=".
  const std::string head = "Name=ann%2Btag%26Activate=false@example.com&Password=p%26w%2Bd=1%202&Code=";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(form.rfind(head, 0), 0u) << form;
  // The answer 42 is sent padded to six digits after a colon. What stands between "Code=" and that
  // colon is not checked.
  EXPECT_NE(form.find(":000042&Activate=true&g-recaptcha-response=" +
                      *accountCreationCaptchaResponse()),
            std::string::npos)
      << form;
  EXPECT_EQ(creations[0]["headers"]["content-type"], "application/x-www-form-urlencoded");

  // The service decoded the same e-mail and password the login then used.
  KorimoCredentials c = synchronizedOn(availableBucketsLock(), [] { return sharedCredentials(); });
  EXPECT_EQ(c.Email, std::optional<std::string>(email));
  EXPECT_EQ(c.Password, std::optional<std::string>(password));
  EXPECT_TRUE(c.AccessKeyId.has_value());
}

TEST_F(AccountSignupTest, TheBetaDomainUsesTheBetaInvitationPath) {
  // Making the beta domain equal to the current service domain is what turns this into a beta
  // sign-up.
  standardUserDefaults().setObject(serviceDomain(), betaServiceDomainKey);
  ASSERT_TRUE(signup("beta@example.com", "pw").ok());
  EXPECT_EQ(consoleRequests("/api/beta-invitation").size(), 1u);
  EXPECT_TRUE(consoleRequests("/api/invitation").empty());
}

TEST_F(AccountSignupTest, AnEmptyInvitationCodeGoesStraightToTheLogin) {
  ASSERT_TRUE(service().setKnob("emptyInvitationCode", true));
  // With an empty code neither the prompt nor the account request happens, so the error comes from
  // the login, which refuses this account until the knob below lets it in.
  Status refused = signup("new@example.com", "pw");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().domain, "login");  // the login's own answer
  ASSERT_TRUE(service().setKnob("acceptAnyAccount", true));
  EXPECT_TRUE(signup("new@example.com", "pw").ok());
  // The service is not reset between the two sign-ups, so this and the next check cover both of
  // them.
  EXPECT_EQ(prompts_.load(), 0);
  EXPECT_TRUE(consoleRequests("/api/create-account").empty());
}

TEST_F(AccountSignupTest, FailuresEndTheSignupWithTheirOwnText) {
  struct Case {
    const char* name;
    // Applied on top of the reset service; an empty object leaves it as it is.
    json knobs;
    std::optional<int> answer;
    Error expected;
    int prompts;
    bool accountRequest;
  };
  // The last two fields of a row tell how far the sign-up got: 0 and false ended at the
  // invitation, 1 and false at the prompt, 1 and true at the account request.
  const Case cases[] = {
      {"already invited", {{"accountExists", true}}, 42,
       makeError("signup", -1, "Account already exists. Please login with this account email."), 0,
       false},
      {"cancelled", json::object(), std::nullopt, makeError("signup", -1, "Signup cancelled"), 1,
       false},
      {"bad invitation code", {{"badInvitationCode", true}}, 42,
       makeError("signup", -1,
                 "Invalid invite code, please click 'Sign up' again and reenter invitation code"),
       1, true},
      {"other service error", {{"createAccountError", {{"code", "Throttled"}, {"message", "Too many"}}}},
       42, makeError("signup", -1, "Too many"), 1, true},
      {"invitation without code",
       {{"failStatus", {{"console", {{"status", 500}, {"count", 1}, {"pathPattern", "invitation"}}}}}},
       42, posixError(EIO), 0, false},
      {"malformed account reply", {{"malformedXml", {{"console", 1}}}}, 42, posixError(EIO), 1, true},
      {"wrong token", {{"invitationToken", "SomethingElse"}}, 42, posixError(EIO), 0, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(service().reset());
    // Set before the row's own knobs, so that the "wrong token" row can replace it.
    ASSERT_TRUE(service().setKnob("invitationToken", *invitationAccessToken()));
    for (auto& [name, value] : c.knobs.items()) ASSERT_TRUE(service().setKnob(name, value)) << name;
    prompts_ = 0;
    answer_ = c.answer;
    Status result = signup("case@example.com", "pw");
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().domain, c.expected.domain) << c.name;
    EXPECT_EQ(result.error().code, c.expected.code) << c.name;
    EXPECT_EQ(result.error().localizedDescription(), c.expected.localizedDescription()) << c.name;
    EXPECT_EQ(prompts_.load(), c.prompts) << c.name;
    EXPECT_EQ(consoleRequests("/api/create-account").size(), c.accountRequest ? 1u : 0u) << c.name;
    // A failed sign-up must not leave an access key behind, or the client would look logged in.
    EXPECT_FALSE(synchronizedOn(availableBucketsLock(), [] { return sharedCredentials().AccessKeyId; }))
        << c.name;
  }
}

TEST_F(AccountSignupTest, BrokenSettingsSendNothing) {
  // Plain http is refused, even for the right host.
  standardUserDefaults().setObject("http://console." + service().domain(), invitationServiceBaseURLKey);
  EXPECT_EQ(signup("a@example.com", "pw").error(), posixError(EIO));
  standardUserDefaults().setObject("https://console.example/path", invitationServiceBaseURLKey);
  EXPECT_EQ(signup("a@example.com", "pw").error(), posixError(EIO));
  // The good address is put back, so that only the token can be the cause of the next refusal.
  standardUserDefaults().setObject("https://console." + service().domain(), invitationServiceBaseURLKey);
  // Sent as it is, the line break would end the authorization header and start another one.
  standardUserDefaults().setObject("tok\r\nX-Injected: 1", invitationAccessTokenKey);
  EXPECT_EQ(signup("a@example.com", "pw").error(), posixError(EIO));
  // This looks at the requests to every host of the service, not just the console, so a login
  // attempt would show here too.
  EXPECT_TRUE(service().recordedRequests().empty());
}

}  // namespace
}  // namespace korimo

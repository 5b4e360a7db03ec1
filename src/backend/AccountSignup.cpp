// The sign-up: invitation (JSON POST to the invitation service), the
// verification number from the user, account creation (form POST to the web
// console), then the login. Every exchange runs on the calling thread.
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "backend/AccountApi.h"
#include "backend/AccountExchange.h"
#include "backend/ServiceDomain.h"
#include "backend/AccountSettings.h"
#include "backend/BackendState.h"
#include "backend/FormEncoding.h"
#include "backend/XmlDictionary.h"
#include "foundation/Log.h"
#include "foundation/MainQueue.h"
#include "foundation/RankedMutex.h"

namespace korimo::account {

namespace {

constexpr const char* signupFunction = "signup(parentWindow:firstName:lastName:user:password:)";
// Compared with the start of the reply's message only, so text that follows it does not matter.
constexpr const char* alreadyInvitedPrefix =
    "This email address was already invited and has created an account.";
constexpr std::chrono::minutes promptDeadline{30};

RankedMutex promptLock{lockRank::leaf, "promptLock"};
VerificationPrompt& installedPrompt() {  // guarded by promptLock
  static VerificationPrompt prompt;
  return prompt;
}

Error signupError(const std::string& description) { return makeError("signup", -1, description); }

// A header value must not be able to start another header.
bool isHeaderSafe(const std::string& value) {
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass; as negative chars they
  // would fall below 0x20. CR and LF are below 0x20 and refused, and so is an empty value.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return !value.empty();
}

// "https://" followed by a host with an optional port, nothing else.
std::optional<std::string> invitationURL() {
  auto base = invitationServiceBaseURL();
  const std::string scheme = "https://";
  if (!base || base->compare(0, scheme.size(), scheme) != 0) return std::nullopt;
  std::string host = base->substr(scheme.size());
  // One trailing slash is dropped, because the paths added below begin with their own. What is
  // left must pass as a bare domain.
  if (!host.empty() && host.back() == '/') host.pop_back();
  if (!isValidServiceDomain(host)) return std::nullopt;
  auto beta = betaServiceDomain();
  // The beta path is taken only when the beta domain is set and equals the current service domain
  // exactly.
  bool isBeta = beta && *beta == serviceDomain();
  return scheme + host + (isBeta ? "/api/beta-invitation" : "/api/invitation");
}

// Reads the invitation reply: the code (possibly empty) or an error.
Result<std::string> parseInvitationReply(const std::string& body) {
  auto reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (body.empty() || reply.is_discarded() || !reply.is_object()) return posixError(EIO);
  auto code = reply.find("inv_code");
  // The code must be present as a text even when the reply carries a message; an empty text is a
  // valid answer, which signup() takes as no verification needed.
  if (code == reply.end() || !code->is_string()) return posixError(EIO);
  auto message = reply.find("inv_api_msg");
  // This message turns the reply into an error whatever the code says. A missing or different
  // message is ignored.
  if (message != reply.end() && message->is_string() &&
      message->get<std::string>().rfind(alreadyInvitedPrefix, 0) == 0) {
    return signupError("Account already exists. Please login with this account email.");
  }
  return code->get<std::string>();
}

Status parseCreateAccountReply(const std::string& body) {
  if (body.empty() || !isValidUtf8(body)) return posixError(EIO);
  auto parsed = XmlDictionary::parse(body);
  if (!parsed.ok()) return posixError(EIO);
  const XmlDictionary& reply = parsed.value();
  debugLog(reply.description({"Password"}), signupFunction);
  // The presence of an account id is what counts as success; its value is not used.
  if (reply.stringAt("CreateAccountResult.Account.AccountId")) return Status::success();
  auto message = reply.stringAt("Error.Message");
  auto code = reply.stringAt("Error.Code");
  // An error is passed on to the user only when it has both message and code; otherwise the reply
  // is unusable and ends as EIO.
  if (message && code) {
    if (*code == "InvalidInvitationCode") {
      return signupError(
          "Invalid invite code, please click 'Sign up' again and reenter invitation code");
    }
    return signupError(*message);
  }
  return posixError(EIO);
}

}  // namespace

// Accepts an optional sign and then digits only, so blanks or letters anywhere give none. Leading
// zeros are fine: "000123" and "+123" both give 123, while "-5", "0" and a lone "+" give none.
std::optional<int> verificationNumberFromEntry(const std::string& entry) {
  size_t i = 0;
  bool negative = false;
  if (i < entry.size() && (entry[i] == '+' || entry[i] == '-')) {
    negative = entry[i] == '-';
    ++i;
  }
  if (i == entry.size()) return std::nullopt;
  long long value = 0;
  for (; i < entry.size(); ++i) {
    char c = entry[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Growth stops once the value passes 999999, so a long entry cannot overflow: "12345678" stays
    // at 1234567 and is refused below. The loop still goes on, to check the remaining characters.
    if (value <= 999999) value = value * 10 + (c - '0');  // larger is no answer anyway
  }
  if (negative || value < 1 || value > 999999) return std::nullopt;
  return static_cast<int>(value);
}

void setVerificationPrompt(VerificationPrompt prompt) {
  std::lock_guard hold(promptLock);
  installedPrompt() = std::move(prompt);
}

// Runs the installed prompt on the main queue and blocks the calling thread until it answers or
// promptDeadline passes. No prompt, no answer in time and a number out of range all give none,
// which signup() reports as cancelled.
std::optional<int> askVerificationCode() {
  VerificationPrompt prompt;
  {
    std::lock_guard hold(promptLock);
    // The prompt is copied so that promptLock is free during the wait, which can last half an
    // hour; setVerificationPrompt would otherwise block for as long.
    prompt = installedPrompt();
  }
  if (!prompt) return std::nullopt;
  // The answer is shared with the queued block, which may still be running after the deadline. Its
  // own copies of the pointer and the prompt keep both valid after this function has returned.
  auto answer = std::make_shared<std::optional<int>>();
  auto finished = mainQueue()->sync([prompt, answer] { *answer = prompt(); }, promptDeadline);
  if (!finished) {
    writeLog("The verification prompt was not answered in time; the sign-up stops");
    return std::nullopt;
  }
  // The prompt may be any function, so its number is checked here too; the limit keeps it within
  // the six digits sent later.
  if (*answer && (**answer < 1 || **answer > 999999)) return std::nullopt;
  return *answer;
}

Status signup(void* /*parentWindow*/, const std::string& firstName, const std::string& lastName,
              const std::string& user, const std::string& password) {
  // The address is encoded twice because the invitation puts it in JSON and the account creation
  // in a form body. Everything is encoded before the first request, so a text that cannot be
  // encoded fails with nothing sent.
  auto emailForJson = percentEncode(user, AllowedSet::urlQuery);
  auto emailForForm = percentEncode(user, AllowedSet::formValue);
  auto encodedPassword = percentEncode(password, AllowedSet::formValue);
  auto encodedFirst = percentEncode(firstName, AllowedSet::urlQuery);
  auto encodedLast = percentEncode(lastName, AllowedSet::urlQuery);
  if (!emailForJson || !emailForForm || !encodedPassword || !encodedFirst || !encodedLast) {
    return posixError(EIO);
  }

  // Invitation.
  auto url = invitationURL();
  auto token = invitationAccessToken();
  if (!url || !token || !isHeaderSafe(*token)) return posixError(EIO);
  AccountRequest invitation;
  invitation.url = *url;
  invitation.headers = {{"Authorization", *token}, {"Content-Type", "application/json"}};
  invitation.body = nlohmann::json{{"email", *emailForJson},
                                   {"first_name", *encodedFirst},
                                   {"last_name", *encodedLast}}
                        .dump();
  auto invitationReply = postAccountRequest(invitation);
  if (!invitationReply.ok()) return invitationReply.error();
  auto invitationCode = parseInvitationReply(invitationReply->body);
  if (!invitationCode.ok()) return invitationCode.error();

  // An empty code skips both the verification and the account creation and goes straight to the
  // login.
  if (!invitationCode->empty()) {
    // Verification.
    auto number = askVerificationCode();
    if (!number) return signupError("Signup cancelled");

    // Account creation.
    std::string domain = serviceDomain();
    auto captcha = accountCreationCaptchaResponse();
    auto encodedCode = percentEncode(*invitationCode, AllowedSet::formValue);
    auto encodedCaptcha = captcha ? percentEncode(*captcha, AllowedSet::formValue) : std::nullopt;
    if (!isValidServiceDomain(domain) || !encodedCode || !encodedCaptcha) return posixError(EIO);
    char digits[16];
    // The number is padded to six digits and joined to the invitation code by a colon: code "abc"
    // and number 42 are sent as "abc:000042".
    std::snprintf(digits, sizeof digits, "%06d", *number);
    AccountRequest create;
    create.url = "https://console." + domain + "/api/create-account";
    create.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    create.body = "Name=" + *emailForForm + "&Password=" + *encodedPassword + "&Code=" +
                  *encodedCode + ":" + digits + "&Activate=true&g-recaptcha-response=" +
                  *encodedCaptcha;
    auto createReply = postAccountRequest(create);
    if (!createReply.ok()) return createReply.error();
    // Any failure ends the sign-up here, so the login below runs only after a confirmed creation
    // or when none was needed.
    if (Status created = parseCreateAccountReply(createReply->body); !created.ok()) return created;
  }

  // Login.
  return login(user, password);
}

}  // namespace korimo::account

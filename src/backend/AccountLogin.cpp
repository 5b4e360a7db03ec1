// The login: e-mail address and password for temporary keys, in one form
// POST to the service's IAM endpoint. The reply is handled on the calling
// thread, and the shared credentials are written under availableBucketsLock.
#include <cerrno>
#include <functional>
#include <set>

#include "backend/AccountApi.h"
#include "backend/AccountExchange.h"
#include "backend/ServiceDomain.h"
#include "backend/BackendState.h"
#include "backend/FormEncoding.h"
#include "backend/KorimoCredentials.h"
#include "backend/XmlDictionary.h"
#include "foundation/Log.h"
#include "foundation/Monitor.h"

namespace korimo::account {

namespace {

constexpr const char* loginFunction = "login(user:password:)";
constexpr const char* keyPath = "CreateTemporaryAccessCredentialsResult.AccessKey.";

// Reads the reply body and, on success, fills and saves the credentials
// (unless `stillWanted` says no).
Status parseLoginReply(const std::string& body, const std::string& user, const std::string& password,
                       const std::function<bool()>& stillWanted) {
  if (body.empty() || !isValidUtf8(body)) return posixError(EIO);
  auto parsed = XmlDictionary::parse(body);
  if (!parsed.ok()) return posixError(EIO);
  const XmlDictionary& reply = parsed.value();

  auto keyId = reply.stringAt(std::string(keyPath) + "AccessKeyId");
  auto secret = reply.stringAt(std::string(keyPath) + "SecretAccessKey");
  auto expiresText = reply.stringAt(std::string(keyPath) + "Expires");
  std::optional<Time> expires;
  if (expiresText) expires = parseCredentialsDate(*expiresText);

  // The reply text itself carries the secret key: only the dictionaries go
  // to the trace, with the secret left out.
  debugLog(reply.description({"SecretAccessKey"}), loginFunction);

  if (keyId && !keyId->empty() && secret && !secret->empty() && expires) {
    return synchronizedOnThrowing(availableBucketsLock(), [&]() -> Status {
      if (stillWanted && !stillWanted()) return canceledByUserError();
      advanceCredentialsGeneration();
      KorimoCredentials& credentials = sharedCredentials();
      credentials.Email = user;
      credentials.Password = password;
      credentials.AccessKeyId = *keyId;
      credentials.SecretAccessKey = *secret;
      credentials.Expires = *expires;
      credentials.save();
      return Status::success();
    });
  }
  if (auto message = reply.stringAt("Error.Message")) {
    return makeError("login", -1, *message);
  }
  return posixError(EIO);
}

}  // namespace

Status login(const std::string& user, const std::string& password) { return login(user, password, {}); }

Status login(const std::string& user, const std::string& password, const std::function<bool()>& stillWanted) {
  auto encodedUser = percentEncode(user, AllowedSet::formValue);
  auto encodedPassword = percentEncode(password, AllowedSet::formValue);
  if (!encodedUser || !encodedPassword) return posixError(EIO);

  std::string domain = serviceDomain();
  if (!isValidServiceDomain(domain)) return posixError(EIO);
  AccountRequest request;
  request.url = "https://iam." + domain;
  debugLog("login to " + request.url, loginFunction);
  request.headers = {{"X-Farrowlight-Service", "iam"}, {"X-Amz-Date", "fake"}};
  request.body = "AccountName=" + *encodedUser + "&Password=" + *encodedPassword +
                 "&Action=CreateTemporaryAccessCredentials";

  auto reply = postAccountRequest(request);
  if (!reply.ok()) return reply.error();
  return parseLoginReply(reply->body, user, password, stillWanted);
}

}  // namespace korimo::account

// The per-bucket S3 adapters of a service connection, the keys they are
// made with, the endpoint, and the two bucket-level calls of the account
// set-up. The renewal of the keys is in KeyRenewal.cpp.
#include <algorithm>
#include <cerrno>

#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "engine/moves/RunningMove.h"
#include "foundation/Log.h"
#include "foundation/NotLoggedIn.h"
#include "foundation/Unicode.h"

namespace korimo {

namespace {

// `what`: the account set-up step that failed.
void logFailure(const std::string& what, const Error& error) {
  writeLog("Ooops! Something went wrong: " + error.localizedDescription() + " (" + what + ")");
}

Error orEIO(const Error& error) {
  return error.domain.empty() ? inputOutputError("The request failed without an error of its own") : error;
}

}  // namespace

bool isRefusedKeyError(const Error& error) {
  static const char* const codes[] = {"expiredtoken", "invalidtoken", "tokenrefreshrequired",
                                      "invalidaccesskeyid", "expiredtokenexception"};
  for (const char* key : {"Code", "code", "AWSErrorCode"}) {
    auto it = error.userInfo.find(key);
    if (it == error.userInfo.end()) continue;
    const std::string code = unicode::asciiLowercased(it->second);
    for (const char* c : codes) {
      if (code == c) return true;
    }
  }
  // The adapter turns a service error into one whose domain is the
  // service's message: recognise the messages of refused keys.
  static const char* const messages[] = {"token has expired", "token is expired", "expired token",
                                         "expiredtoken", "security token included in the request is invalid",
                                         "access key id you provided does not exist",
                                         "invalidaccesskeyid", "invalid token"};
  const std::string text = unicode::asciiLowercased(error.domain);
  for (const char* m : messages) {
    if (text.find(m) != std::string::npos) return true;
  }
  return false;
}

std::string KorimoConnection::accessKey() const {
  return synchronizedOn(availableBucketsLock(), [] { return sharedCredentials().AccessKeyId.value_or(""); });
}

std::string KorimoConnection::secretKey() const {
  return synchronizedOn(availableBucketsLock(), [] { return sharedCredentials().SecretAccessKey.value_or(""); });
}

std::string KorimoConnection::endpoint() const { return "https://s3." + serviceDomain(); }

Result<std::shared_ptr<AS3Connection>> KorimoConnection::bucketConnection(const std::string& bucket) {
  // The top level of a bucket-list root belongs to no bucket: nothing is
  // sent for it.
  if (bucket.empty()) return inputOutputError("The top level of the bucket list belongs to no bucket");
  if (Status keys = korimoConnectionClass().ensureUsableKeys(); !keys) return keys.error();
  auto known = [&]() -> std::shared_ptr<AS3Connection> {
    auto it = bucketConnections.find(bucket);
    return it == bucketConnections.end() ? nullptr : it->second;
  };
  for (int attempt = 0;; ++attempt) {
    if (auto adapter = synchronizedOn(bucketConnectionsLock, known)) return adapter;
    const std::string access = accessKey();
    const std::string secret = secretKey();
    if (access.empty() || secret.empty()) return notLoggedInError("Not logged in: no access key");
    auto clients = synchronizedOn(bucketConnectionsLock, [&] { return s3Clients; });
    auto adapter = std::make_shared<AS3Connection>(bucket, access, secret,
                                                   useCustomEndpoint ? endpoint() : std::string(), std::move(clients));
    // The region lookup is a request: it runs with no lock held (two threads
    // asking for a new bucket at once may both look it up); the first adapter
    // filed under the bucket is the one every caller gets.
    auto location = adapter->locationWithBucketName(bucket);
    S3Region region = location.valueOr(std::nullopt);
    if (!region) {
      if (!useCustomEndpoint) {
        return location ? inputOutputError("The region of the bucket " + bucket + " is not known")
                        : orEIO(location.error());
      }
      region = "us-east-1";
    }
    auto filed = synchronizedOn(bucketConnectionsLock, [&]() -> std::shared_ptr<AS3Connection> {
      if (auto other = known()) return other;
      // New keys came meanwhile (a re-login dropped the adapters): one made
      // with the old ones is not filed.
      if (accessKey() != access && attempt < 2) return nullptr;
      (void)adapter->registerConfigurationForBucket(bucket, region);
      bucketConnections[bucket] = adapter;
      return adapter;
    });
    if (filed) return filed;
  }
}

Status KorimoConnection::withBucketAdapter(const std::string& bucket,
                                           const std::function<Status(AS3Connection&)>& call,
                                           bool* lookupFailed) {
  if (lookupFailed != nullptr) *lookupFailed = false;
  for (int attempt = 0;; ++attempt) {
    auto adapter = bucketConnection(bucket);
    if (!adapter) {
      if (lookupFailed != nullptr) *lookupFailed = true;
      return adapter.error();
    }
    Status status = call(**adapter);
    if (status) {
      // The service answers this connection: moves that wait after a
      // failure of theirs are tried again now.
      RunningMove::serviceAnswered(*this);
      return status;
    }
    const Error& error = status.error();
    if (attempt == 0 && !error.isCancel() && isRefusedKeyError(error)) {
      writeLog("The service refused the access key for bucket " + bucket + "; logging in again");
      Status renewed = korimoConnectionClass().renewRefusedKey((*adapter)->accessKey());
      if (!renewed) return renewed.error();
      // This connection may be registered nowhere (a short-lived one), so
      // the class-wide reset need not have reached it.
      dropBucketConnections();
      continue;
    }
    return orEIO(error);
  }
}

std::unique_ptr<AS3Connection> KorimoConnection::accountAdapter(const std::string& accessKey) {
  auto clients = synchronizedOn(bucketConnectionsLock, [&] { return s3Clients; });
  return std::make_unique<AS3Connection>(accessKey, secretKey(), useCustomEndpoint ? endpoint() : std::string(),
                                         std::move(clients));
}

void KorimoConnection::setS3ClientFactory(platform::S3ApiFactory clients) {
  synchronizedOn(bucketConnectionsLock, [&] { s3Clients = std::move(clients); });
}

void KorimoConnection::dropBucketConnections() {
  synchronizedOn(bucketConnectionsLock, [&] {
    if (!bucketConnections.empty()) bucketConnections.clear();
  });
}

std::size_t KorimoConnection::bucketConnectionCount() {
  return synchronizedOn(bucketConnectionsLock, [&] { return bucketConnections.size(); });
}

Status KorimoConnection::createBucket(const std::string& bucket) {
  for (int attempt = 0;; ++attempt) {
    if (Status keys = korimoConnectionClass().ensureUsableKeys(); !keys) {
      logFailure("creating the bucket " + bucket, keys.error());
      return keys.error();
    }
    const std::string access = accessKey();
    Status created = accountAdapter(access)->createBucketWithName(bucket, "");
    if (created) return created;
    const Error& error = created.error();
    if (attempt == 0 && isRefusedKeyError(error) && korimoConnectionClass().forceRelogin(access)) continue;
    Error failure = orEIO(error);
    logFailure("creating the bucket " + bucket, failure);
    return failure;
  }
}

Status KorimoConnection::putBucketCompliance(const std::string& bucket) {
  auto status = withBucketAdapter(bucket, [&](AS3Connection& adapter) {
    return adapter.putBucketComplianceWithName(bucket);
  });
  if (!status) logFailure("the retention rule of the bucket " + bucket, status.error());
  return status;
}

void KorimoConnectionClass::resetBucketConnections() const {
  std::vector<ConnectionPtr> all = mountedConnections();
  for (auto& c : knownConnections()) all.push_back(c);
  for (auto& c : appConnections()) all.push_back(c);
  std::set<baseConnection*> seen;
  for (const auto& c : all) {
    if (!c || !seen.insert(c.get()).second) continue;
    if (auto* korimo = dynamic_cast<KorimoConnection*>(c.get())) korimo->dropBucketConnections();
  }
}

}  // namespace korimo

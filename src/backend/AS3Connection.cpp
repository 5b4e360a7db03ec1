#include "backend/AS3Connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>

#include "foundation/ListingProgress.h"
#include "foundation/Log.h"
#include "platform/s3/S3Client.h"
#include "platform/s3/S3ClientRegistry.h"
#include "platform/s3/S3Errors.h"
#include "platform/s3/S3Uri.h"

namespace korimo {
namespace {

constexpr const char* kDefaultRegion = "us-east-1";
constexpr const char* kChinaRegion = "cn-north-1";
constexpr const char* kChinaHost = "s3.cn-north-1.amazonaws.com.cn";

void setError(Error* out, Error e) {
  if (out != nullptr) *out = std::move(e);
}

// The public S3 URL of a region: the region after "-" on the first label of
// the host, nothing for us-east-1.
std::string publicEndpoint(const std::string& region) {
  if (region == kDefaultRegion) return "https://s3.amazonaws.com";
  if (region == kChinaRegion) return std::string("https://") + kChinaHost;
  return "https://s3-" + region + ".amazonaws.com";
}

// The key of an object path: the path without its first character.
std::string keyOf(const std::string& path) { return path.empty() ? std::string() : path.substr(1); }

// An object call with an empty key would address the bucket itself (its
// listing, its ACL): refused before anything is sent.
bool refusesBucketItself(const std::string& key, Error* error) {
  if (!key.empty()) return false;
  if (error) *error = posixError(EISDIR);
  return true;
}

// The key prefix of a folder path: empty for "/" and "", else key + "/".
std::string folderPrefix(const std::string& path) {
  if (path.empty() || path == "/") return {};
  return keyOf(path) + "/";
}

std::string lastPathComponent(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == "/") return s;
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::shared_ptr<platform::S3Client> makeClient(const std::string& endpoint, const std::string& region,
                                               const std::string& accessKey, const std::string& secret) {
  platform::S3ClientConfig config;
  config.endpoint = endpoint.empty() ? publicEndpoint(region) : endpoint;
  config.region = region;
  config.credentials = {accessKey, secret, {}};
  auto client = platform::S3Client::make(std::move(config));
  if (!client) {
    writeLog("S3 client not configured: " + client.error().localizedDescription());
    return nullptr;
  }
  return std::move(client).value();
}

// Whether a reply of the service says that the object or its bucket is not
// there. A reply without a body (as to a HEAD request) has only its status.
bool isNotFoundReply(const Error& e) {
  if (e.domain != platform::kS3ErrorDomain) return false;
  auto code = e.userInfo.find("Code");
  if (code == e.userInfo.end()) return e.code == 404;
  return code->second == "NoSuchKey" || code->second == "NoSuchBucket";
}

// Converts a failure of the client: the shared cancel error stays as it is,
// and an object or bucket that is not there becomes ENOENT (with the
// service's words), as a file system answers for a missing item.
Error converted(const Error& e) {
  if (e.isCancel()) return canceledByUserError();
  if (isNotFoundReply(e)) return makeError(posixErrorDomain, ENOENT, e.localizedDescription());
  return AS3Connection::messageFromAWSError(e);
}

}  // namespace

AS3Connection::AS3Connection(std::string accessKey, std::string secret, std::string endpoint)
    : accessKey_(std::move(accessKey)), secretKey_(std::move(secret)), endpoint_(std::move(endpoint)) {
  // Requests are signed for us-east-1 whatever the endpoint.
  auto c = makeClient(endpoint_, kDefaultRegion, accessKey_, secretKey_);
  if (c) platform::registerS3Client(accessKey_, c);
  std::lock_guard<std::mutex> hold(lock_);
  s3_ = std::move(c);
}

AS3Connection::AS3Connection(std::string bucket, std::string accessKey, std::string secret, std::string endpoint)
    : accessKey_(std::move(accessKey)), secretKey_(std::move(secret)), endpoint_(std::move(endpoint)) {
  std::lock_guard<std::mutex> hold(lock_);
  currentBucket_ = std::move(bucket);
}

AS3Connection::~AS3Connection() = default;

Error AS3Connection::messageFromAWSError(const Error& error) {
  auto it = error.userInfo.find("Message");
  if (it == error.userInfo.end()) return error;
  // The request and its reply were logged where they failed (S3Client).
  return Error{it->second, -1, {}};
}

std::string AS3Connection::regionWithCustomEndpoint(const std::string& endpoint) {
  auto parsed = platform::parseS3Endpoint(endpoint);
  if (parsed.ok && parsed.host == kChinaHost) return kChinaRegion;
  return kDefaultRegion;
}

S3Region AS3Connection::regionForLocationConstraint(const std::string& constraint) {
  static constexpr const char* kSame[] = {"eu-west-1",      "eu-west-2",      "us-east-2",      "us-west-1",
                                          "us-west-2",      "ap-south-1",     "ap-southeast-1", "ap-southeast-2",
                                          "ap-northeast-1", "ap-northeast-2", "sa-east-1",      "cn-north-1",
                                          "us-gov-west-1",  "eu-central-1",   "ca-central-1"};
  if (constraint.empty()) return std::string(kDefaultRegion);
  if (strcasecmp(constraint.c_str(), "EU") == 0) return std::string("eu-west-1");
  for (const char* name : kSame) {
    if (strcasecmp(constraint.c_str(), name) == 0) return std::string(name);
  }
  return std::nullopt;
}

bool AS3Connection::registerConfigurationForBucket(const std::string& bucket, const S3Region& region) {
  if (!region || region->empty()) return false;
  auto c = makeClient(endpoint_, *region, accessKey_, secretKey_);
  if (!c) return false;
  platform::registerS3Client(bucket, c);
  std::lock_guard<std::mutex> hold(lock_);
  currentBucket_ = bucket;
  s3_ = std::move(c);
  return true;
}

std::shared_ptr<platform::S3Client> AS3Connection::client() const {
  std::lock_guard<std::mutex> hold(lock_);
  return s3_;
}

std::shared_ptr<platform::S3Client> AS3Connection::s3Client() const { return client(); }

std::string AS3Connection::currentBucket() const {
  std::lock_guard<std::mutex> hold(lock_);
  return currentBucket_;
}

bool AS3Connection::objectsAtPath(const std::string& folderPath, const S3ObjectBlock& onObject, Error* error) {
  return objectsAtPath(folderPath, std::string(), onObject, error);
}

bool AS3Connection::objectsAtPath(const std::string& folderPath, const std::string& namePrefix,
                                  const S3ObjectBlock& onObject, Error* error) {
  if (!onObject) return false;
  auto c = client();
  if (!c) return false;
  const std::string bucket = currentBucket();
  const std::string folder = folderPrefix(folderPath);
  const std::string emptyNamedFolder = folder + "/";
  std::string marker;
  for (;;) {
    auto page = c->listObjects(bucket, folder + namePrefix, "/", marker);
    if (!page) {
      setError(error, converted(page.error()));
      return false;
    }
    // Whoever waits for this listing sees that it moves on.
    ListingProgress::notePage();
    const Time now = Clock::shared().now();
    std::string last;
    for (const auto& common : page->commonPrefixes) {
      last = std::max(last, common);
      if (common == emptyNamedFolder) continue;
      onObject(lastPathComponent(common), true, 0, now);
    }
    for (const auto& object : page->objects) {
      last = std::max(last, object.key);
      if (object.key == folder) continue;  // the folder's own marker object
      onObject(lastPathComponent(object.key), false, object.size, object.lastModified);
    }
    if (!page->isTruncated) return true;
    const std::string next = page->nextMarker.empty() ? last : page->nextMarker;
    // A truncated page that does not move the marker forward would be asked
    // for again and again.
    if (next.empty() || next <= marker) {
      writeLog("A listing page of " + bucket + "/" + folder + namePrefix + " did not advance past " + next +
               "; the listing stops");
      setError(error, makeError(posixErrorDomain, EIO, "The server's listing of " + folderPath + " did not advance"));
      return false;
    }
    marker = next;
  }
}

bool AS3Connection::objectAtPath(const std::string& objectPath, const S3ObjectBlock& onObject, Error* error) {
  auto c = client();
  if (!c) return false;
  auto page = c->listObjects(currentBucket(), keyOf(objectPath), "/", "");
  if (!page) {
    setError(error, converted(page.error()));
    return false;
  }
  // Only the object itself: a longer key that merely begins with it
  // ("name.txt.bak") is another object.
  if (!page->objects.empty() && onObject && page->objects.front().key == keyOf(objectPath)) {
    const auto& first = page->objects.front();
    onObject(lastPathComponent(first.key), false, first.size, first.lastModified);
  }
  return true;
}

bool AS3Connection::objectIsExist(const std::string& folderPath, Error* error) {
  auto c = client();
  if (!c) return false;
  auto page = c->listObjects(currentBucket(), folderPrefix(folderPath), "/", "");
  if (!page) {
    setError(error, converted(page.error()));
    return false;
  }
  if (page->commonPrefixes.size() + page->objects.size() >= 1) return true;
  setError(error, Error{folderPath + " not found", -1, {}});
  return false;
}

bool AS3Connection::putFileAtPath(const std::string& localPath, const std::string& mimeType,
                                  const std::string& destinationPath, const S3ProgressBlock& progress,
                                  Error* error) {
  if (refusesBucketItself(keyOf(destinationPath), error)) return false;
  auto c = client();
  if (!c) return false;
  bool cancelled = false;
  platform::S3TransferProgress hook;
  if (progress) {
    hook = [&](std::uint64_t done, std::uint64_t total) {
      if (total == 0) return true;
      if (progress(done, total)) return true;
      cancelled = true;
      return false;
    };
  }
  auto status = c->putObjectFile(currentBucket(), keyOf(destinationPath), localPath, mimeType, hook);
  if (status.ok()) return true;
  setError(error, cancelled ? canceledByUserError() : converted(status.error()));
  return false;
}

bool AS3Connection::readFileAtPath(const std::string& objectPath, const std::string& localPath,
                                   const S3ProgressBlock& progress, Error* error) {
  if (refusesBucketItself(keyOf(objectPath), error)) return false;
  auto c = client();
  if (!c) return false;
  // Progress counts the length the file had before it was emptied.
  std::uint64_t formerLength = 0;
  struct stat st {};
  if (::stat(localPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) formerLength = static_cast<std::uint64_t>(st.st_size);
  // Every download starts from an empty file; only a successful reply's body
  // is written into it.
  int fd = ::open(localPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    setError(error, makeError(posixErrorDomain, e, "Could not open " + localPath + ": " + std::strerror(e)));
    return false;
  }
  bool cancelled = false;
  platform::S3TransferProgress hook;
  if (progress) {
    hook = [&](std::uint64_t done, std::uint64_t total) {
      if (progress(done + formerLength, total + formerLength)) return true;
      cancelled = true;
      return false;
    };
  }
  auto status = c->getObjectToFd(currentBucket(), keyOf(objectPath), fd, hook);
  ::close(fd);
  if (status.ok()) return true;
  setError(error, cancelled ? canceledByUserError() : converted(status.error()));
  return false;
}

bool AS3Connection::readRangeAtPath(const std::string& objectPath, std::uint64_t offset, std::uint64_t length,
                                    std::string* bytes, Error* error) {
  if (refusesBucketItself(keyOf(objectPath), error)) return false;
  auto c = client();
  if (!c) return false;
  auto range = c->getObjectRange(currentBucket(), keyOf(objectPath), offset, length);
  if (!range) {
    setError(error, converted(range.error()));
    return false;
  }
  if (bytes != nullptr) *bytes = std::move(range).value();
  return true;
}

bool AS3Connection::replicateItemAtPath(const std::string& sourcePath, const std::string& toBucket,
                                        const std::string& toPath, bool isDirectory, Error* error) {
  auto c = client();
  if (!c) return false;
  std::string sourceKey = keyOf(sourcePath);
  std::string destinationKey = keyOf(toPath);
  if (isDirectory) {
    sourceKey += "/";
    destinationKey += "/";
  }
  const std::string copySource = platform::s3UriEncode(currentBucket() + "/" + sourceKey, true);
  auto status = c->copyObject(toBucket, destinationKey, copySource);
  if (status.ok()) return true;
  setError(error, converted(status.error()));
  return false;
}

bool AS3Connection::removeFileAtPath(const std::string& objectPath, Error* error) {
  if (refusesBucketItself(keyOf(objectPath), error)) return false;
  auto c = client();
  if (!c) return false;
  auto status = c->deleteObject(currentBucket(), keyOf(objectPath));
  if (status.ok()) return true;
  setError(error, converted(status.error()));
  return false;
}

bool AS3Connection::removeDirectoryAtPath(const std::string& folderPath, Error* error) {
  if (refusesBucketItself(keyOf(folderPath), error)) return false;
  auto c = client();
  if (!c) return false;
  auto status = c->deleteObject(currentBucket(), keyOf(folderPath) + "/");
  if (status.ok()) return true;
  setError(error, converted(status.error()));
  return false;
}

bool AS3Connection::createDirectoryAtPath(const std::string& folderPath, Error* error) {
  if (refusesBucketItself(keyOf(folderPath), error)) return false;
  auto c = client();
  if (!c) return false;
  auto status = c->putObjectData(currentBucket(), keyOf(folderPath) + "/", std::string(), std::string());
  if (status.ok()) return true;
  setError(error, converted(status.error()));
  return false;
}

bool AS3Connection::makePublicItemAtPath(const std::string& objectPath, Error* error) {
  if (refusesBucketItself(keyOf(objectPath), error)) return false;
  auto c = client();
  if (!c) return false;
  auto status = c->putObjectAcl(currentBucket(), keyOf(objectPath), "public-read");
  if (status.ok()) return true;
  setError(error, converted(status.error()));
  return false;
}

bool AS3Connection::makePrivateItemAtPath(const std::string& objectPath, Error* error) {
  if (refusesBucketItself(keyOf(objectPath), error)) return false;
  auto c = client();
  if (!c) return false;
  auto status = c->putObjectAcl(currentBucket(), keyOf(objectPath), "private");
  if (status.ok()) return true;
  setError(error, converted(status.error()));
  return false;
}

std::string AS3Connection::httpLinkAtPath(const std::string& key) const {
  const std::string bucket = currentBucket();
  auto registered = platform::registeredS3Client(bucket);
  if (!registered) return {};
  std::string base = endpoint_.empty() ? publicEndpoint(registered->config().region) : endpoint_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + bucket + "/" + platform::s3LinkEscape(key);
}

std::string AS3Connection::httpTorrentLinkAtPath(const std::string& key) const {
  std::string link = httpLinkAtPath(key);
  return link.empty() ? link : link + "?torrent";
}

bool AS3Connection::saveTorrentForObjectAtPath(const std::string& key, const std::string& localPath, Error* error) {
  auto c = client();
  if (!c) return false;
  auto body = c->getObjectData(currentBucket(), key, {{"torrent", ""}});
  if (!body) {
    setError(error, converted(body.error()));
    return false;
  }
  // Written beside the destination, then renamed over it.
  std::string temp = localPath + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  int failure = fd < 0 ? errno : 0;
  for (std::size_t done = 0; failure == 0 && done < body->size();) {
    ssize_t n = ::write(fd, body->data() + done, body->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failure = n < 0 ? errno : EIO;
    else done += static_cast<std::size_t>(n);
  }
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (fd >= 0) ::close(fd);
  if (failure == 0 && ::rename(temp.c_str(), localPath.c_str()) != 0) failure = errno;
  if (failure != 0) {
    if (fd >= 0) ::unlink(temp.c_str());
    setError(error, makeError(posixErrorDomain, failure, "Could not write " + localPath));
    return false;
  }
  return true;
}

bool AS3Connection::createBucketWithName(const std::string& bucket, const std::string& locationConstraint,
                                         Error* error) {
  auto c = client();
  if (!c) return false;
  auto status = c->createBucket(bucket, locationConstraint);
  if (status.ok()) return true;
  setError(error, converted(status.error()));
  return false;
}

bool AS3Connection::putBucketComplianceWithName(const std::string& bucket, Error* error) {
  auto c = client();
  if (!c) return false;
  platform::ComplianceConfiguration config;
  config.status = platform::ComplianceConfiguration::Status::Enabled;
  config.retentionDays = 365;
  auto status = c->putBucketCompliance(bucket, config);
  if (status.ok()) return true;
  setError(error, converted(status.error()));
  return false;
}

bool AS3Connection::removeBucketWithName(const std::string& bucket, Error* error) {
  auto c = client();
  if (!c) return false;
  auto status = c->deleteBucket(bucket);
  if (status.ok()) return true;
  setError(error, converted(status.error()));
  return false;
}

bool AS3Connection::buckets(const S3BucketBlock& onBucket, const S3OwnerBlock& onOwner, Error* error) {
  AS3Connection account(accessKey_, secretKey_, endpoint_);
  auto c = account.client();
  if (!c) return false;
  auto list = c->listBuckets();
  if (!list) {
    setError(error, converted(list.error()));
    return false;
  }
  if (onOwner) onOwner(list->ownerDisplayName);
  if (onBucket) {
    for (const auto& bucket : list->buckets) onBucket("/" + bucket.name, 0, bucket.creationDate);
  }
  return true;
}

S3Region AS3Connection::locationWithBucketName(const std::string& bucket, Error* error) {
  AS3Connection account(accessKey_, secretKey_, endpoint_);
  auto c = account.client();
  if (!c) return std::nullopt;
  auto location = c->getBucketLocation(bucket);
  if (!location) {
    setError(error, converted(location.error()));
    return std::nullopt;
  }
  return regionForLocationConstraint(*location);
}

std::optional<std::string> AS3Connection::ownerName(Error* error) {
  AS3Connection account(accessKey_, secretKey_, endpoint_);
  auto c = account.client();
  if (!c) return std::nullopt;
  auto list = c->listBuckets();
  if (!list) {
    setError(error, converted(list.error()));
    return std::nullopt;
  }
  return list->ownerDisplayName;
}

std::string AS3Connection::regionName() const {
  auto registered = platform::registeredS3Client(currentBucket());
  return registered ? registered->config().region : std::string("unknown region");
}

}  // namespace korimo

#include "backend/AS3Connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>

#include "backend/ShowableKeys.h"
#include "foundation/CallDeadline.h"
#include "foundation/Clock.h"
#include "foundation/ListingProgress.h"
#include "foundation/Log.h"
#include "foundation/OwnFile.h"
#include "platform/s3/S3Client.h"
#include "platform/s3/S3ClientRegistry.h"
#include "platform/s3/S3Errors.h"
#include "platform/s3/S3Uri.h"

namespace korimo {
namespace {

constexpr const char* kDefaultRegion = "us-east-1";
constexpr const char* kChinaRegion = "cn-north-1";
constexpr const char* kChinaHost = "s3.cn-north-1.amazonaws.com.cn";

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
// listing, its ACL): refused with EISDIR before anything is sent.
Status refusesBucketItself(const std::string& key) {
  if (!key.empty()) return Status::success();
  return posixError(EISDIR);
}

// A listing that was receiving pages goes on from the page that failed when
// the failure is one that passes (a time-out, a dropped connection, a 5xx):
// a big folder on a slow service is not listed again from its first page.
// The page is asked again after a pause growing from 1 s to 16 s, for as
// long as the last page came less than kPageCarryOn ago, and never past the
// deadline of a call the listing serves. The first page is not asked again
// here: a listing that never got going answers its failure at once.
class PageCarryOn {
 public:
  static constexpr std::chrono::seconds kPageCarryOn{120};

  void pageCame() {
    lastPage_ = Clock::shared().now();
    pauses_ = 0;
  }

  // Whether the page that failed with `error` is asked again; when it is,
  // the pause before it has passed.
  bool askAgain(const Error& error) {
    if (!lastPage_ || error.isCancel() || isCallDeadlineError(error) || !platform::isPassingS3Failure(error)) {
      return false;
    }
    const auto pause = std::chrono::seconds(1) * (1 << std::min(pauses_, 4));
    const Time next = Clock::shared().now() + std::chrono::duration_cast<Time::duration>(pause);
    if (next - *lastPage_ > std::chrono::duration_cast<Time::duration>(kPageCarryOn)) return false;
    if (auto deadline = callDeadline(); deadline && next >= *deadline) return false;
    ++pauses_;
    Clock::shared().sleepFor(pause);
    return true;
  }

 private:
  std::optional<Time> lastPage_;
  int pauses_ = 0;
};

// The answer of a call on an adapter without a client.
Error noClient() { return inputOutputError("The adapter has no S3 client (no bucket registered)"); }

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

// Whether a reply of the service says that the object or its bucket is not
// there. A reply without a body (as to a HEAD request) has only its status.
bool isNotFoundReply(const Error& e) {
  if (e.domain != platform::kS3ErrorDomain) return false;
  auto code = e.userInfo.find("Code");
  if (code == e.userInfo.end()) return e.code == 404;
  return code->second == "NoSuchKey" || code->second == "NoSuchBucket";
}

// Whether a failed request may have reached the service and been carried
// out there: it was sent (or its connection was cut) and no answer came. A
// connection never made, a refused certificate or a reply of the service
// tells that nothing was done.
bool mayHaveReachedTheService(const Error& e) {
  if (e.isCancel() || e.domain != posixErrorDomain) return false;
  return e.code == ETIMEDOUT || e.code == ECONNRESET || e.code == EIO;
}

// The deadline a request is given inside a call so that one look after it
// still fits in the call's time: the call's deadline less a fifth of the
// stall limit (none outside a call, or when that much is not left).
std::optional<Time> lookKeptFromCall() {
  const std::optional<Time> deadline = callDeadline();
  if (!deadline) return std::nullopt;
  const Time kept = *deadline - std::chrono::duration_cast<Time::duration>(Seconds(callTimeLimitOnClock() / 5));
  if (kept <= Clock::shared().now()) return std::nullopt;
  return kept;
}

// Converts a failure of the client: the shared cancel error stays as it is,
// and an object or bucket that is not there becomes ENOENT (with the
// service's words), as a file system answers for a missing item.
Error converted(const Error& e) {
  if (e.isCancel()) return canceledByUserError();
  if (isNotFoundReply(e)) return makeError(posixErrorDomain, ENOENT, e.localizedDescription());
  if (e.domain == platform::kS3ErrorDomain && e.code == 412) {
    return makeError(posixErrorDomain, ESTALE, "The object is no longer the version being read");
  }
  return AS3Connection::messageFromAWSError(e);
}
Status converted(const Status& s) { return s.ok() ? s : Status(converted(s.error())); }

}  // namespace

AS3Connection::AS3Connection(std::string accessKey, std::string secret, std::string endpoint,
                             platform::S3ApiFactory clients)
    : accessKey_(std::move(accessKey)),
      secretKey_(std::move(secret)),
      endpoint_(std::move(endpoint)),
      clients_(clients ? std::move(clients) : platform::S3ApiFactory(&platform::S3Client::makeApi)) {
  // Requests are signed for us-east-1 whatever the endpoint.
  auto c = makeClient(kDefaultRegion);
  if (c) platform::registerS3Client(accessKey_, c);
  std::lock_guard hold(lock_);
  s3_ = std::move(c);
}

AS3Connection::AS3Connection(std::string bucket, std::string accessKey, std::string secret, std::string endpoint,
                             platform::S3ApiFactory clients)
    : accessKey_(std::move(accessKey)),
      secretKey_(std::move(secret)),
      endpoint_(std::move(endpoint)),
      clients_(clients ? std::move(clients) : platform::S3ApiFactory(&platform::S3Client::makeApi)) {
  std::lock_guard hold(lock_);
  currentBucket_ = std::move(bucket);
}

AS3Connection::~AS3Connection() = default;

std::shared_ptr<platform::S3Api> AS3Connection::makeClient(const std::string& region) const {
  platform::S3ClientConfig config;
  config.endpoint = endpoint_.empty() ? publicEndpoint(region) : endpoint_;
  config.region = region;
  config.credentials = {accessKey_, secretKey_, {}};
  auto client = clients_(config);
  if (!client) {
    writeLog("S3 client not configured: " + client.error().localizedDescription());
    return nullptr;
  }
  return std::move(client).value();
}

Error AS3Connection::messageFromAWSError(const Error& error) {
  auto it = error.userInfo.find("Message");
  if (it == error.userInfo.end()) return error;
  // The request and its reply were logged where they failed (S3Client).
  // The status and the service's code stay, so that a refusal for good can
  // be told from one worth trying again.
  Error reworded{it->second, -1, {{"NSLocalizedDescription", it->second}}};
  for (const char* kept : {"HTTPStatus", "Code"}) {
    if (auto found = error.userInfo.find(kept); found != error.userInfo.end()) reworded.userInfo[kept] = found->second;
  }
  return reworded;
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
  auto c = makeClient(*region);
  if (!c) return false;
  platform::registerS3Client(bucket, c);
  std::lock_guard hold(lock_);
  currentBucket_ = bucket;
  s3_ = std::move(c);
  return true;
}

std::shared_ptr<platform::S3Api> AS3Connection::client() const {
  std::lock_guard hold(lock_);
  return s3_;
}

std::shared_ptr<platform::S3Client> AS3Connection::s3Client() const {
  return std::dynamic_pointer_cast<platform::S3Client>(client());
}

std::string AS3Connection::currentBucket() const {
  std::lock_guard hold(lock_);
  return currentBucket_;
}

Status AS3Connection::objectsAtPath(const std::string& folderPath, const S3ObjectBlock& onObject) {
  return objectsAtPath(folderPath, std::string(), onObject);
}

Status AS3Connection::objectsAtPath(const std::string& folderPath, const std::string& namePrefix,
                                    const S3ObjectBlock& onObject, bool* unshown) {
  if (!onObject) return inputOutputError("A listing without a block to take its items");
  return objectEntriesAtPath(
      folderPath, namePrefix,
      [&](const S3ListedItem& item) { onObject(item.name, item.isFolder, item.size, item.date); }, unshown);
}

Status AS3Connection::objectEntriesAtPath(const std::string& folderPath, const std::string& namePrefix,
                                          const S3ListedItemBlock& onItem, bool* unshown) {
  if (!onItem) return inputOutputError("A listing without a block to take its items");
  if (unshown) *unshown = false;
  auto c = client();
  if (!c) return noClient();
  const std::string bucket = currentBucket();
  const std::string folder = folderPrefix(folderPath);
  const std::string asked = folder + namePrefix;
  UnshownKeys leftOut;
  auto listPages = [&]() -> Status {
    std::string marker;
    PageCarryOn carryOn;
    for (;;) {
      auto page = c->listObjects(bucket, asked, "/", marker);
      if (!page) {
        if (carryOn.askAgain(page.error())) {
          writeLog("A listing page of " + bucket + "/" + asked + " after " + (marker.empty() ? "the start" : marker) +
                   " failed (" + page.error().localizedDescription() + "); asked again from there");
          continue;
        }
        return converted(page.error());
      }
      carryOn.pageCame();
      // Whoever waits for this listing sees that it moves on.
      ListingProgress::notePage();
      const Time now = Clock::shared().now();
      std::string last;
      // A sub-folder is a common prefix one level below the folder; a
      // file a key of the folder itself. The server's word for it is not
      // taken: anything else would show under a name it does not have.
      for (const auto& common : page->commonPrefixes) {
        last = std::max(last, common);
        auto name = listedName(common, asked, folder, true);
        if (!name) {
          leftOut.add(common);
          continue;
        }
        onItem(S3ListedItem{std::move(*name), true, 0, now, {}});
      }
      for (const auto& object : page->objects) {
        last = std::max(last, object.key);
        if (object.key == folder) continue;  // the folder's own marker object
        auto name = listedName(object.key, asked, folder, false);
        if (!name) {
          leftOut.add(object.key);
          continue;
        }
        onItem(S3ListedItem{std::move(*name), false, object.size, object.lastModified, object.etag});
      }
      if (!page->isTruncated) return Status::success();
      const std::string next = page->nextMarker.empty() ? last : page->nextMarker;
      // A truncated page that does not move the marker forward would be
      // asked for again and again.
      if (next.empty() || next <= marker) {
        writeLog("A listing page of " + bucket + "/" + asked + " did not advance past " + next +
                 "; the listing stops");
        return makeError(posixErrorDomain, EIO, "The server's listing of " + folderPath + " did not advance");
      }
      marker = next;
    }
  };
  Status listed = listPages();
  // The keys left out are told once, however the listing ended.
  if (unshown) *unshown = leftOut.any();
  leftOut.log(bucket, folder);
  return listed;
}

Status AS3Connection::objectAtPath(const std::string& objectPath, const S3ObjectBlock& onObject) {
  auto c = client();
  if (!c) return noClient();
  auto page = c->listObjects(currentBucket(), keyOf(objectPath), "/", "");
  if (!page) return converted(page.error());
  // Only the object itself: a longer key that merely begins with it
  // ("name.txt.bak") is another object.
  if (!page->objects.empty() && onObject && page->objects.front().key == keyOf(objectPath)) {
    const auto& first = page->objects.front();
    onObject(lastPathComponent(first.key), false, first.size, first.lastModified);
  }
  return Status::success();
}

Status AS3Connection::objectIsExist(const std::string& folderPath) {
  auto c = client();
  if (!c) return noClient();
  auto page = c->listObjects(currentBucket(), folderPrefix(folderPath), "/", "");
  if (!page) return converted(page.error());
  if (page->commonPrefixes.size() + page->objects.size() >= 1) return Status::success();
  return Error{folderPath + " not found", -1, {}};
}

Status AS3Connection::folderAnswers(const std::string& folderPath) {
  auto c = client();
  if (!c) return noClient();
  auto page = c->listObjects(currentBucket(), folderPrefix(folderPath), "/", "");
  if (!page) return converted(page.error());
  return Status::success();
}

Result<bool> AS3Connection::holdsMoreThanAnEmptyMarker(const std::string& folderPath) {
  auto c = client();
  if (!c) return noClient();
  const std::string folder = folderPrefix(folderPath);
  auto page = c->listObjects(currentBucket(), folder, "/", "");
  if (!page) return converted(page.error());
  // A page cut short holds one entry at least, and more follow.
  if (!page->commonPrefixes.empty() || page->isTruncated) return true;
  return std::any_of(page->objects.begin(), page->objects.end(),
                     [&](const auto& object) { return object.key != folder || object.size > 0; });
}

Result<platform::S3PutAnswer> AS3Connection::putFileAtPath(const std::string& localPath, const std::string& mimeType,
                                                           const std::string& destinationPath,
                                                           const S3ProgressBlock& progress,
                                                           const platform::S3PutCondition& condition) {
  if (Status allowed = refusesBucketItself(keyOf(destinationPath)); !allowed) return allowed.error();
  auto c = client();
  if (!c) return noClient();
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
  auto answer = c->putObjectFile(currentBucket(), keyOf(destinationPath), localPath, mimeType, hook, condition);
  if (answer.ok()) return answer;
  if (cancelled) return canceledByUserError();
  const Error& e = answer.error();
  if (condition == platform::S3PutCondition::keyAbsent && e.domain == platform::kS3ErrorDomain && e.code == 412) {
    return makeError(posixErrorDomain, EEXIST, "An object is stored under " + destinationPath + " already");
  }
  if (condition.kind == platform::S3PutCondition::Kind::versionMatches && e.domain == platform::kS3ErrorDomain &&
      e.code == 412) {
    return makeError(posixErrorDomain, ESTALE, "Another version is stored under " + destinationPath + " now");
  }
  return converted(e);
}

Status AS3Connection::readFileAtPath(const std::string& objectPath, const std::string& localPath,
                                     const S3ProgressBlock& progress, const platform::S3VersionCheck& version) {
  if (Status allowed = refusesBucketItself(keyOf(objectPath)); !allowed) return allowed;
  auto c = client();
  if (!c) return noClient();
  // Progress counts the length the file had before, emptied or not.
  std::uint64_t formerLength = 0;
  struct stat st {};
  if (::stat(localPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) formerLength = static_cast<std::uint64_t>(st.st_size);
  // Only bytes of a known version are taken up again: without one the
  // download starts from an empty file. Only a successful reply's body is
  // written into it.
  const bool resume = !version.ifMatch.empty();
  // Written only into a regular file of this user, never through a link.
  int fd = openOwnRegularFile(localPath, O_WRONLY | O_CREAT | (resume ? 0 : O_TRUNC), 0644);
  if (fd == -ELOOP || fd == -EPERM) {
    return makeError(posixErrorDomain, EIO, "Not a regular file of this user: " + localPath);
  }
  if (fd < 0) {
    return makeError(posixErrorDomain, -fd, "Could not open " + localPath + ": " + std::strerror(-fd));
  }
  const off_t end = resume ? ::lseek(fd, 0, SEEK_END) : 0;
  if (end < 0) {
    int e = errno;
    ::close(fd);
    return makeError(posixErrorDomain, e, "Could not open " + localPath + ": " + std::strerror(e));
  }
  const auto held = static_cast<std::uint64_t>(end);
  bool cancelled = false;
  platform::S3TransferProgress hook;
  if (progress) {
    hook = [&](std::uint64_t done, std::uint64_t total) {
      if (progress(done + formerLength, total + formerLength)) return true;
      cancelled = true;
      return false;
    };
  }
  auto status = c->getObjectToFd(currentBucket(), keyOf(objectPath), fd, held, version, hook);
  ::close(fd);
  if (status.ok()) return status;
  return cancelled ? canceledByUserError() : converted(status.error());
}

Result<std::string> AS3Connection::readRangeAtPath(const std::string& objectPath, std::uint64_t offset,
                                                   std::uint64_t length, const platform::S3VersionCheck& version) {
  if (Status allowed = refusesBucketItself(keyOf(objectPath)); !allowed) return allowed.error();
  auto c = client();
  if (!c) return noClient();
  auto range = c->getObjectRange(currentBucket(), keyOf(objectPath), offset, length, version);
  if (!range) return converted(range.error());
  return range;
}

Status AS3Connection::replicateItemAtPath(const std::string& sourcePath, const std::string& toBucket,
                                          const std::string& toPath, bool isDirectory) {
  auto c = client();
  if (!c) return noClient();
  std::string sourceKey = keyOf(sourcePath);
  std::string destinationKey = keyOf(toPath);
  if (isDirectory) {
    sourceKey += "/";
    destinationKey += "/";
  }
  const std::string copySource = platform::s3UriEncode(currentBucket() + "/" + sourceKey, true);
  auto copied = c->copyObject(toBucket, destinationKey, copySource, std::string());
  if (!copied) return converted(copied.error());
  return Status::success();
}

Result<std::string> AS3Connection::replicateVersionAtPath(const std::string& sourcePath, const std::string& toPath,
                                                         const std::string& etag) {
  if (Status allowed = refusesBucketItself(keyOf(toPath)); !allowed) return allowed.error();
  auto c = client();
  if (!c) return noClient();
  const std::string bucket = currentBucket();
  const std::string copySource = platform::s3UriEncode(bucket + "/" + keyOf(sourcePath), true);
  auto copied = c->copyObject(bucket, keyOf(toPath), copySource, etag);
  if (!copied) return converted(copied.error());
  return copied;
}

Result<platform::S3PartHead> AS3Connection::headPartAtPath(const std::string& objectPath, std::uint64_t partNumber,
                                                            const std::string& etag) {
  if (Status allowed = refusesBucketItself(keyOf(objectPath)); !allowed) return allowed.error();
  auto c = client();
  if (!c) return noClient();
  auto head = c->headObjectPart(currentBucket(), keyOf(objectPath), partNumber, etag);
  if (!head) return converted(head.error());
  return head;
}

Result<platform::S3ObjectHead> AS3Connection::headAtPath(const std::string& objectPath) {
  if (Status allowed = refusesBucketItself(keyOf(objectPath)); !allowed) return allowed.error();
  auto c = client();
  if (!c) return noClient();
  auto head = c->headObject(currentBucket(), keyOf(objectPath));
  if (head) return head;
  const Error& refused = head.error();
  if (refused.domain == platform::kS3ErrorDomain && refused.code != 404 && refused.code != 412 &&
      !refused.userInfo.contains("Message")) {
    // The answer to a HEAD has no body: the service's reason for refusing
    // it comes with a GET of one byte.
    auto read = c->getObjectRange(currentBucket(), keyOf(objectPath), 0, 1, {});
    if (!read) return converted(read.error());
  }
  return converted(refused);
}

Status AS3Connection::objectsBelowPath(const std::string& folderPath,
                                       const std::function<void(const platform::S3ObjectEntry&)>& onObject,
                                       const std::function<bool()>& goOn) {
  auto c = client();
  if (!c) return noClient();
  const std::string bucket = currentBucket();
  const std::string folder = folderPrefix(folderPath);
  std::string marker;
  for (;;) {
    if (goOn && !goOn()) return posixError(ETIMEDOUT);
    auto page = c->listObjects(bucket, folder, "", marker);
    if (!page) return converted(page.error());
    ListingProgress::notePage();
    std::string last;
    for (platform::S3ObjectEntry object : page->objects) {
      last = std::max(last, object.key);
      if (!object.key.starts_with(folder)) continue;
      object.key = object.key.substr(folder.size());
      onObject(object);
    }
    if (!page->isTruncated) return Status::success();
    const std::string next = page->nextMarker.empty() ? last : page->nextMarker;
    // A page that names nothing new would be asked for again and again.
    if (next.empty() || next <= marker) return inputOutputError("The listing of " + folderPath + " does not move on");
    marker = next;
  }
}

Status AS3Connection::removeFileAtPath(const std::string& objectPath) {
  if (Status allowed = refusesBucketItself(keyOf(objectPath)); !allowed) return allowed;
  auto c = client();
  if (!c) return noClient();
  const std::string key = keyOf(objectPath);
  Status removed;
  {
    // The removal leaves part of the call's time for the look below.
    CallDeadlineScope bound(lookKeptFromCall());
    removed = c->deleteObject(currentBucket(), key);
  }
  if (removed || !mayHaveReachedTheService(removed.error())) return converted(removed);
  // A removal sent and not answered may still have been carried out: its
  // caller would keep (and later upload) what it meant to drop, or tell the
  // user the file stays while it is gone. One look tells: no object any
  // more is a removal done; an object there, or no answer again, is the
  // failure it was.
  auto head = c->headObject(currentBucket(), key);
  if (!head && isNotFoundReply(head.error())) {
    writeLog("The removal of " + objectPath + " went unanswered; the object is gone, so it was carried out");
    return Status::success();
  }
  return converted(removed);
}

Status AS3Connection::removeVersionAtPath(const std::string& objectPath, const std::string& etag) {
  if (Status allowed = refusesBucketItself(keyOf(objectPath)); !allowed) return allowed;
  auto c = client();
  if (!c) return noClient();
  Status removed = c->deleteObjectVersion(currentBucket(), keyOf(objectPath), etag);
  if (!removed && removed.error().domain == platform::kS3ErrorDomain && removed.error().code == 412) {
    return makeError(posixErrorDomain, ESTALE, "Another version is stored under " + objectPath + " now");
  }
  return converted(removed);
}

Status AS3Connection::removeDirectoryAtPath(const std::string& folderPath) {
  if (Status allowed = refusesBucketItself(keyOf(folderPath)); !allowed) return allowed;
  auto c = client();
  if (!c) return noClient();
  return converted(c->deleteObject(currentBucket(), keyOf(folderPath) + "/"));
}

Status AS3Connection::createDirectoryAtPath(const std::string& folderPath) {
  if (Status allowed = refusesBucketItself(keyOf(folderPath)); !allowed) return allowed;
  auto c = client();
  if (!c) return noClient();
  return converted(c->putObjectData(currentBucket(), keyOf(folderPath) + "/", std::string(), std::string()));
}

Status AS3Connection::makePublicItemAtPath(const std::string& objectPath) {
  if (Status allowed = refusesBucketItself(keyOf(objectPath)); !allowed) return allowed;
  auto c = client();
  if (!c) return noClient();
  return converted(c->putObjectAcl(currentBucket(), keyOf(objectPath), "public-read"));
}

Status AS3Connection::makePrivateItemAtPath(const std::string& objectPath) {
  if (Status allowed = refusesBucketItself(keyOf(objectPath)); !allowed) return allowed;
  auto c = client();
  if (!c) return noClient();
  return converted(c->putObjectAcl(currentBucket(), keyOf(objectPath), "private"));
}

Status AS3Connection::abortMultipartUpload(const std::string& key, const std::string& uploadId) {
  auto c = client();
  if (!c) return noClient();
  return converted(c->abortMultipartUpload(currentBucket(), key, uploadId));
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

Status AS3Connection::saveTorrentForObjectAtPath(const std::string& key, const std::string& localPath) {
  auto c = client();
  if (!c) return noClient();
  auto body = c->getObjectData(currentBucket(), key, {{"torrent", ""}});
  if (!body) return converted(body.error());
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
    return makeError(posixErrorDomain, failure, "Could not write " + localPath);
  }
  return Status::success();
}

Status AS3Connection::createBucketWithName(const std::string& bucket, const std::string& locationConstraint) {
  auto c = client();
  if (!c) return noClient();
  return converted(c->createBucket(bucket, locationConstraint));
}

Status AS3Connection::putBucketComplianceWithName(const std::string& bucket) {
  auto c = client();
  if (!c) return noClient();
  platform::ComplianceConfiguration config;
  config.status = platform::ComplianceConfiguration::Status::Enabled;
  config.retentionDays = 365;
  return converted(c->putBucketCompliance(bucket, config));
}

Status AS3Connection::removeBucketWithName(const std::string& bucket) {
  auto c = client();
  if (!c) return noClient();
  return converted(c->deleteBucket(bucket));
}

Status AS3Connection::buckets(const S3BucketBlock& onBucket, const S3OwnerBlock& onOwner) {
  AS3Connection account(accessKey_, secretKey_, endpoint_, clients_);
  auto c = account.client();
  if (!c) return noClient();
  auto list = c->listBuckets();
  if (!list) return converted(list.error());
  if (onOwner) onOwner(list->ownerDisplayName);
  if (onBucket) {
    for (const auto& bucket : list->buckets) onBucket("/" + bucket.name, 0, bucket.creationDate);
  }
  return Status::success();
}

Result<S3Region> AS3Connection::locationWithBucketName(const std::string& bucket) {
  AS3Connection account(accessKey_, secretKey_, endpoint_, clients_);
  auto c = account.client();
  if (!c) return noClient();
  auto location = c->getBucketLocation(bucket);
  if (!location) return converted(location.error());
  return regionForLocationConstraint(*location);
}

Result<std::string> AS3Connection::ownerName() {
  AS3Connection account(accessKey_, secretKey_, endpoint_, clients_);
  auto c = account.client();
  if (!c) return noClient();
  auto list = c->listBuckets();
  if (!list) return converted(list.error());
  return list->ownerDisplayName;
}

std::string AS3Connection::regionName() const {
  auto registered = platform::registeredS3Client(currentBucket());
  return registered ? registered->config().region : std::string("unknown region");
}

}  // namespace korimo

/*
 * Each request passes through a Client, which first asks the store whether its access key is
 * refused and then calls one of the store's private methods. That method takes lock_, looks up the
 * bucket and then the key, and answers with a value or with an S3 error reply. The Client does the
 * file reads, descriptor writes and progress calls itself, outside the lock. The mutex is not
 * recursive, so a method that holds it must not call another that takes it; copy() therefore goes
 * through object() and store() without holding the lock.
 */
#include "support/InMemoryS3.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "foundation/HexText.h"
#include "platform/s3/S3Errors.h"

namespace korimo::test {
namespace {

// Builds the XML error body the service would send and hands it to the real client's error maker.
// The code and message go in unescaped, so they must hold no XML markup.
Error reply(long status, const std::string& code, const std::string& message) {
  return platform::s3ReplyError(status, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code +
                                            "</Code><Message>" + message + "</Message></Error>");
}

// The MD5 of `bytes` in lower-case hexadecimal.
std::string md5Hex(const std::string& bytes) {
  // EVP_MAX_MD_SIZE has room for the largest digest; MD5 fills 16 bytes of it and sets length to
  // 16, which gives 32 hexadecimal digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  return hexText(digest, length);
}

Error noSuchBucket() { return reply(404, "NoSuchBucket", "The specified bucket does not exist"); }
Error noSuchKey() { return reply(404, "NoSuchKey", "The specified key does not exist."); }

// The value of one hexadecimal digit in either case, or -1 for another character, which
// percentDecoded() uses to recognise a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Turns "a%2Fb" into "a/b". A '%' without two hexadecimal digits after it stays as it is, as in
// "100%" or "%zz", and '+' is not turned into a space.
std::string percentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // With i + 2 < size an escape at the very end is still decoded: in "%41" i is 0, and 2 < 3
    // holds.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Calls a transfer's progress once with the whole length: true to go on.
bool progressed(const platform::S3TransferProgress& progress, std::uint64_t length) {
  // An empty callback counts as consent, and must be tested first because calling an empty
  // std::function throws.
  return !progress || progress(length, length);
}

}  // namespace

// One configured client of the store.
class InMemoryS3::Client final : public platform::S3Api {
 public:
  Client(std::shared_ptr<InMemoryS3> store, platform::S3ClientConfig config)
      : store_(std::move(store)), config_(std::move(config)) {}

  const platform::S3ClientConfig& config() const override { return config_; }

  Result<platform::S3ListPage> listObjects(const std::string& bucket, const std::string& prefix,
                                           const std::string& delimiter, const std::string& marker) override {
    if (Status ok = admitted(); !ok) return ok.error();
    return store_->list(bucket, prefix, delimiter, marker);
  }
  Result<platform::S3BucketList> listBuckets() override {
    if (Status ok = admitted(); !ok) return ok.error();
    return store_->listBuckets();
  }
  Result<std::string> getBucketLocation(const std::string& bucket) override {
    if (Status ok = admitted(); !ok) return ok.error();
    return store_->location(bucket);
  }
  Status createBucket(const std::string& bucket, const std::string& locationConstraint) override {
    if (Status ok = admitted(); !ok) return ok;
    return store_->createBucket(bucket, locationConstraint);
  }
  Status deleteBucket(const std::string& bucket) override {
    if (Status ok = admitted(); !ok) return ok;
    return store_->deleteBucket(bucket);
  }
  Status putBucketCompliance(const std::string& bucket, const platform::ComplianceConfiguration& c) override {
    if (Status ok = admitted(); !ok) return ok;
    return store_->setCompliance(bucket, c);
  }
  Result<platform::S3PutAnswer> putObjectFile(const std::string& bucket, const std::string& key,
                                              const std::string& localPath, const std::string& contentType,
                                              const platform::S3TransferProgress& progress,
                                              const platform::S3PutCondition& condition) override {
    if (Status ok = admitted(); !ok) return ok.error();
    std::ifstream in(localPath, std::ios::binary);
    if (!in) return makeError(posixErrorDomain, ENOENT, "Could not open " + localPath);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::string data = std::move(bytes).str();
    // Progress is asked before anything is stored, so a cancelled upload leaves the key as it was.
    if (!progressed(progress, data.size())) return canceledByUserError();
    return store_->store(bucket, key, std::move(data), contentType, condition);
  }
  Status putObjectData(const std::string& bucket, const std::string& key, const std::string& data,
                       const std::string& contentType) override {
    if (Status ok = admitted(); !ok) return ok;
    auto stored = store_->store(bucket, key, data, contentType);
    // Only success or the error is passed on; the size, ETag and date that store() answers are
    // dropped here.
    if (!stored) return stored.error();
    return Status::success();
  }
  Status getObjectToFd(const std::string& bucket, const std::string& key, int fd, std::uint64_t offset,
                       const platform::S3VersionCheck& version, const platform::S3TransferProgress& progress) override {
    if (Status ok = admitted(); !ok) return ok;
    // The object comes back as a copy, so the slow writes below need no lock, and a store to the
    // same key meanwhile cannot change the bytes being sent.
    auto object = store_->readChecked(bucket, key, version);
    if (!object) return object.error();
    const std::string& bytes = object->bytes;
    // An offset past the end is clamped to the length: offset 10 of a 4-byte object gives 4, so
    // nothing is written and the call succeeds.
    const std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(offset, bytes.size()));
    for (std::size_t done = from; done < bytes.size();) {
      // write() may take fewer bytes than offered, so the loop goes on from where it stopped. An
      // interrupted call is repeated, and a write of 0 bytes is reported as EIO, since errno tells
      // nothing then.
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return makeError(posixErrorDomain, n < 0 ? errno : EIO, "Could not write the downloaded data");
      done += static_cast<std::size_t>(n);
    }
    // Asked after the data is written: a cancelled download has already put its bytes into the
    // descriptor. The length counts from the offset, not from the start of the object.
    if (!progressed(progress, bytes.size() - from)) return canceledByUserError();
    return Status::success();
  }
  Result<std::string> getObjectRange(const std::string& bucket, const std::string& key, std::uint64_t offset,
                                     std::uint64_t length, const platform::S3VersionCheck& version) override {
    if (Status ok = admitted(); !ok) return ok.error();
    auto object = store_->readChecked(bucket, key, version);
    if (!object) return object.error();
    // substr() throws when its start lies beyond the end, so such an offset is answered here with
    // an empty text. A length that is too long is cut by substr(): offset 3 and length 10 of a
    // 5-byte object give 2 bytes.
    if (offset >= object->bytes.size()) return std::string();
    return object->bytes.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }
  Result<std::string> getObjectData(const std::string& bucket, const std::string& key,
                                    const platform::S3QueryParams& /*query*/) override {
    if (Status ok = admitted(); !ok) return ok.error();
    return store_->read(bucket, key);
  }
  Result<std::string> copyObject(const std::string& bucket, const std::string& key, const std::string& copySource,
                                 const std::string& sourceIfMatch) override {
    if (Status ok = admitted(); !ok) return ok.error();
    return store_->copy(bucket, key, copySource, sourceIfMatch);
  }
  Result<platform::S3ObjectHead> headObject(const std::string& bucket, const std::string& key) override {
    if (Status ok = admitted(); !ok) return ok.error();
    // An empty version check sets no condition, so the errors left are a missing bucket and a
    // missing key; both end up as the same bare 404.
    auto found = store_->readChecked(bucket, key, {});
    // A HEAD answer has no body: only its status tells.
    if (!found) return found.error().code == 404 ? platform::s3ReplyError(404, "") : found.error();
    return platform::S3ObjectHead{platform::unquotedETag(found->etag), found->bytes.size(), found->lastModified};
  }
  Status deleteObject(const std::string& bucket, const std::string& key) override {
    if (Status ok = admitted(); !ok) return ok;
    return store_->remove(bucket, key);
  }
  Status deleteObjectVersion(const std::string& bucket, const std::string& key, const std::string& etag) override {
    if (Status ok = admitted(); !ok) return ok;
    return store_->remove(bucket, key, etag);
  }
  Status putObjectAcl(const std::string& bucket, const std::string& key, const std::string& cannedAcl) override {
    if (Status ok = admitted(); !ok) return ok;
    return store_->setAcl(bucket, key, cannedAcl);
  }
  // The store keeps no multipart uploads: every one counts as aborted.
  Status abortMultipartUpload(const std::string& bucket, const std::string& /*key*/,
                              const std::string& /*uploadId*/) override {
    if (Status ok = admitted(); !ok) return ok;
    // The bucket must still exist, while the key and upload id are not looked at.
    if (!store_->hasBucket(bucket)) return noSuchBucket();
    return Status::success();
  }

 private:
  // Asked anew for every request, so refusing a key also stops clients made earlier. It comes
  // before the bucket is looked up, so a refused client gets 403 even for a bucket that does not
  // exist.
  Status admitted() const { return store_->refusal(config_.credentials.accessKey); }

  // A client shares ownership, so the store lives at least as long as its last client.
  const std::shared_ptr<InMemoryS3> store_;
  const platform::S3ClientConfig config_;
};

platform::S3ApiFactory InMemoryS3::clients() {
  // The factory holds the store weakly, so keeping the factory does not keep the store alive.
  // weak_from_this() needs the store to be owned by a shared_ptr, which make() sees to.
  std::weak_ptr<InMemoryS3> weak = weak_from_this();
  return [weak](const platform::S3ClientConfig& config) -> Result<std::shared_ptr<platform::S3Api>> {
    auto store = weak.lock();
    // Once the store is gone the factory makes no client and answers ESHUTDOWN.
    if (!store) return posixError(ESHUTDOWN);
    {
      // The key is recorded once per client, so two clients with the same key give two entries,
      // and a refused key is listed too.
      std::lock_guard<std::mutex> hold(store->lock_);
      store->clientKeys_.push_back(config.credentials.accessKey);
    }
    return std::shared_ptr<platform::S3Api>(std::make_shared<Client>(store, config));
  };
}

std::vector<std::string> InMemoryS3::clientKeys() const {
  std::lock_guard<std::mutex> hold(lock_);
  return clientKeys_;
}

// Adding a bucket that exists changes nothing: createBucket() answers 409, which is dropped here,
// and the objects stay.
void InMemoryS3::addBucket(const std::string& bucket, const std::string& locationConstraint) {
  (void)createBucket(bucket, locationConstraint);
}

bool InMemoryS3::hasBucket(const std::string& bucket) const {
  std::lock_guard<std::mutex> hold(lock_);
  return buckets_.count(bucket) != 0;
}

// Objects already stored keep the ETag they have.
void InMemoryS3::setMd5ETags(bool on) {
  std::lock_guard<std::mutex> hold(lock_);
  md5ETags_ = on;
}

// The result is dropped, so putting into a missing bucket stores nothing and does not tell; the
// bucket has to be added first.
void InMemoryS3::putObject(const std::string& bucket, const std::string& key, const std::string& bytes) {
  (void)store(bucket, key, bytes, "application/octet-stream");
}

// Answers a copy, which later stores or removals do not touch. A missing bucket and a missing key
// both give none.
std::optional<InMemoryS3::Object> InMemoryS3::object(const std::string& bucket, const std::string& key) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::nullopt;
  auto o = b->second.objects.find(key);
  if (o == b->second.objects.end()) return std::nullopt;
  return o->second;
}

// Sorted by key, as the map holds them; empty for a missing bucket.
std::vector<std::string> InMemoryS3::keys(const std::string& bucket) const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::string> all;
  if (auto b = buckets_.find(bucket); b != buckets_.end()) {
    for (const auto& [key, object] : b->second.objects) all.push_back(key);
  }
  return all;
}

void InMemoryS3::setPageSize(std::size_t entries) {
  std::lock_guard<std::mutex> hold(lock_);
  // At least 1: with 0, list() would find the page full before its first entry and answer an empty
  // truncated page, so a caller following the pages would never get on.
  pageSize_ = std::max<std::size_t>(1, entries);
}

void InMemoryS3::refuseKey(const std::string& accessKey) {
  std::lock_guard<std::mutex> hold(lock_);
  refusedKeys_.insert(accessKey);
}

Status InMemoryS3::refusal(const std::string& accessKey) const {
  std::lock_guard<std::mutex> hold(lock_);
  if (refusedKeys_.count(accessKey) == 0) return Status::success();
  return reply(403, "ExpiredToken", "The provided token has expired.");
}

// Walks the sorted keys after the marker, gathering objects and common prefixes until the page is
// full. For example, with delimiter "/", a page size of 2 and the keys a, b/1, b/2 and c, the
// first page holds a and b/, is truncated at c and has nextMarker "b/"; the next page skips b/1
// and b/2 and gives c.
Result<platform::S3ListPage> InMemoryS3::list(const std::string& bucket, const std::string& prefix,
                                              const std::string& delimiter, const std::string& marker) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return noSuchBucket();
  const auto& objects = b->second.objects;
  platform::S3ListPage page;
  std::size_t entries = 0;
  std::string last;
  // upper_bound() starts strictly after the marker, so the key named by it is not listed twice.
  // The marker need not be an existing key.
  for (auto it = marker.empty() ? objects.begin() : objects.upper_bound(marker); it != objects.end(); ++it) {
    const std::string& key = it->first;
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    std::string common;
    if (!delimiter.empty()) {
      // The search starts behind the prefix, so a delimiter inside the prefix does not count:
      // prefix "a/" and key "a/b/c" give the common prefix "a/b/", not "a/".
      auto at = key.find(delimiter, prefix.size());
      if (at != std::string::npos) common = key.substr(0, at + delimiter.size());
    }
    // Keys rolled up into a common prefix already given (on this page or,
    // as the marker, on an earlier one) add nothing.
    if (!common.empty() && (common == last || common <= marker)) continue;
    // Tested only when a further entry has been found, so a page that is exactly full with nothing
    // behind it is not marked truncated. The skips above must come first, or leftover keys of a
    // listed common prefix would count as more.
    if (entries == pageSize_) {
      page.isTruncated = true;
      break;
    }
    ++entries;
    if (common.empty()) {
      page.objects.push_back(
          {key, it->second.bytes.size(), it->second.lastModified, platform::unquotedETag(it->second.etag)});
      last = key;
    } else {
      page.commonPrefixes.push_back(common);
      last = common;
    }
  }
  // The last entry given, be it a key or a common prefix. Without a delimiter no nextMarker is
  // set, and the caller goes on from the last key of the page.
  if (page.isTruncated && !delimiter.empty()) page.nextMarker = last;
  return page;
}

// Buckets come in name order, as the map holds them.
Result<platform::S3BucketList> InMemoryS3::listBuckets() const {
  std::lock_guard<std::mutex> hold(lock_);
  platform::S3BucketList list;
  list.ownerDisplayName = "in-memory";
  for (const auto& [name, bucket] : buckets_) list.buckets.push_back({name, bucket.created});
  return list;
}

// The constraint as given at creation, which is an empty text for a bucket made without one.
Result<std::string> InMemoryS3::location(const std::string& bucket) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return noSuchBucket();
  return b->second.locationConstraint;
}

Status InMemoryS3::createBucket(const std::string& bucket, const std::string& locationConstraint) {
  std::lock_guard<std::mutex> hold(lock_);
  // Must come before operator[] below, which would otherwise hand back the existing bucket and let
  // its constraint and date be overwritten.
  if (buckets_.count(bucket) != 0) {
    return reply(409, "BucketAlreadyOwnedByYou", "Your previous request to create the named bucket succeeded");
  }
  Bucket& made = buckets_[bucket];
  made.locationConstraint = locationConstraint;
  made.created = Clock::shared().now();
  return Status::success();
}

Status InMemoryS3::deleteBucket(const std::string& bucket) {
  std::lock_guard<std::mutex> hold(lock_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return noSuchBucket();
  // A bucket goes only when it is empty; its objects have to be removed first.
  if (!b->second.objects.empty()) return reply(409, "BucketNotEmpty", "The bucket you tried to delete is not empty");
  buckets_.erase(b);
  return Status::success();
}

Status InMemoryS3::setCompliance(const std::string& bucket, const platform::ComplianceConfiguration& config) {
  std::lock_guard<std::mutex> hold(lock_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return noSuchBucket();
  // Replaces the whole of an earlier configuration.
  b->second.compliance = config;
  return Status::success();
}

Result<platform::S3PutAnswer> InMemoryS3::store(const std::string& bucket, const std::string& key, std::string bytes,
                                                const std::string& contentType,
                                                const platform::S3PutCondition& condition) {
  // The condition is tested and the object stored under one hold of the lock. Of two threads
  // storing the same new key with keyAbsent, one succeeds and the other gets 412.
  std::lock_guard<std::mutex> hold(lock_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return noSuchBucket();
  auto held = b->second.objects.find(key);
  const bool there = held != b->second.objects.end();
  if (condition.kind == platform::S3PutCondition::Kind::keyAbsent && there) {
    return reply(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold");
  }
  if (condition.kind == platform::S3PutCondition::Kind::versionMatches) {
    if (!there) return noSuchKey();
    // Both sides are compared without quotes, so the condition may carry its ETag quoted or bare.
    if (platform::unquotedETag(held->second.etag) != platform::unquotedETag(condition.etag)) {
      return reply(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold");
    }
  }
  // Makes the object or overwrites the one held. No error can follow from here on, so a refused
  // store leaves the old object whole.
  Object& o = b->second.objects[key];
  o.bytes = std::move(bytes);
  o.contentType = contentType;
  // The process clock, so a test that freezes or advances it decides the date.
  o.lastModified = Clock::shared().now();
  // Counted before use and across all buckets: the first object stored gets the ETag "1". The
  // count also runs while MD5 ETags are on, so switching them off does not bring back a number
  // used before.
  ++stores_;
  o.etag = "\"" + (md5ETags_ ? md5Hex(o.bytes) : std::to_string(stores_)) + "\"";
  return platform::S3PutAnswer{o.bytes.size(), platform::unquotedETag(o.etag), o.lastModified};
}

Result<std::string> InMemoryS3::read(const std::string& bucket, const std::string& key) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return noSuchBucket();
  auto o = b->second.objects.find(key);
  if (o == b->second.objects.end()) return noSuchKey();
  return o->second.bytes;
}

Result<InMemoryS3::Object> InMemoryS3::readChecked(const std::string& bucket, const std::string& key,
                                                  const platform::S3VersionCheck& version) const {
  // The object is copied out so that the lock is released before version.accept runs; the callback
  // may then call the store itself without a deadlock.
  std::optional<Object> found;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto b = buckets_.find(bucket);
    if (b == buckets_.end()) return noSuchBucket();
    auto o = b->second.objects.find(key);
    if (o == b->second.objects.end()) return noSuchKey();
    found = o->second;
  }
  // Compared with the quotes the stored ETag carries, so ifMatch has to be quoted as well; an
  // empty one sets no condition.
  if (!version.ifMatch.empty() && version.ifMatch != found->etag) {
    return reply(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold");
  }
  if (version.accept && !version.accept(found->etag)) return canceledByUserError();
  return std::move(*found);
}

Result<std::string> InMemoryS3::copy(const std::string& bucket, const std::string& key, const std::string& copySource,
                                     const std::string& sourceIfMatch) {
  const std::string source = percentDecoded(copySource);
  // The first slash ends the bucket name, and later ones belong to the key: "photos/a%2Fb" names
  // the key a/b in photos.
  const auto slash = source.find('/');
  if (slash == std::string::npos) return reply(400, "InvalidArgument", "The copy source names no bucket and key");
  // Takes its own copy of the source and releases the lock before store() takes it again, so
  // copying an object onto itself works and gives it a new date.
  auto from = object(source.substr(0, slash), source.substr(slash + 1));
  if (!from) return noSuchKey();
  // Only the stored ETag loses its quotes here, so sourceIfMatch is expected without them.
  if (!sourceIfMatch.empty() && platform::unquotedETag(from->etag) != sourceIfMatch) {
    return reply(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold");
  }
  auto stored = store(bucket, key, std::move(from->bytes), from->contentType);
  if (!stored) return stored.error();
  return stored->etag;
}

Status InMemoryS3::remove(const std::string& bucket, const std::string& key, const std::string& ifMatch) {
  std::lock_guard<std::mutex> hold(lock_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return noSuchBucket();
  // The condition counts only when the key holds an object; removing a missing key succeeds even
  // with ifMatch given.
  if (auto held = b->second.objects.find(key); !ifMatch.empty() && held != b->second.objects.end() &&
                                               platform::unquotedETag(held->second.etag) != platform::unquotedETag(ifMatch)) {
    return reply(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold");
  }
  b->second.objects.erase(key);  // a missing key is no error, as on the service
  return Status::success();
}

Status InMemoryS3::setAcl(const std::string& bucket, const std::string& key, const std::string& cannedAcl) {
  std::lock_guard<std::mutex> hold(lock_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return noSuchBucket();
  auto o = b->second.objects.find(key);
  if (o == b->second.objects.end()) return noSuchKey();
  // Changes neither the ETag nor the date, so a read tied to the object's version still succeeds.
  o->second.acl = cannedAcl;
  return Status::success();
}

}  // namespace korimo::test

// An S3 object store in memory, behind the S3 client's interface (S3Api), for
// tests of the adapter and the service connection that run in milliseconds.
// It keeps buckets of objects (bytes, content type, date, ACL), lists them in
// key order in pages of pageSize entries with prefix, delimiter and marker as
// the service does (version 1: NextMarker only with a delimiter), reads
// objects from an offset and tied to an ETag (412 PreconditionFailed for
// another), and answers the service's error replies (NoSuchBucket, NoSuchKey,
// BucketNotEmpty, BucketAlreadyOwnedByYou; ExpiredToken to a client whose
// access key was refused). It keeps no multipart uploads: an abort of one answers success.
// Errors are made by the real client's s3ReplyError, so they look
// exactly like the service's.
//
// clients() is an S3ApiFactory: each client it makes carries its own
// configuration (key, region) and sees the store's one set of buckets.
//
// Threads: any number of clients and threads at once. `lock_` guards every
// field; it is never held while a caller's file is read or written or its
// progress callback runs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "platform/s3/S3Api.h"

namespace korimo::test {

class InMemoryS3 : public std::enable_shared_from_this<InMemoryS3> {
 public:
  struct Object {
    std::string bytes;
    std::string contentType;
    Time lastModified{};
    std::string acl = "private";
    std::string etag;  // a new one for every store, quoted as the service sends it
  };

  static std::shared_ptr<InMemoryS3> make() { return std::shared_ptr<InMemoryS3>(new InMemoryS3); }

  // Makes the store's clients; each answers ExpiredToken once its key is refused.
  platform::S3ApiFactory clients();
  // The access keys of the clients made so far, oldest first.
  std::vector<std::string> clientKeys() const;

  // Direct access, bypassing the clients.
  void addBucket(const std::string& bucket, const std::string& locationConstraint = "");
  bool hasBucket(const std::string& bucket) const;
  void putObject(const std::string& bucket, const std::string& key, const std::string& bytes);
  std::optional<Object> object(const std::string& bucket, const std::string& key) const;
  std::vector<std::string> keys(const std::string& bucket) const;

  // Objects stored from now on get the ETag S3 gives an object stored in
  // one piece, the MD5 of its bytes, in place of a number of their own
  // (which changes with every store, the same bytes too).
  void setMd5ETags(bool on);
  // Entries (objects and common prefixes) per listing page; 1000 at first.
  void setPageSize(std::size_t entries);
  // Every later request of a client made with `accessKey` is refused.
  void refuseKey(const std::string& accessKey);

 private:
  class Client;
  struct Bucket {
    std::string locationConstraint;
    Time created{};
    std::optional<platform::ComplianceConfiguration> compliance;
    std::map<std::string, Object> objects;
  };

  InMemoryS3() = default;
  Status refusal(const std::string& accessKey) const;
  Result<platform::S3ListPage> list(const std::string& bucket, const std::string& prefix,
                                    const std::string& delimiter, const std::string& marker) const;
  Result<platform::S3BucketList> listBuckets() const;
  Result<std::string> location(const std::string& bucket) const;
  Status createBucket(const std::string& bucket, const std::string& locationConstraint);
  Status deleteBucket(const std::string& bucket);
  Status setCompliance(const std::string& bucket, const platform::ComplianceConfiguration& config);
  // Answers what a PUT's answer tells of the stored object; under a
  // condition, 412 (nothing stored) when the key holds an object
  // (keyAbsent) or another version (versionMatches), 404 when it holds none
  // (versionMatches).
  Result<platform::S3PutAnswer> store(const std::string& bucket, const std::string& key, std::string bytes,
                                      const std::string& contentType,
                                      const platform::S3PutCondition& condition = platform::S3PutCondition::none);
  Result<std::string> read(const std::string& bucket, const std::string& key) const;
  // The object as a GET tied to `version` gets it: 412 for another ETag,
  // cancelled when `version.accept` refuses its ETag.
  Result<Object> readChecked(const std::string& bucket, const std::string& key,
                             const platform::S3VersionCheck& version) const;
  // Answers the copy's ETag; 412 when the source is not `sourceIfMatch`
  // (unless that is empty).
  Result<std::string> copy(const std::string& bucket, const std::string& key, const std::string& copySource,
                           const std::string& sourceIfMatch);
  // With `ifMatch`, 412 (nothing removed) when the key holds another version.
  Status remove(const std::string& bucket, const std::string& key, const std::string& ifMatch = {});
  Status setAcl(const std::string& bucket, const std::string& key, const std::string& cannedAcl);

  mutable std::mutex lock_;
  // protects the following
  std::map<std::string, Bucket> buckets_;
  std::set<std::string> refusedKeys_;
  std::vector<std::string> clientKeys_;
  std::size_t pageSize_ = 1000;
  std::uint64_t stores_ = 0;  // objects stored so far: the ETags
  bool md5ETags_ = false;
};

}  // namespace korimo::test

// The calls of the S3 service that the per-bucket adapter (AS3Connection)
// makes, behind one interface: S3Client is the real one over HTTP; the tests
// put an in-memory object store and a failure-injecting wrapper behind it.
//
// Every call blocks its thread until it has ended and answers a value or an
// Error: a reply of the service with an error status as an Error of
// kS3ErrorDomain (S3Errors.h), a failed exchange as a POSIX error, a transfer
// cancelled through its progress callback as canceledByUserError().
//
// Threads: an implementation may serve any number of threads at once.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Clock.h"
#include "foundation/Result.h"
#include "platform/s3/S3Uri.h"
#include "platform/s3/S3Xml.h"
#include "platform/s3/SigV4Signer.h"

namespace korimo::platform {

struct S3ClientConfig {
  std::string endpoint;  // "https://host[:port]"
  std::string region;    // the signing region, e.g. "us-east-1"
  S3Credentials credentials;
};

// (bytes done, bytes expected) → false cancels the transfer.
using S3TransferProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// Which version of an object a GET may read. With `ifMatch` the request
// carries it as If-Match, and the service answers another version with 412
// PreconditionFailed; `accept`, when set, is shown the reply's ETag ("" when
// it has none) before any of its bytes reach the caller, and false ends the
// call with canceledByUserError() and nothing delivered. `size`, when set,
// is the size the caller knows for the version `ifMatch` names: a reply
// that disagrees with it (its length, or the total its range names) fails
// with EIO before any of its bytes reach the caller.
//
// `seen`, when set, is shown what each reply that `accept` took tells of the
// content of its version beyond its ETag (its headers are the object's, so
// any reply of the version will do), before any of its bytes reach the
// caller.
struct S3ContentTags;
struct S3VersionCheck {
  std::string ifMatch;
  std::function<bool(const std::string& etag)> accept;
  std::optional<std::uint64_t> size;
  std::function<void(const std::string& etag, const S3ContentTags& tags)> seen;
};

// The user metadata header under which this client stores the MD5 of the
// whole object (lower-case hexadecimal) with every object it uploads: the
// one digest of the bytes that neither a multipart upload nor server-side
// encryption with KMS or customer keys takes out of reach.
inline constexpr const char* kStoredMd5Header = "x-amz-meta-korimo-md5";

// What a reply of an object says of its content beyond its ETag: whether
// its ETag is no digest of the bytes for the encryption it names (KMS,
// dual-layer KMS or a customer's key), and the MD5 this client stored with
// it ("" when none, or when it is no MD5 in hexadecimal).
struct S3ContentTags {
  bool encryptedWithKeys = false;
  std::string storedMd5;
};

// What a HEAD of one part (partNumber) of an object answers: the part's
// length, the object's ETag (without its quotes) and the count of parts
// where the service names it.
struct S3PartHead {
  std::uint64_t length = 0;
  std::string etag;
  std::optional<std::uint64_t> partsCount;
};

// The object an upload stored, as the upload's own answer tells it: the
// bytes sent, the ETag (without its quotes; empty when the answer named
// none) and the answer's Date (none when it had none), so that no listing
// is needed to learn them.
struct S3PutAnswer {
  std::uint64_t size = 0;
  std::string etag;
  std::optional<Time> date;
};

// What an upload may find under its key. With `keyAbsent` the request
// carries If-None-Match: * (the PUT, or the completion of a multipart
// upload), and the service answers 412 PreconditionFailed and stores
// nothing when an object is there already. With `versionMatches(etag)` it
// carries If-Match: the service stores it only over that version of the
// object, answers 412 PreconditionFailed over another one and 404 where no
// object is. A service that ignores the header stores the object as
// without it.
struct S3PutCondition {
  enum class Kind : std::uint8_t { none, keyAbsent, versionMatches };
  Kind kind = Kind::none;
  std::string etag;  // of versionMatches: the version, quoted or not

  static const S3PutCondition none;
  static const S3PutCondition keyAbsent;
  static S3PutCondition versionMatches(std::string etag) { return {Kind::versionMatches, std::move(etag)}; }
  friend bool operator==(const S3PutCondition&, const S3PutCondition&) = default;
};
inline const S3PutCondition S3PutCondition::none{};
inline const S3PutCondition S3PutCondition::keyAbsent{S3PutCondition::Kind::keyAbsent, {}};

// One object as a HEAD request answers it: the ETag (without its quotes),
// the size and Last-Modified (none when the answer had none).
struct S3ObjectHead {
  std::string etag;
  std::uint64_t size = 0;
  std::optional<Time> lastModified;
};

class S3Api {
 public:
  virtual ~S3Api() = default;

  // The configuration the client was made with; fixed for its life.
  virtual const S3ClientConfig& config() const = 0;

  // One page of a listing (v1: prefix, delimiter, marker; empty ones are
  // left out).
  virtual Result<S3ListPage> listObjects(const std::string& bucket, const std::string& prefix,
                                         const std::string& delimiter, const std::string& marker) = 0;
  virtual Result<S3BucketList> listBuckets() = 0;
  // The bucket's location constraint ("" for the default region).
  virtual Result<std::string> getBucketLocation(const std::string& bucket) = 0;
  virtual Status createBucket(const std::string& bucket, const std::string& locationConstraint) = 0;
  virtual Status deleteBucket(const std::string& bucket) = 0;
  virtual Status putBucketCompliance(const std::string& bucket, const ComplianceConfiguration& config) = 0;

  // Uploads the file with its Content-Type, under `condition`; answers what
  // the service said of the object it stored.
  virtual Result<S3PutAnswer> putObjectFile(const std::string& bucket, const std::string& key,
                                            const std::string& localPath, const std::string& contentType,
                                            const S3TransferProgress& progress, const S3PutCondition& condition) = 0;
  virtual Status putObjectData(const std::string& bucket, const std::string& key, const std::string& data,
                               const std::string& contentType) = 0;
  // Streams the object's bytes from `offset` on into `fd` at its current
  // position; only the bytes of a successful reply are written. An offset
  // at or past the end of the object writes nothing and succeeds. Progress
  // counts the bytes of this reply.
  virtual Status getObjectToFd(const std::string& bucket, const std::string& key, int fd, std::uint64_t offset,
                               const S3VersionCheck& version, const S3TransferProgress& progress) = 0;
  // Bytes [offset, offset + length) of the object: fewer where the object
  // ends, none at or past its end.
  virtual Result<std::string> getObjectRange(const std::string& bucket, const std::string& key,
                                             std::uint64_t offset, std::uint64_t length,
                                             const S3VersionCheck& version) = 0;
  // The object's bytes (or a sub-resource's, through `query`).
  virtual Result<std::string> getObjectData(const std::string& bucket, const std::string& key,
                                            const S3QueryParams& query) = 0;
  // `copySource` is "bucket/key", percent-encoded already. With
  // `sourceIfMatch` (an ETag) the copy is made only while the source is still
  // that version (x-amz-copy-source-if-match): another one answers 412
  // PreconditionFailed and nothing is copied. Answers the copy's ETag
  // (without its quotes; empty when the answer named none).
  virtual Result<std::string> copyObject(const std::string& bucket, const std::string& key,
                                         const std::string& copySource, const std::string& sourceIfMatch) = 0;
  // The object's version as a HEAD request answers it; a missing object
  // answers the bare 404 of the service.
  virtual Result<S3ObjectHead> headObject(const std::string& bucket, const std::string& key) = 0;
  // The part `partNumber` of the object as a HEAD with that partNumber
  // answers it, tied to the version `ifMatch` (412 for another one). A
  // service that ignores partNumber answers the whole object. Where the
  // implementation has no such request: ENOTSUP.
  virtual Result<S3PartHead> headObjectPart(const std::string& bucket, const std::string& key,
                                            std::uint64_t partNumber, const std::string& ifMatch) {
    (void)bucket;
    (void)key;
    (void)partNumber;
    (void)ifMatch;
    return makeError(posixErrorDomain, ENOTSUP, "No request for one part of an object");
  }
  virtual Status deleteObject(const std::string& bucket, const std::string& key) = 0;
  // Removes the object only while it is the version `etag` (If-Match, the
  // ETag quoted or not): another version answers 412 PreconditionFailed and
  // stays. A missing object succeeds, as deleteObject does. A service that
  // ignores the header removes whatever version is there.
  virtual Status deleteObjectVersion(const std::string& bucket, const std::string& key, const std::string& etag) = 0;
  virtual Status putObjectAcl(const std::string& bucket, const std::string& key, const std::string& cannedAcl) = 0;
  // Aborts the multipart upload `uploadId` of bucket/key; an upload the
  // service no longer knows counts as aborted.
  virtual Status abortMultipartUpload(const std::string& bucket, const std::string& key,
                                      const std::string& uploadId) = 0;
};

// Makes the client of a configuration; an error when it cannot be used (an
// endpoint that is no http(s) URL).
using S3ApiFactory = std::function<Result<std::shared_ptr<S3Api>>(const S3ClientConfig& config)>;

}  // namespace korimo::platform

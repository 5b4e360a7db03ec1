// The blocking adapter between the service connection and the S3 client: one
// adapter serves one bucket (the bucket form) or only the account calls (the
// access-key form). Every call builds one request (or one managed transfer, or
// one paged listing), waits for it on the calling thread and answers a Status,
// or a Result with a value.
//
// Object paths are "/" followed by the key inside the adapter's bucket; the
// adapter drops the first character to get the key. A folder is a key prefix
// ending in "/"; an empty object whose key ends in "/" marks it explicitly.
//
// Errors: a reply saying that the object or its bucket is not there
// (NoSuchKey, NoSuchBucket, a bare 404) becomes ENOENT with the service's
// message as description; one saying that a conditional read found another
// version of the object (412 PreconditionFailed) becomes ESTALE; any other
// error reply of the service becomes an Error whose domain (and description)
// is the service's message text and whose code is -1, keeping the reply's
// "HTTPStatus" and "Code"
// (messageFromAWSError); network and local file errors pass unchanged; a
// transfer cancelled by its progress block ends with the shared cancel error.
// A call on an adapter without a client (the bucket form before
// registration) answers a described EIO without sending anything.
//
// Clients: the adapter makes its S3 clients (platform/s3/S3Api.h) through the
// factory it was given, the real S3Client when none was; the adapters it
// makes for the account calls get the same factory.
//
// Threads: an adapter may serve several threads at once; each call keeps its
// own answer. Blocks passed to a call run before the call returns.
// Lock: `lock_` guards the configuration (currentBucket, the registered
// client); it is never held across a request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/Clock.h"
#include "foundation/Error.h"
#include "foundation/RankedMutex.h"
#include "foundation/Result.h"
#include "platform/s3/S3Api.h"

namespace korimo::platform { class S3Client; }

namespace korimo {

// (done bytes, total bytes) → true to go on, false to cancel the transfer.
using S3ProgressBlock = std::function<bool(std::uint64_t done, std::uint64_t total)>;
// (name, isFolder, size, date) → not used.
using S3ObjectBlock = std::function<bool(const std::string& name, bool isFolder,
                                         std::uint64_t size, Time date)>;
// One item of a listing, as objectEntriesAtPath delivers it: the etag is
// the object's ETag without its quotes (empty for a folder, or when the
// listing names none).
struct S3ListedItem {
  std::string name;
  bool isFolder = false;
  std::uint64_t size = 0;
  Time date;
  std::string etag;
};
using S3ListedItemBlock = std::function<void(const S3ListedItem& item)>;
// ("/" + bucket name, always 0, creation date) → not used.
using S3BucketBlock = std::function<bool(const std::string& path, std::uint64_t zero, Time created)>;
using S3OwnerBlock = std::function<void(const std::string& displayName)>;

// A region name such as "us-east-1"; none when a bucket has no region.
using S3Region = std::optional<std::string>;

class AS3Connection {
 public:
  // Access-key form: ready for the account calls at once.
  AS3Connection(std::string accessKey, std::string secret, std::string endpoint,
                platform::S3ApiFactory clients = {});
  // Bucket form: usable after registerConfigurationForBucket.
  AS3Connection(std::string bucket, std::string accessKey, std::string secret, std::string endpoint,
                platform::S3ApiFactory clients = {});
  ~AS3Connection();
  AS3Connection(const AS3Connection&) = delete;
  AS3Connection& operator=(const AS3Connection&) = delete;

  // Error reply with a service message → Error{domain: message, code: -1,
  // userInfo: the message as description, "HTTPStatus" and "Code"}.
  static Error messageFromAWSError(const Error& error);
  // The region of a custom endpoint URL: cn-north-1 for that region's public
  // host, us-east-1 for anything else.
  static std::string regionWithCustomEndpoint(const std::string& endpoint);
  // The region of a location constraint (case-insensitive); none for unknown
  // texts, "us-east-1" spelled out included.
  static S3Region regionForLocationConstraint(const std::string& constraint);

  // false, with nothing changed, when there is no region.
  bool registerConfigurationForBucket(const std::string& bucket, const S3Region& region);

  // Object operations on the adapter's bucket. objectsAtPath answers EIO
  // without a block; objectIsExist answers Error{"<path> not found", -1}
  // when nothing is below the folder.
  // Every page of a listing is reported to ListingProgress::notePage().
  Status objectsAtPath(const std::string& folderPath, const S3ObjectBlock& onObject);
  // Only the items of the folder whose names begin with `namePrefix`.
  // Entries the folder cannot show as its items (listedName: "f//x",
  // "f/../x", "f/.", a name with a control character or over 255 bytes, a
  // key outside the prefix asked or deeper than one level) are no item: one
  // log line names them, and `unshown`, when given, tells whether there
  // were any.
  Status objectsAtPath(const std::string& folderPath, const std::string& namePrefix,
                       const S3ObjectBlock& onObject, bool* unshown = nullptr);
  // The same listing, each item with its ETag.
  Status objectEntriesAtPath(const std::string& folderPath, const std::string& namePrefix,
                             const S3ListedItemBlock& onItem, bool* unshown = nullptr);
  Status objectAtPath(const std::string& objectPath, const S3ObjectBlock& onObject);
  Status objectIsExist(const std::string& folderPath);
  // Whether the first page of the folder's listing is answered, whatever
  // it holds (an empty bucket included).
  Status folderAnswers(const std::string& folderPath);
  // Whether the folder holds anything besides an empty marker object: keys
  // no listing of a volume shows ("f//x", "f/./x", "f/.") or bytes stored
  // in the marker itself. One listing page.
  Result<bool> holdsMoreThanAnEmptyMarker(const std::string& folderPath);
  // Answers the stored object's size, ETag and date as the upload's own
  // answer gives them. With `keyAbsent` nothing is stored where an object
  // is already (EEXIST); with `versionMatches` nothing is stored over
  // another version (ESTALE) nor where no object is (ENOENT): as far as the
  // service honours the condition.
  Result<platform::S3PutAnswer> putFileAtPath(
      const std::string& localPath, const std::string& mimeType, const std::string& destinationPath,
      const S3ProgressBlock& progress, const platform::S3PutCondition& condition = platform::S3PutCondition::none);
  // Downloads the object into the local file. Tied to a version (an
  // If-Match ETag), the download goes on from the bytes the file holds,
  // which are that version's first bytes; else it starts from an emptied
  // file. Progress adds the length the file had before. A version the
  // object no longer has answers ESTALE.
  Status readFileAtPath(const std::string& objectPath, const std::string& localPath,
                        const S3ProgressBlock& progress, const platform::S3VersionCheck& version = {});
  // Bytes [offset, offset + length) of an object: fewer where the object
  // ends, none past its end. A version the object no longer has answers
  // ESTALE.
  Result<std::string> readRangeAtPath(const std::string& objectPath, std::uint64_t offset, std::uint64_t length,
                                      const platform::S3VersionCheck& version = {});
  Status replicateItemAtPath(const std::string& sourcePath, const std::string& toBucket,
                             const std::string& toPath, bool isDirectory);
  // Copies the object at `sourcePath` (a key ending in "/" included) to
  // `toPath` in the same bucket, only while it is still the version `etag`
  // (empty: any version); another version answers ESTALE and nothing is
  // copied. Answers the copy's ETag (empty when the answer named none).
  Result<std::string> replicateVersionAtPath(const std::string& sourcePath, const std::string& toPath,
                                             const std::string& etag);
  // The object's ETag, size and date as a HEAD request answers them;
  // ENOENT when it is not there. A refusal is told with the service's
  // reason (asked for with a GET of one byte, as a HEAD answer has none).
  Result<platform::S3ObjectHead> headAtPath(const std::string& objectPath);
  // Part `partNumber` of the object's version `etag` as a HEAD with that
  // partNumber answers it (see S3Api::headObjectPart).
  Result<platform::S3PartHead> headPartAtPath(const std::string& objectPath, std::uint64_t partNumber,
                                              const std::string& etag);
  // Every object below the folder (its marker and those of its sub-folders
  // included), as a listing without delimiter names them, in key order:
  // names relative to the folder's key prefix.
  // `goOn`, when given, is asked before each page: once it says no, the
  // listing ends with ETIMEDOUT.
  Status objectsBelowPath(const std::string& folderPath, const std::function<void(const platform::S3ObjectEntry&)>& onObject,
                          const std::function<bool()>& goOn = {});
  Status removeFileAtPath(const std::string& objectPath);
  // Removes the object only while it is the version `etag` (If-Match):
  // another version answers ESTALE and stays, as far as the service
  // honours the condition. A missing object succeeds.
  Status removeVersionAtPath(const std::string& objectPath, const std::string& etag);
  Status removeDirectoryAtPath(const std::string& folderPath);
  Status createDirectoryAtPath(const std::string& folderPath);
  Status makePublicItemAtPath(const std::string& objectPath);
  Status makePrivateItemAtPath(const std::string& objectPath);
  // Aborts the multipart upload `uploadId` of the object `key` (no leading
  // "/"); one the service no longer knows counts as aborted.
  Status abortMultipartUpload(const std::string& key, const std::string& uploadId);
  // key without the leading "/" → link; empty when no client is registered.
  std::string httpLinkAtPath(const std::string& key) const;
  std::string httpTorrentLinkAtPath(const std::string& key) const;
  Status saveTorrentForObjectAtPath(const std::string& key, const std::string& localPath);

  // Calls that name their bucket.
  Status createBucketWithName(const std::string& bucket, const std::string& locationConstraint);
  Status putBucketComplianceWithName(const std::string& bucket);
  Status removeBucketWithName(const std::string& bucket);

  // Calls through a fresh access-key form adapter. locationWithBucketName
  // answers no region (and no error) for a constraint outside the table.
  Status buckets(const S3BucketBlock& onBucket, const S3OwnerBlock& onOwner);
  Result<S3Region> locationWithBucketName(const std::string& bucket);
  Result<std::string> ownerName();
  std::string regionName() const;

  const std::string& accessKey() const { return accessKey_; }
  const std::string& secretKey() const { return secretKey_; }
  const std::string& endpoint() const { return endpoint_; }
  std::string currentBucket() const;

  // The configured client when it is the real one (nullptr before
  // registration in the bucket form, or for another implementation), for
  // tuning its limits.
  std::shared_ptr<platform::S3Client> s3Client() const;

 private:
  std::shared_ptr<platform::S3Api> client() const;
  std::shared_ptr<platform::S3Api> makeClient(const std::string& region) const;

  const std::string accessKey_;
  const std::string secretKey_;
  const std::string endpoint_;
  const platform::S3ApiFactory clients_;
  mutable RankedMutex lock_{lockRank::s3Adapter, "AS3Connection::lock_"};
  std::string currentBucket_;                // guarded by lock_
  std::shared_ptr<platform::S3Api> s3_;      // guarded by lock_
};

}  // namespace korimo

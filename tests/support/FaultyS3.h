// A failure-injecting wrapper around any S3 client (S3Api), after a plan the
// test writes: the n-th call of a kind (counted over every client of the
// plan, from 1) fails with a service error reply, a lost connection, a
// time-out or an unreadable reply; a download may be cut after some bytes
// reached the file; calls of a kind may be slowed down; a listing page may be
// changed before the caller sees it (truncated, its marker dropped or
// repeated); an object read may answer success with other bytes than the
// version holds; an action may run before the n-th call of a kind (to change the
// store in between, or to hold the call until the test lets it go). Object
// reads are recorded with where they started and the version they were tied
// to. The errors are the real client's (s3ReplyError,
// s3TransportError and the XML parser's), so callers see what they would see
// from the service.
//
//   auto plan = std::make_shared<S3Faults>();
//   plan->fail(S3Call::ListObjects, 2, S3Fault::reply(503, "SlowDown", "Please reduce your request rate."));
//   connection->setS3ClientFactory(plan->around(store->clients()));
//
// Threads: the plan may be changed and read by any number of threads;
// `lock_` guards it and is never held while a call or its latency runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/s3/S3Api.h"

namespace korimo::test {

enum class S3Call {
  ListObjects,
  ListBuckets,
  GetBucketLocation,
  CreateBucket,
  DeleteBucket,
  PutBucketCompliance,
  PutObjectFile,
  PutObjectData,
  GetObjectToFd,
  GetObjectRange,
  GetObjectData,
  CopyObject,
  DeleteObject,
  PutObjectAcl,
  AbortMultipartUpload,
  HeadObject,
};

struct S3Fault {
  Error error;
  // Of a download (GetObjectToFd): the bytes of the object from the asked
  // offset on written into the file before the error.
  std::optional<std::size_t> deliveredBytes;
  // Of an object read (GetObjectToFd, GetObjectRange): the read succeeds,
  // with the bytes the version holds there changed by `alter` first (a
  // reply cut short, padded or of other bytes under the same ETag); `error`
  // is then not used.
  std::function<std::string(const std::string& bytes)> alter;

  // An error reply of the service.
  static S3Fault reply(long httpStatus, const std::string& code, const std::string& message);
  // The connection dropped (ECONNRESET) or went quiet (ETIMEDOUT).
  static S3Fault connectionLost();
  static S3Fault timedOut();
  // A reply whose XML cannot be read.
  static S3Fault malformedReply();
  // A download whose connection dropped after `bytes` of the object.
  static S3Fault cutAfter(std::size_t bytes);
  // A read that answers success with the bytes changed by `alter`.
  static S3Fault altered(std::function<std::string(const std::string& bytes)> alter);
};

// One object read (GetObjectToFd or GetObjectRange) as it was asked for.
struct S3ReadRecord {
  S3Call call;
  std::uint64_t offset;
  std::string ifMatch;  // "" when tied to no version
};

class S3Faults : public std::enable_shared_from_this<S3Faults> {
 public:
  // Calls nth … nth + times - 1 of `call` fail with `fault` (times -1: every
  // one from nth on).
  void fail(S3Call call, int nth, S3Fault fault, int times = 1);
  // Forgets every failure planned so far (`fail`).
  void clearFaults();
  // Every later call of `call` waits `delay` first.
  void addLatency(S3Call call, std::chrono::milliseconds delay);
  // `action` runs on the caller's thread before the nth call of `call`
  // (after it was counted, before its latency and fault).
  void before(S3Call call, int nth, std::function<void()> action);
  // The object reads so far, oldest first.
  std::vector<S3ReadRecord> reads() const;
  // The nth listing page (ListObjects) passes through `edit` first.
  void editListPage(int nth, std::function<void(platform::S3ListPage&)> edit);
  // Every later page of a listing asked for `prefix` passes through `edit`
  // (after the nth-page edit, if any).
  void editListPagesOf(const std::string& prefix, std::function<void(platform::S3ListPage&)> edit);
  // Calls of `call` so far, failed ones included.
  int calls(S3Call call) const;

  // Clients of `inner`, each wrapped under this plan.
  platform::S3ApiFactory around(platform::S3ApiFactory inner);

 private:
  friend class FaultyS3;
  struct Rule {
    S3Call call;
    int first;
    int times;
    S3Fault fault;
  };
  // Counts the call, runs its action, waits its latency, and answers its
  // fault and its number.
  std::pair<std::optional<S3Fault>, int> begin(S3Call call);
  void recordRead(S3Call call, std::uint64_t offset, const std::string& ifMatch);
  std::function<void(platform::S3ListPage&)> pageEdit(int nth) const;
  std::function<void(platform::S3ListPage&)> prefixEdit(const std::string& prefix) const;

  mutable std::mutex lock_;
  // protects the following
  std::vector<Rule> rules_;
  std::map<S3Call, std::chrono::milliseconds> latency_;
  std::map<int, std::function<void(platform::S3ListPage&)>> pageEdits_;
  std::map<std::string, std::function<void(platform::S3ListPage&)>> prefixEdits_;
  std::map<S3Call, int> calls_;
  std::map<std::pair<S3Call, int>, std::function<void()>> actions_;
  std::vector<S3ReadRecord> reads_;
};

class FaultyS3 final : public platform::S3Api {
 public:
  FaultyS3(std::shared_ptr<platform::S3Api> inner, std::shared_ptr<S3Faults> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}

  const platform::S3ClientConfig& config() const override { return inner_->config(); }
  Result<platform::S3ListPage> listObjects(const std::string& bucket, const std::string& prefix,
                                           const std::string& delimiter, const std::string& marker) override;
  Result<platform::S3BucketList> listBuckets() override;
  Result<std::string> getBucketLocation(const std::string& bucket) override;
  Status createBucket(const std::string& bucket, const std::string& locationConstraint) override;
  Status deleteBucket(const std::string& bucket) override;
  Status putBucketCompliance(const std::string& bucket, const platform::ComplianceConfiguration& config) override;
  Result<platform::S3PutAnswer> putObjectFile(const std::string& bucket, const std::string& key,
                                              const std::string& localPath, const std::string& contentType,
                                              const platform::S3TransferProgress& progress,
                                              const platform::S3PutCondition& condition) override;
  Status putObjectData(const std::string& bucket, const std::string& key, const std::string& data,
                       const std::string& contentType) override;
  Status getObjectToFd(const std::string& bucket, const std::string& key, int fd, std::uint64_t offset,
                       const platform::S3VersionCheck& version, const platform::S3TransferProgress& progress) override;
  Result<std::string> getObjectRange(const std::string& bucket, const std::string& key, std::uint64_t offset,
                                     std::uint64_t length, const platform::S3VersionCheck& version) override;
  Result<std::string> getObjectData(const std::string& bucket, const std::string& key,
                                    const platform::S3QueryParams& query) override;
  Result<std::string> copyObject(const std::string& bucket, const std::string& key, const std::string& copySource,
                                 const std::string& sourceIfMatch) override;
  Result<platform::S3ObjectHead> headObject(const std::string& bucket, const std::string& key) override;
  Status deleteObject(const std::string& bucket, const std::string& key) override;
  // Planned as a DeleteObject.
  Status deleteObjectVersion(const std::string& bucket, const std::string& key, const std::string& etag) override;
  Status putObjectAcl(const std::string& bucket, const std::string& key, const std::string& cannedAcl) override;
  Status abortMultipartUpload(const std::string& bucket, const std::string& key,
                              const std::string& uploadId) override;

 private:
  // Runs `call` unless the plan makes this call fail.
  template <class Answer, class Call>
  Answer planned(S3Call kind, Call call);

  const std::shared_ptr<platform::S3Api> inner_;
  const std::shared_ptr<S3Faults> plan_;
};

}  // namespace korimo::test

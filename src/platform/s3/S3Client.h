// A small S3 client over libcurl, the real implementation of S3Api (whose
// contract its calls keep): path-style requests (endpoint, bucket, key,
// query), signed with Signature Version 4 (service "s3", the client's region).
// Every call blocks its thread until the exchange has ended and answers a
// value or an Error (see S3Errors.h); a transfer cancelled through its
// progress callback answers canceledByUserError(). Every request that fails
// for good (after its retries, a cancel aside) writes one log line: method,
// bucket, key, query names, and the HTTP status with the service's error
// code and message, or the transport error.
//
// Transfers: a connection that moves less than 1 byte/s for the idle timeout
// fails with ETIMEDOUT, and connecting has its own timeout. A request has no
// total timeout of its own: only one made inside a call with a deadline
// (foundation/CallDeadline.h) has the time left until it, connecting and
// the pauses between its retries included (ETIMEDOUT; past the deadline
// nothing is sent).
// A request whose body was all sent waits for the service's answer up to the
// answer timeout (longer than the idle one) before it fails with ETIMEDOUT,
// so that a slow service is not sent the same bytes again.
// Requests that failed before any byte reached the caller are tried again on
// 500/502/503/504 and dropped connections, with a short back-off. Files above
// the multipart threshold are uploaded in parts; a part that failed for a
// passing reason (isPassingS3Failure: a time-out, a dropped connection, a
// server error or a throttle) is sent again after a pause, up to
// kPartAttempts times, and the parts stored meanwhile are kept. A multipart
// upload given up (a part that failed for good, a failed completion, a
// cancel) is aborted on the server, and the thread's MultipartUploadWatch
// hears of every upload id opened and closed (one whose abort failed stays
// open for its owner to abort later). Parts go up to kParallelParts at
// once; the progress callback is never called on two threads at once. A
// download writes only a successful reply's body into the file; a large one
// goes as several ranged GETs at once (SegmentedDownload.h). A GET whose
// reply disagrees with the object size the caller knows fails with EIO,
// and the connection it came on is closed: bytes of a body longer than its
// Content-Length would otherwise be read as the next reply.
//
// Threads: a client may serve any number of threads at once. Connections are
// reused through a pool of curl handles. Lock: `poolLock_` guards idle_; the
// settings fields are atomics. No lock is held across a request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/RankedMutex.h"
#include "foundation/Result.h"
#include "platform/s3/S3Api.h"
#include "platform/s3/S3Uri.h"
#include "platform/s3/S3Xml.h"
#include "platform/s3/SegmentedDownload.h"
#include "platform/s3/SigV4Signer.h"

typedef void CURL;

namespace korimo::platform {

struct S3Response;

struct S3Request {
  std::string method = "GET";
  std::string bucket;                       // empty: the service itself
  std::string key;                          // raw; empty: the bucket itself
  S3QueryParams query;                      // raw names and values
  S3Headers headers;                        // extra headers, all signed
  std::string body;                         // in-memory body (signed hash)
  int bodyFd = -1;                          // or a file range, streamed unsigned
  std::uint64_t bodyOffset = 0;
  std::uint64_t bodyLength = 0;
  int responseFd = -1;                      // a 2xx body goes here, not into memory
  // Or a 2xx body goes to this, piece by piece: it answers 0 (taken, go on),
  // kEnough (taken what it needs: the request ends there as a success) or
  // an errno (the request fails with it).
  static constexpr int kEnough = -1;
  std::function<int(const char* data, std::size_t n)> responseSink;
  std::uint64_t maxBodyBytes = 0;           // a longer 2xx body in memory fails the request (0: no limit)
  S3TransferProgress progress;              // optional
  std::uint64_t progressBase = 0;           // added to done (parts of an upload)
  std::uint64_t progressTotal = 0;          // replaces the total when non-zero
  // Of a download into responseFd: shown the status and headers of a 2xx
  // reply before its first byte is written; an error ends the request with
  // it (no retry) and nothing written.
  std::function<std::optional<Error>(long status, const S3Response& reply)> checkReply;
  // Of a GET of an object: the size of the version asked for, when known.
  // A 2xx reply that disagrees with it (a 200 of another length, a 206
  // whose Content-Range names another total, a Content-Length other than
  // what the status and range say, a body that ends before or goes on
  // past it) fails with EIO, before its first byte reaches the caller
  // where its headers show it, and its connection is closed, not reused.
  std::optional<std::uint64_t> objectSize;
};

struct S3Response {
  long status = 0;
  std::string body;                                        // unless written to responseFd
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string header(const std::string& lowerName) const;
};

class S3Client final : public S3Api {
 public:
  static constexpr std::uint64_t kDefaultMultipartThreshold = 16ull << 20;
  static constexpr std::uint64_t kDefaultPartSize = 16ull << 20;
  static constexpr std::uint64_t kMaxParts = 10000;
  // Parts of a multipart upload sent at once (each on its own connection),
  // for parts of at least kMinParallelPartSize (the service's minimum part).
  static constexpr std::uint64_t kParallelParts = 4;
  static constexpr std::uint64_t kMinParallelPartSize = 5ull << 20;
  // Sends of one part at most, and the pause before its n-th repeat (n times
  // the part pause).
  static constexpr int kPartAttempts = 5;
  static constexpr std::chrono::seconds kDefaultPartPause{2};
  static constexpr std::chrono::seconds kDefaultAnswerTimeout{120};

  // Answers an EINVAL error when the endpoint is not an http(s) URL.
  static Result<std::shared_ptr<S3Client>> make(S3ClientConfig config);
  // make() as an S3ApiFactory.
  static Result<std::shared_ptr<S3Api>> makeApi(const S3ClientConfig& config);
  ~S3Client() override;
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  const S3ClientConfig& config() const override { return config_; }

  // Tunables (tests shrink them). Safe from any thread.
  void setMultipartThreshold(std::uint64_t threshold, std::uint64_t partSize);
  void setIdleTimeout(std::chrono::seconds idle);
  // The longest wait for the answer of a request whose body was all sent.
  void setAnswerTimeout(std::chrono::seconds answer);
  // The pause before a failed part is sent again (grows with each repeat).
  void setPartRetryPause(std::chrono::milliseconds pause);
  void setConnectTimeout(std::chrono::seconds connect);
  void setMaxAttempts(int attempts);  // 1 = no retries
  // Downloads into a file of at least `minRemaining` bytes (and two
  // segments) go as ranged GETs of `segmentSize` bytes, `streams` at once
  // (see SegmentedDownload.h); streams below 2: one GET.
  void setDownloadSegments(std::uint64_t segmentSize, std::uint64_t minRemaining, unsigned streams);

  // One signed exchange. A non-2xx status answers s3ReplyError (after the
  // retries), so a Response always has a 2xx status.
  Result<S3Response> perform(const S3Request& request);

  Result<S3ListPage> listObjects(const std::string& bucket, const std::string& prefix,
                                 const std::string& delimiter, const std::string& marker) override;
  Result<S3BucketList> listBuckets() override;
  Result<std::string> getBucketLocation(const std::string& bucket) override;
  Status createBucket(const std::string& bucket, const std::string& locationConstraint) override;
  Status deleteBucket(const std::string& bucket) override;
  Status putBucketCompliance(const std::string& bucket, const ComplianceConfiguration& config) override;

  // Multipart above the threshold. The answer's date is the Date header of
  // the PUT (of the completion, for a multipart upload).
  Result<S3PutAnswer> putObjectFile(const std::string& bucket, const std::string& key, const std::string& localPath,
                                    const std::string& contentType, const S3TransferProgress& progress,
                                    const S3PutCondition& condition) override;
  // An upload the server no longer knows (404) counts as aborted.
  Status abortMultipartUpload(const std::string& bucket, const std::string& key,
                              const std::string& uploadId) override;
  Status putObjectData(const std::string& bucket, const std::string& key, const std::string& data,
                       const std::string& contentType) override;
  // A reply from `offset` on must be a 206 that starts there (a service that
  // ignored the Range header is refused with EPROTO, nothing written).
  Status getObjectToFd(const std::string& bucket, const std::string& key, int fd, std::uint64_t offset,
                       const S3VersionCheck& version, const S3TransferProgress& progress) override;
  // A service that answers more than the range (it ignored the Range
  // header) is refused with ENOTSUP once more than `length` bytes have come;
  // nothing longer is kept in memory.
  Result<std::string> getObjectRange(const std::string& bucket, const std::string& key, std::uint64_t offset,
                                     std::uint64_t length, const S3VersionCheck& version) override;
  Result<std::string> getObjectData(const std::string& bucket, const std::string& key,
                                    const S3QueryParams& query = {}) override;
  Result<std::string> copyObject(const std::string& bucket, const std::string& key, const std::string& copySource,
                                 const std::string& sourceIfMatch) override;
  Result<S3ObjectHead> headObject(const std::string& bucket, const std::string& key) override;
  Result<S3PartHead> headObjectPart(const std::string& bucket, const std::string& key, std::uint64_t partNumber,
                                    const std::string& ifMatch) override;
  Status deleteObject(const std::string& bucket, const std::string& key) override;
  Status deleteObjectVersion(const std::string& bucket, const std::string& key, const std::string& etag) override;
  Status putObjectAcl(const std::string& bucket, const std::string& key, const std::string& cannedAcl) override;

 private:
  S3Client(S3ClientConfig config, S3Endpoint endpoint);
  // `replied`: a status line came from the service (or it took the whole
  // body and was slow to answer), whatever became of the request after that.
  Result<S3Response> performOnce(const S3Request& request, bool* retryable, bool* bodyDelivered, bool* replied);
  Result<S3PutAnswer> uploadMultipart(const std::string& bucket, const std::string& key, int fd, std::uint64_t size,
                                      const std::string& contentType, const std::string& md5,
                                      const S3TransferProgress& progress, const S3PutCondition& condition);
  CURL* acquireHandle();
  void releaseHandle(CURL* handle);

  const S3ClientConfig config_;
  const S3Endpoint endpoint_;
  std::atomic<std::uint64_t> multipartThreshold_{kDefaultMultipartThreshold};
  std::atomic<std::uint64_t> partSize_{kDefaultPartSize};
  std::atomic<long> idleSeconds_{30};
  std::atomic<long> answerSeconds_{kDefaultAnswerTimeout.count()};
  std::atomic<long> partPauseMs_{std::chrono::milliseconds(kDefaultPartPause).count()};
  std::atomic<long> connectSeconds_{30};
  std::atomic<int> maxAttempts_{3};
  std::atomic<std::uint64_t> segmentSize_{DownloadSegments{}.size};
  std::atomic<std::uint64_t> segmentMinRemaining_{DownloadSegments{}.minRemaining};
  std::atomic<unsigned> segmentStreams_{DownloadSegments{}.streams};

  RankedMutex poolLock_{lockRank::s3Transfer, "S3Client::poolLock_"};
  // protects the following
  std::vector<CURL*> idle_;
};

}  // namespace korimo::platform

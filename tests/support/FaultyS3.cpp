/*
 * Puts a test's plan of failures between a caller and another S3 client. S3Faults holds the plan
 * and the call counts under one mutex, and around() turns a client factory into one whose clients
 * share that plan. A wrapped request first goes through begin(), which numbers it, runs the
 * planned action, sleeps the latency and picks a fault; without a fault the inner client does the
 * work. Listing pages can be edited afterwards, and object reads can also succeed with changed
 * bytes.
 */
#include "support/FaultyS3.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <thread>

#include "platform/s3/S3Errors.h"
#include "platform/s3/S3Xml.h"

namespace korimo::test {

// The code and message go into the XML unescaped, so a text with & or < must come already escaped.
S3Fault S3Fault::reply(long httpStatus, const std::string& code, const std::string& message) {
  return {platform::s3ReplyError(httpStatus, "<Error><Code>" + code + "</Code><Message>" + message +
                                                 "</Message></Error>"),
          std::nullopt, nullptr};
}

S3Fault S3Fault::connectionLost() { return {platform::s3TransportError(CURLE_RECV_ERROR, ""), std::nullopt, nullptr}; }

S3Fault S3Fault::timedOut() { return {platform::s3TransportError(CURLE_OPERATION_TIMEDOUT, ""), std::nullopt, nullptr}; }

S3Fault S3Fault::malformedReply() {
  auto parsed = platform::parseListObjects("<ListBucketResult><IsTruncated>true</IsTrunc");
  return {parsed ? makeError(posixErrorDomain, EIO, "unreadable reply") : parsed.error(), std::nullopt, nullptr};
}

// Only getObjectToFd looks at the byte count; on other calls this acts like connectionLost(), as
// it does with 0 bytes.
S3Fault S3Fault::cutAfter(std::size_t bytes) { return {connectionLost().error, bytes, nullptr}; }

// Calls other than getObjectToFd and getObjectRange do not look at alter and fail with the error
// set here.
S3Fault S3Fault::altered(std::function<std::string(const std::string& bytes)> alter) {
  return {makeError(posixErrorDomain, EIO, "unused"), std::nullopt, std::move(alter)};
}

// Call counts, latencies, page edits and actions stay. Numbering therefore goes on: after three
// calls of a kind, a new fail() for nth 1 with times 1 matches nothing, as the next call is number
// 4.
void S3Faults::clearFaults() {
  std::lock_guard<std::mutex> hold(lock_);
  rules_.clear();
}

void S3Faults::fail(S3Call call, int nth, S3Fault fault, int times) {
  std::lock_guard<std::mutex> hold(lock_);
  rules_.push_back({call, nth, times, std::move(fault)});
}

void S3Faults::addLatency(S3Call call, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> hold(lock_);
  latency_[call] = delay;
}

void S3Faults::editListPage(int nth, std::function<void(platform::S3ListPage&)> edit) {
  std::lock_guard<std::mutex> hold(lock_);
  pageEdits_[nth] = std::move(edit);
}

void S3Faults::editListPagesOf(const std::string& prefix, std::function<void(platform::S3ListPage&)> edit) {
  std::lock_guard<std::mutex> hold(lock_);
  prefixEdits_[prefix] = std::move(edit);
}

int S3Faults::calls(S3Call call) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

// The plan must be owned by a shared_ptr, or shared_from_this() throws. The factory and the
// clients it makes keep the plan alive, and calls of separate clients add to the same counts.
platform::S3ApiFactory S3Faults::around(platform::S3ApiFactory inner) {
  auto plan = shared_from_this();
  return [plan, inner = std::move(inner)](const platform::S3ClientConfig& config)
             -> Result<std::shared_ptr<platform::S3Api>> {
    auto made = inner(config);
    if (!made) return made.error();
    return std::shared_ptr<platform::S3Api>(std::make_shared<FaultyS3>(std::move(made).value(), plan));
  };
}

// A second action for the same kind and number replaces the first. An action can run only once,
// since counts never go back.
void S3Faults::before(S3Call call, int nth, std::function<void()> action) {
  std::lock_guard<std::mutex> hold(lock_);
  actions_[{call, nth}] = std::move(action);
}

std::vector<S3ReadRecord> S3Faults::reads() const {
  std::lock_guard<std::mutex> hold(lock_);
  return reads_;
}

void S3Faults::recordRead(S3Call call, std::uint64_t offset, const std::string& ifMatch) {
  std::lock_guard<std::mutex> hold(lock_);
  reads_.push_back({call, offset, ifMatch});
}

// Copies what applies to this call under the lock and acts on it after releasing it, so an action
// can block or call fail() on the same plan without a deadlock. The fault is already chosen by
// then: a rule added by the action can only hit later calls.
std::pair<std::optional<S3Fault>, int> S3Faults::begin(S3Call call) {
  std::optional<S3Fault> fault;
  std::chrono::milliseconds delay{0};
  std::function<void()> action;
  int n = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    n = ++calls_[call];
    if (auto it = actions_.find({call, n}); it != actions_.end()) action = it->second;
    if (auto it = latency_.find(call); it != latency_.end()) delay = it->second;
    for (const Rule& rule : rules_) {
      // With first 2 and times 3 the calls 2, 3 and 4 match, since n must stay below 5; a negative
      // times has no upper end. The first matching rule in the order of the fail() calls wins.
      if (rule.call == call && n >= rule.first && (rule.times < 0 || n < rule.first + rule.times)) {
        fault = rule.fault;
        break;
      }
    }
  }
  if (action) action();
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  return {std::move(fault), n};
}

std::function<void(platform::S3ListPage&)> S3Faults::pageEdit(int nth) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = pageEdits_.find(nth);
  return it == pageEdits_.end() ? nullptr : it->second;
}

std::function<void(platform::S3ListPage&)> S3Faults::prefixEdit(const std::string& prefix) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = prefixEdits_.find(prefix);
  return it == prefixEdits_.end() ? nullptr : it->second;
}

// A planned fault returns before the inner client is touched, so the request never reaches the
// store. Answer is named by the caller because it cannot be deduced from the arguments.
template <class Answer, class Call>
Answer FaultyS3::planned(S3Call kind, Call call) {
  auto fault = plan_->begin(kind).first;
  if (fault) return fault->error;
  return call();
}

// Calls begin() directly because it needs the call's number for pageEdit(). Failed listings are
// counted too: when call 1 fails, the retry is number 2 and gets the edit planned for 2.
Result<platform::S3ListPage> FaultyS3::listObjects(const std::string& bucket, const std::string& prefix,
                                                   const std::string& delimiter, const std::string& marker) {
  auto [fault, n] = plan_->begin(S3Call::ListObjects);
  if (fault) return fault->error;
  auto page = inner_->listObjects(bucket, prefix, delimiter, marker);
  if (page) {
    if (auto edit = plan_->pageEdit(n)) edit(*page);
    if (auto edit = plan_->prefixEdit(prefix)) edit(*page);
  }
  return page;
}

Result<platform::S3BucketList> FaultyS3::listBuckets() {
  return planned<Result<platform::S3BucketList>>(S3Call::ListBuckets, [&] { return inner_->listBuckets(); });
}

Result<std::string> FaultyS3::getBucketLocation(const std::string& bucket) {
  return planned<Result<std::string>>(S3Call::GetBucketLocation,
                                      [&] { return inner_->getBucketLocation(bucket); });
}

Status FaultyS3::createBucket(const std::string& bucket, const std::string& locationConstraint) {
  return planned<Status>(S3Call::CreateBucket, [&] { return inner_->createBucket(bucket, locationConstraint); });
}

Status FaultyS3::deleteBucket(const std::string& bucket) {
  return planned<Status>(S3Call::DeleteBucket, [&] { return inner_->deleteBucket(bucket); });
}

Status FaultyS3::putBucketCompliance(const std::string& bucket, const platform::ComplianceConfiguration& config) {
  return planned<Status>(S3Call::PutBucketCompliance,
                         [&] { return inner_->putBucketCompliance(bucket, config); });
}

Result<platform::S3PutAnswer> FaultyS3::putObjectFile(const std::string& bucket, const std::string& key,
                                                      const std::string& localPath, const std::string& contentType,
                                                      const platform::S3TransferProgress& progress,
                                                      const platform::S3PutCondition& condition) {
  return planned<Result<platform::S3PutAnswer>>(S3Call::PutObjectFile, [&] {
    return inner_->putObjectFile(bucket, key, localPath, contentType, progress, condition);
  });
}

Status FaultyS3::putObjectData(const std::string& bucket, const std::string& key, const std::string& data,
                               const std::string& contentType) {
  return planned<Status>(S3Call::PutObjectData,
                         [&] { return inner_->putObjectData(bucket, key, data, contentType); });
}

// Without a fault the inner client writes into fd. With alter or a byte count the bytes are
// fetched here through the inner client's getObjectRange, which bypasses the plan: that helper
// read is neither counted nor recorded.
Status FaultyS3::getObjectToFd(const std::string& bucket, const std::string& key, int fd, std::uint64_t offset,
                               const platform::S3VersionCheck& version,
                               const platform::S3TransferProgress& progress) {
  // Recorded before begin(), so reads that are made to fail are listed too, and an action run
  // there already finds this read in reads().
  plan_->recordRead(S3Call::GetObjectToFd, offset, version.ifMatch);
  auto fault = plan_->begin(S3Call::GetObjectToFd).first;
  if (!fault) return inner_->getObjectToFd(bucket, key, fd, offset, version, progress);
  // The length asked for is the largest value minus the offset: it covers the rest of the object
  // while offset plus length cannot overflow.
  if (fault->alter) {
    // The version's bytes from the offset on, changed, as a success.
    auto rest = inner_->getObjectRange(bucket, key, offset, std::numeric_limits<std::uint64_t>::max() - offset,
                                       version);
    if (!rest) return rest.error();
    const std::string bytes = fault->alter(*rest);
    // write() may take only part of the bytes, so the loop goes on from where it stopped; an
    // interrupted call is repeated, and a zero result becomes EIO, which keeps the loop from
    // spinning.
    for (std::size_t done = 0; done < bytes.size();) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return posixError(n < 0 ? errno : EIO);
      done += static_cast<std::size_t>(n);
    }
    if (progress && !bytes.empty()) (void)progress(bytes.size(), bytes.size());
    return Status::success();
  }
  if (fault->deliveredBytes && *fault->deliveredBytes > 0) {
    // The same reply as far as it goes: tied to the same version.
    auto rest = inner_->getObjectRange(bucket, key, offset, std::numeric_limits<std::uint64_t>::max() - offset,
                                       version);
    if (!rest) return rest.error();
    // A cut beyond the end is capped: with 10 bytes planned and 4 left in the object, 4 are
    // written and the error still follows.
    const std::size_t length = std::min(*fault->deliveredBytes, rest->size());
    for (std::size_t done = 0; done < length;) {
      ssize_t n = ::write(fd, rest->data() + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return posixError(n < 0 ? errno : EIO);
      done += static_cast<std::size_t>(n);
    }
    if (progress && length > 0) (void)progress(length, rest->size());
  }
  return fault->error;
}

Result<std::string> FaultyS3::getObjectRange(const std::string& bucket, const std::string& key,
                                             std::uint64_t offset, std::uint64_t length,
                                             const platform::S3VersionCheck& version) {
  plan_->recordRead(S3Call::GetObjectRange, offset, version.ifMatch);
  auto fault = plan_->begin(S3Call::GetObjectRange).first;
  if (!fault) return inner_->getObjectRange(bucket, key, offset, length, version);
  // A byte count is ignored here, so a cutAfter fault gives just its error and no partial text.
  if (!fault->alter) return fault->error;
  auto bytes = inner_->getObjectRange(bucket, key, offset, length, version);
  if (!bytes) return bytes.error();
  return fault->alter(*bytes);
}

// Leaves no record in reads(), unlike the two reads above.
Result<std::string> FaultyS3::getObjectData(const std::string& bucket, const std::string& key,
                                            const platform::S3QueryParams& query) {
  return planned<Result<std::string>>(S3Call::GetObjectData,
                                      [&] { return inner_->getObjectData(bucket, key, query); });
}

Result<std::string> FaultyS3::copyObject(const std::string& bucket, const std::string& key,
                                         const std::string& copySource, const std::string& sourceIfMatch) {
  return planned<Result<std::string>>(S3Call::CopyObject,
                                      [&] { return inner_->copyObject(bucket, key, copySource, sourceIfMatch); });
}

Result<platform::S3ObjectHead> FaultyS3::headObject(const std::string& bucket, const std::string& key) {
  return planned<Result<platform::S3ObjectHead>>(S3Call::HeadObject, [&] { return inner_->headObject(bucket, key); });
}

Status FaultyS3::deleteObject(const std::string& bucket, const std::string& key) {
  return planned<Status>(S3Call::DeleteObject, [&] { return inner_->deleteObject(bucket, key); });
}

// Shares the DeleteObject count: a deleteObject followed by this call are numbers 1 and 2, so a
// fault for nth 2 hits this one.
Status FaultyS3::deleteObjectVersion(const std::string& bucket, const std::string& key, const std::string& etag) {
  return planned<Status>(S3Call::DeleteObject, [&] { return inner_->deleteObjectVersion(bucket, key, etag); });
}

Status FaultyS3::putObjectAcl(const std::string& bucket, const std::string& key, const std::string& cannedAcl) {
  return planned<Status>(S3Call::PutObjectAcl, [&] { return inner_->putObjectAcl(bucket, key, cannedAcl); });
}

Status FaultyS3::abortMultipartUpload(const std::string& bucket, const std::string& key,
                                      const std::string& uploadId) {
  return planned<Status>(S3Call::AbortMultipartUpload,
                         [&] { return inner_->abortMultipartUpload(bucket, key, uploadId); });
}

}  // namespace korimo::test

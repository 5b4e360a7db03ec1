#include "platform/s3/S3Client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "foundation/CallDeadline.h"
#include "foundation/Clock.h"
#include "foundation/Log.h"
#include "foundation/OwnFile.h"
#include "foundation/RankedMutex.h"
#include "foundation/Unicode.h"
#include "platform/http/CurlSetup.h"
#include "platform/http/ServiceLink.h"
#include "platform/s3/ContentTags.h"
#include "platform/s3/MultipartUploadWatch.h"
#include "platform/s3/S3Errors.h"

namespace korimo::platform {
namespace {

constexpr std::size_t kMaxIdleHandles = 16;
constexpr std::size_t kMaxErrorBody = 1 << 20;
constexpr long kUploadBufferSize = 1L << 20;
// Receive buffer of downloads into a file: fewer, larger writes and progress
// calls than curl's default of 16 KiB.
constexpr long kDownloadBufferSize = 512L << 10;

// A wait this long for any reply is the service not answering, whoever cut
// it (a live service answers in far less); shorter when the client's own
// connection limit is.
constexpr std::chrono::seconds kUnansweredWait{10};

// State of one attempt of one request, shared with the curl callbacks.
struct Transfer {
  const S3Request* request = nullptr;
  CURL* handle = nullptr;
  bool isUpload = false;
  bool isDownload = false;
  std::uint64_t sent = 0;  // body bytes handed to curl
  long status = 0;         // from the last status line
  S3Response response;
  std::uint64_t written = 0;  // bytes written into responseFd
  int writeErrno = 0;
  int readErrno = 0;
  bool bodyTooLong = false;  // a successful body passed request->maxBodyBytes
  bool sinkReached = false;  // request->responseSink was given bytes
  bool sinkEnough = false;   // it took what it needed
  bool cancelled = false;
  bool replyChecked = false;            // request->checkReply has seen the reply
  std::optional<Error> replyRefused;    // what it answered
  // Of a request that names the object's size (request->objectSize): the
  // reply's headers were checked against it, the body length they promise,
  // and what disagreed ("" while nothing did).
  bool lengthChecked = false;
  std::optional<std::uint64_t> promisedBody;
  std::string lengthProblem;
  std::uint64_t lastDone = ~0ull;
  std::uint64_t lastTotal = ~0ull;
  // The stall watch of a request with a body (see stalledNow).
  std::uint64_t bodyLength = 0;
  std::chrono::seconds idleLimit{0};
  std::chrono::seconds answerLimit{0};
  std::chrono::steady_clock::time_point lastMove{};
  curl_off_t movedUp = -1;
  curl_off_t movedDown = -1;
  long movedStatus = 0;
  bool stalled = false;
  bool stalledAwaitingAnswer = false;  // all of the body was sent, no answer came
  // The watch of the call this request serves (CallDeadline.h): bytes or a
  // status line moving are progress of the call; its deadline passing with
  // none ends the transfer.
  bool inCall = false;
  curl_off_t callUp = 0;
  curl_off_t callDown = 0;
  long callStatus = 0;
  bool cutByCall = false;
  // The outage watch of a request without a body: no reply at all within
  // `unansweredLimit` of its start is told to the service-link watch while
  // the request still waits, before the error it ends with reaches anyone.
  std::chrono::steady_clock::time_point started{};
  std::chrono::seconds unansweredLimit{0};
  bool toldUnanswered = false;
};

bool isSuccess(long status) { return status >= 200 && status < 300; }

std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const S3Request& r = *t->request;
  const std::uint64_t length = r.bodyFd >= 0 ? r.bodyLength : r.body.size();
  const std::uint64_t left = length - std::min(length, t->sent);
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
  if (want == 0) return 0;
  if (r.bodyFd < 0) {
    std::memcpy(buffer, r.body.data() + t->sent, want);
    t->sent += want;
    return want;
  }
  for (;;) {
    ssize_t n = ::pread(r.bodyFd, buffer, want, static_cast<off_t>(r.bodyOffset + t->sent));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A file that shrank while it was being sent cannot fill the announced length.
      t->readErrno = n < 0 ? errno : EIO;
      return CURL_READFUNC_ABORT;
    }
    t->sent += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

int onSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  t->sent = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

std::size_t onHeader(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string line(buffer, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after "100 Continue" or a retry of curl's own).
    t->response.headers.clear();
    auto sp = line.find(' ');
    t->status = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    t->response.headers.emplace_back(unicode::asciiLowercased(trimmed(line.substr(0, colon))),
                                     trimmed(line.substr(colon + 1)));
  }
  return n;
}

// A header value as a whole unsigned number; none when it is absent or not one.
std::optional<std::uint64_t> wholeNumber(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) {
    return std::nullopt;
  }
  return std::strtoull(text.c_str(), nullptr, 10);
}

// "bytes <first>-<last>/<total>" of a 206 reply; none when it cannot be read.
struct ReplyRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
};
std::optional<ReplyRange> replyRange(const std::string& header) {
  const auto space = header.find(' ');
  const auto dash = header.find('-');
  const auto slash = header.find('/');
  if (header.rfind("bytes ", 0) != 0 || dash == std::string::npos || slash == std::string::npos || dash < space ||
      slash < dash) {
    return std::nullopt;
  }
  auto first = wholeNumber(header.substr(space + 1, dash - space - 1));
  auto last = wholeNumber(header.substr(dash + 1, slash - dash - 1));
  auto total = wholeNumber(header.substr(slash + 1));
  if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
  return ReplyRange{*first, *last, *total};
}

// The headers of a 2xx reply against the object size the request names:
// what disagrees ("" when nothing does); sets the body length they promise.
std::string lengthDisagreement(Transfer& t, long status, std::uint64_t size) {
  const std::string contentLength = t.response.header("content-length");
  const std::optional<std::uint64_t> announced = wholeNumber(contentLength);
  if (status == 206) {
    const std::string header = t.response.header("content-range");
    const std::optional<ReplyRange> range = replyRange(header);
    if (!range) return "a range reply with the range \"" + header + "\"";
    if (range->total != size) {
      return "the reply names an object of " + std::to_string(range->total) + " bytes, the version holds " +
             std::to_string(size);
    }
    t.promisedBody = range->last - range->first + 1;
  } else if (status == 200) {
    t.promisedBody = size;
  } else {
    return {};
  }
  if (!contentLength.empty() && announced != t.promisedBody) {
    return "the reply announces " + contentLength + " bytes where " + std::to_string(*t.promisedBody) +
           " were to come";
  }
  return {};
}

// Checks the headers of a 2xx reply once, on its first body bytes (or its
// end when it has none); false when they disagree with the object's size.
bool lengthAgrees(Transfer& t, long status) {
  if (!t.request->objectSize || !isSuccess(status)) return true;
  if (!t.lengthChecked) {
    t.lengthChecked = true;
    t.lengthProblem = lengthDisagreement(t, status, *t.request->objectSize);
  }
  return t.lengthProblem.empty();
}

// At the end of an exchange that went through: the body that came against
// the length its headers promised.
void checkBodyLength(Transfer& t, long status) {
  if (!lengthAgrees(t, status) || !t.promisedBody || t.sinkEnough) return;
  const bool inMemory = t.request->responseFd < 0 && !t.request->responseSink;
  const std::uint64_t came = inMemory ? t.response.body.size() : t.written;
  if (came != *t.promisedBody) {
    t.lengthProblem = "the reply brought " + std::to_string(came) + " of " + std::to_string(*t.promisedBody) +
                      " bytes";
  }
}

std::size_t onWrite(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  t->status = status;
  // A reply that disagrees with the object's size: none of it is taken.
  if (!lengthAgrees(*t, status)) return 0;
  // More than promised is not this version's either.
  if (t->promisedBody && isSuccess(status)) {
    const bool inMemory = t->request->responseFd < 0 && !t->request->responseSink;
    const std::uint64_t had = inMemory ? t->response.body.size() : t->written;
    if (had + n > *t->promisedBody) {
      t->lengthProblem = "the reply brought more than its " + std::to_string(*t->promisedBody) + " bytes";
      return 0;
    }
  }
  if (isSuccess(status) && (t->request->responseFd >= 0 || t->request->responseSink)) {
    if (!t->replyChecked) {
      t->replyChecked = true;
      if (t->request->checkReply) t->replyRefused = t->request->checkReply(status, t->response);
      if (t->replyRefused) return 0;  // aborts the transfer
    }
    if (t->request->responseSink) {
      // Bytes reached the caller: the request is never sent again as it is.
      t->sinkReached = true;
      const int taken = t->request->responseSink(buffer, n);
      if (taken == 0) {
        t->written += n;
        return n;
      }
      // Either way the transfer ends here.
      if (taken == S3Request::kEnough) {
        t->sinkEnough = true;
      } else {
        t->writeErrno = taken;
      }
      return 0;
    }
    std::size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(t->request->responseFd, buffer + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        t->writeErrno = w < 0 ? errno : EIO;
        return 0;  // aborts the transfer
      }
      done += static_cast<std::size_t>(w);
    }
    t->written += n;
    return n;
  }
  // An error reply (or an in-memory body) never reaches the caller's file.
  const std::uint64_t limit = t->request->maxBodyBytes;
  if (isSuccess(status) && limit != 0 && t->response.body.size() + n > limit) {
    t->bodyTooLong = true;
    return 0;  // aborts the transfer
  }
  if (isSuccess(status) || t->response.body.size() < kMaxErrorBody) t->response.body.append(buffer, n);
  return n;
}

// The stall watch of a request with a body, in place of curl's low-speed
// limit (which also counts the wait for the answer): while the body goes out
// or the answer comes in, no byte for the idle limit fails the request; once
// the whole body was sent and before the status line came, the service gets
// the longer answer limit, so that a slow answer is not taken for a dead
// connection and the same bytes sent again.
bool stalledNow(Transfer& t, curl_off_t dlNow, curl_off_t ulNow) {
  const auto now = std::chrono::steady_clock::now();
  // A status line counts as movement too (a reply may have no body).
  if (ulNow != t.movedUp || dlNow != t.movedDown || t.status != t.movedStatus ||
      t.lastMove == std::chrono::steady_clock::time_point{}) {
    t.movedUp = ulNow;
    t.movedDown = dlNow;
    t.movedStatus = t.status;
    t.lastMove = now;
    return false;
  }
  const bool awaitingAnswer = static_cast<std::uint64_t>(ulNow) >= t.bodyLength && t.status == 0;
  if (now - t.lastMove < (awaitingAnswer ? t.answerLimit : t.idleLimit)) return false;
  t.stalled = true;
  t.stalledAwaitingAnswer = awaitingAnswer;
  return true;
}

// The call's watch: what moved is progress of the call; a call whose
// deadline passed with nothing moving ends the transfer.
bool callStalled(Transfer& t, curl_off_t dlNow, curl_off_t ulNow) {
  if (!t.inCall) return false;
  if (ulNow != t.callUp || dlNow != t.callDown || t.status != t.callStatus) {
    t.callUp = ulNow;
    t.callDown = dlNow;
    t.callStatus = t.status;
    noteCallProgress();
    return false;
  }
  if (!callDeadlinePassed()) return false;
  t.cutByCall = true;
  return true;
}

// A request without a body that has had no reply at all (no status line,
// no byte) for the unanswered limit: the service is out of reach, and is
// said to be now, once per request, not when the request gives up (its
// caller may answer its own error first). A reply ends the outage again.
void watchUnanswered(Transfer& t, curl_off_t dlNow) {
  if (t.isUpload || t.toldUnanswered || t.status != 0 || dlNow != 0 || t.unansweredLimit.count() <= 0) return;
  if (std::chrono::steady_clock::now() - t.started < t.unansweredLimit) return;
  t.toldUnanswered = true;
  noteServiceUnreachable("The service did not answer within " + std::to_string(t.unansweredLimit.count()) +
                         " seconds");
}

int onProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
  auto* t = static_cast<Transfer*>(user);
  const S3Request& r = *t->request;
  watchUnanswered(*t, dlNow);
  if (callStalled(*t, dlNow, ulNow)) return 1;
  if (t->isUpload && stalledNow(*t, dlNow, ulNow)) return 1;
  if (!r.progress) return 0;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  if (t->isUpload) {
    done = r.progressBase + static_cast<std::uint64_t>(ulNow);
    total = r.progressTotal ? r.progressTotal : static_cast<std::uint64_t>(ulTotal);
    if (total == 0) return 0;
  } else if (t->isDownload) {
    if (!isSuccess(t->status)) return 0;  // the body of an error is no progress
    done = r.progressBase + static_cast<std::uint64_t>(dlNow);
    total = r.progressTotal ? r.progressTotal : static_cast<std::uint64_t>(dlTotal);
    if (total == 0 && done == 0) return 0;
  } else {
    return 0;
  }
  if (done == t->lastDone && total == t->lastTotal) return 0;
  t->lastDone = done;
  t->lastTotal = total;
  if (!r.progress(done, total)) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

bool retryableCurlCode(CURLcode code) {
  return code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING ||
         code == CURLE_PARTIAL_FILE;
}

bool retryableStatus(long status) {
  return status == 500 || status == 502 || status == 503 || status == 504;
}

// Text from outside (keys, the service's message) kept to one log line.
std::string oneLine(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// "GET bucket/key?name&name": what was asked, without the values of the
// query (markers, prefixes and upload ids only make the line long).
std::string requestText(const S3Request& r) {
  std::string text = r.method + " " + (r.bucket.empty() ? std::string("(the account)") : r.bucket);
  if (!r.key.empty()) text += "/" + r.key;
  char separator = '?';
  for (const auto& [name, value] : r.query) {
    text += separator + name;
    separator = '&';
  }
  return oneLine(text);
}

// One log line per request that failed for good (after its retries).
void logFailedRequest(const S3Request& r, const Error& error) {
  std::string line = "S3 request failed: " + requestText(r) + ": ";
  auto status = error.userInfo.find("HTTPStatus");
  if (status != error.userInfo.end()) {
    line += "HTTP " + status->second;
    if (auto code = error.userInfo.find("Code"); code != error.userInfo.end()) line += " " + code->second;
    auto message = error.userInfo.find("Message");
    line += message != error.userInfo.end() ? ": " + message->second : std::string(" (no error message)");
  } else {
    line += error.localizedDescription();
  }
  writeLog(oneLine(line));
}

// The request every call starts from: a method on a bucket (empty: the
// service itself) or an object, with sub-resources or parameters.
S3Request requestFor(std::string method, const std::string& bucket, const std::string& key = {},
                     S3QueryParams query = {}) {
  S3Request r;
  r.method = std::move(method);
  r.bucket = bucket;
  r.key = key;
  r.query = std::move(query);
  return r;
}

// 416: the asked range starts at or past the end of the object.
bool isRangeNotSatisfiable(const Error& error) { return error.domain == kS3ErrorDomain && error.code == 416; }

// The request of a GET of an object, tied to `version` when it names one.
S3Request objectGet(const std::string& bucket, const std::string& key, const S3VersionCheck& version) {
  S3Request r = requestFor("GET", bucket, key);
  if (!version.ifMatch.empty()) r.headers.emplace_back("if-match", version.ifMatch);
  return r;
}

// An ETag in the quoted form of the If-Match header.
std::string quotedETag(const std::string& etag) { return "\"" + unquotedETag(etag) + "\""; }

// The header that ties a request storing an object to `condition`.
void addPutCondition(S3Request& r, const S3PutCondition& condition) {
  if (condition.kind == S3PutCondition::Kind::keyAbsent) r.headers.emplace_back("if-none-match", "*");
  if (condition.kind == S3PutCondition::Kind::versionMatches) {
    r.headers.emplace_back("if-match", quotedETag(condition.etag));
  }
}

// What a call answers when only success counts.
Status statusOf(const Result<S3Response>& reply) {
  if (!reply) return reply.error();
  return Status::success();
}

// What a call answers that reads its reply's body with `parse`.
template <class Parse>
auto parsedBody(const Result<S3Response>& reply, Parse parse) -> decltype(parse(std::string())) {
  if (!reply) return reply.error();
  return parse(reply->body);
}

// The Date header of a reply; none when it has none that can be read.
std::optional<Time> replyDate(const S3Response& reply) {
  const std::string date = reply.header("date");
  if (date.empty()) return std::nullopt;
  const time_t seconds = curl_getdate(date.c_str(), nullptr);
  if (seconds < 0) return std::nullopt;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(seconds)));
}

// The ETag of a copy's answer (CopyObjectResult), without its quotes; empty
// when it names none.
std::string copiedETag(const std::string& xml) {
  const auto open = xml.find("<ETag>");
  if (open == std::string::npos) return {};
  const auto start = open + 6;
  const auto close = xml.find("</ETag>", start);
  if (close == std::string::npos) return {};
  std::string text = xml.substr(start, close - start);
  for (const char* quote : {"&quot;", "&#34;"}) {
    for (auto at = text.find(quote); at != std::string::npos; at = text.find(quote)) {
      text.replace(at, std::strlen(quote), "\"");
    }
  }
  return unquotedETag(text);
}

}  // namespace

std::string S3Response::header(const std::string& lowerName) const {
  for (const auto& [name, value] : headers) {
    if (name == lowerName) return value;
  }
  return {};
}

Result<std::shared_ptr<S3Client>> S3Client::make(S3ClientConfig config) {
  S3Endpoint endpoint = parseS3Endpoint(config.endpoint);
  if (!endpoint.ok) {
    return makeError(posixErrorDomain, EINVAL, "Not a service address: " + config.endpoint);
  }
  ensureCurlInitialised();
  return std::shared_ptr<S3Client>(new S3Client(std::move(config), std::move(endpoint)));
}

Result<std::shared_ptr<S3Api>> S3Client::makeApi(const S3ClientConfig& config) {
  auto client = make(config);
  if (!client) return client.error();
  return std::shared_ptr<S3Api>(std::move(client).value());
}

S3Client::S3Client(S3ClientConfig config, S3Endpoint endpoint)
    : config_(std::move(config)), endpoint_(std::move(endpoint)) {}

S3Client::~S3Client() {
  std::lock_guard hold(poolLock_);
  for (CURL* h : idle_) curl_easy_cleanup(h);
  idle_.clear();
}

void S3Client::setMultipartThreshold(std::uint64_t threshold, std::uint64_t partSize) {
  multipartThreshold_ = std::max<std::uint64_t>(threshold, 1);
  partSize_ = std::max<std::uint64_t>(partSize, 1);
}
void S3Client::setIdleTimeout(std::chrono::seconds idle) { idleSeconds_ = std::max<long>(1, idle.count()); }
void S3Client::setAnswerTimeout(std::chrono::seconds answer) { answerSeconds_ = std::max<long>(1, answer.count()); }
void S3Client::setPartRetryPause(std::chrono::milliseconds pause) { partPauseMs_ = std::max<long>(0, pause.count()); }
void S3Client::setConnectTimeout(std::chrono::seconds c) { connectSeconds_ = std::max<long>(1, c.count()); }
void S3Client::setMaxAttempts(int attempts) { maxAttempts_ = std::max(1, attempts); }
void S3Client::setDownloadSegments(std::uint64_t segmentSize, std::uint64_t minRemaining, unsigned streams) {
  segmentSize_ = std::max<std::uint64_t>(segmentSize, 1);
  segmentMinRemaining_ = minRemaining;
  segmentStreams_ = streams;
}

CURL* S3Client::acquireHandle() {
  CURL* handle = nullptr;
  for (;;) {
    {
      std::lock_guard hold(poolLock_);
      if (!idle_.empty()) {
        handle = idle_.back();
        idle_.pop_back();
      }
    }
    // Bytes that came on an idle connection after its last complete reply
    // would be taken as the answer to this request: it goes, and another
    // handle (or a new connection) serves.
    if (handle == nullptr || !keptConnectionHoldsUnaskedBytes(handle)) break;
    curl_easy_cleanup(handle);
    handle = nullptr;
  }
  if (handle == nullptr) {
    handle = curl_easy_init();
  } else {
    curl_easy_reset(handle);  // keeps the handle's live connections
  }
  if (handle != nullptr) applyCurlDefaults(handle);
  return handle;
}

void S3Client::releaseHandle(CURL* handle) {
  {
    std::lock_guard hold(poolLock_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(handle);
}

namespace {

// Tells the service-link watch what the exchange showed: a reply of any
// status is the service answering; a refused connection, an unknown host,
// or no reply at all in time (a connection never made, a TLS handshake
// that stalled, a request sent and never answered) is the service out of
// reach.
// A request that got a status line and was then cut (a slow transfer, a
// body cut short), or whose whole body was taken and the answer was slow,
// says nothing either way. Nor does one cut early by the
// call's deadline, before it had waited `kUnansweredWait` (or the client's
// connection limit, when shorter): the call ran out of time, not the
// service out of reach.
void noteServiceLink(const Result<S3Response>& result, bool replied, std::chrono::steady_clock::duration waited,
                     std::chrono::seconds connectLimit) {
  if (result.ok() || result.error().domain == kS3ErrorDomain) {
    noteServiceAnswered();
    return;
  }
  if (replied) return;
  const Error& error = result.error();
  if (error.domain != posixErrorDomain) return;
  if (error.code == ETIMEDOUT && isCallDeadlineError(error) && waited < std::min(kUnansweredWait, connectLimit)) {
    return;
  }
  if (error.code == ECONNREFUSED || error.code == EHOSTUNREACH || error.code == ENETUNREACH ||
      error.code == ETIMEDOUT) {
    noteServiceUnreachable(error.localizedDescription());
  }
}

// The request as signed for the service: every header it carries ("host"
// among them), the Authorization value, and the URL it goes to.
struct SignedRequest {
  SigV4Request sig;
  std::string authorization;
  std::string url;
};

SignedRequest signedRequest(const S3Request& request, const S3Endpoint& endpoint, const S3ClientConfig& config) {
  SignedRequest signedReq;
  SigV4Request& sig = signedReq.sig;
  sig.method = request.method;
  sig.path = s3RequestPath(request.bucket, request.key);
  sig.query = request.query;
  sig.headers.emplace_back("host", endpoint.hostHeader);
  for (const auto& h : request.headers) sig.headers.push_back(h);
  sig.payloadHash = request.bodyFd >= 0 ? kUnsignedPayload : sha256Hex(request.body);
  signedReq.authorization = signV4(sig, config.credentials, config.region, "s3", std::chrono::system_clock::now());

  signedReq.url = endpoint.base + sig.path;
  if (!request.query.empty()) signedReq.url += "?" + s3WireQuery(request.query);
  return signedReq;
}

// The header lines curl sends; "Expect:" keeps it from waiting for a
// "100 Continue" before the body. The caller frees the list.
curl_slist* headerList(const SignedRequest& signedReq) {
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : signedReq.sig.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  headers = curl_slist_append(headers, ("Authorization: " + signedReq.authorization).c_str());
  headers = curl_slist_append(headers, "Expect:");
  return headers;
}

// The client's time settings as one attempt uses them.
struct TransferLimits {
  long connectSeconds = 0;
  long idleSeconds = 0;
  long answerSeconds = 0;
};

// How long the exchange may take: connecting, the call's deadline (while
// nothing moves: onProgress, callStalled), and the stall watch (onProgress
// for a request with a body, curl's low-speed limit for one without).
void setTransferLimits(CURL* h, Transfer& t, const TransferLimits& limits,
                       const std::optional<std::chrono::nanoseconds>& callLeft, std::uint64_t bodyLength) {
  // The connect limit stays the client's own: curl applies a shorter one
  // to the whole exchange, which would cut a transfer that progresses.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.connectSeconds);
  t.inCall = callLeft.has_value();
  t.unansweredLimit = std::min(kUnansweredWait, std::chrono::seconds(limits.connectSeconds));
  t.started = std::chrono::steady_clock::now();
  if (t.isUpload) {
    // Watched in onProgress: the wait for the answer has its own limit.
    t.bodyLength = bodyLength;
    t.idleLimit = std::chrono::seconds(limits.idleSeconds);
    t.answerLimit = std::chrono::seconds(limits.answerSeconds);
  } else {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.idleSeconds);
  }
}

// The callbacks that take the reply's headers, body and progress into `t`.
void setReplyCallbacks(CURL* h, Transfer& t) {
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
}

// The method, and for a request with a body the callbacks that read it.
void setMethodAndBody(CURL* h, Transfer& t, const S3Request& request, std::uint64_t bodyLength) {
  if (t.isUpload) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bodyLength));
    // File bodies are read in large pieces: one pread per megabyte rather
    // than per 64 KiB.
    if (request.bodyFd >= 0) curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    if (request.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (t.isDownload) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kDownloadBufferSize);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// After the exchange: its status (0 if none came) and whether a status line
// came; then the handle lets go of the header list and error buffer of
// this attempt, and the list is freed. The handle is still the caller's.
long endTransfer(CURL* h, curl_slist* headers, bool* replied) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  *replied = status != 0;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  return status;
}

// The ETIMEDOUT of a transfer the stall watch ended.
Error stalledError(const Transfer& t) {
  const std::string what =
      t.stalledAwaitingAnswer
          ? "the service did not answer within " + std::to_string(t.answerLimit.count()) +
                " seconds after all the data was sent"
          : "less than 1 byte/s was transferred for the last " + std::to_string(t.idleLimit.count()) + " seconds";
  return markedIfCallDeadlinePassed(makeError(posixErrorDomain, ETIMEDOUT, "The request failed: " + what));
}

// What one attempt answers, from how its transfer ended: what a callback
// saw first (a cancel, a refused reply, a stall, a local read or write
// error), then curl's code, then the status and the reply's body.
Result<S3Response> attemptAnswer(Transfer& t, CURLcode code, long status, const char* errorBuffer,
                                 bool* retryable) {
  if (t.cancelled) return canceledByUserError();
  if (t.cutByCall) {
    return callDeadlineError("The request failed: the service made no progress for it within the call's time limit");
  }
  if (!t.lengthProblem.empty()) {
    return makeError(posixErrorDomain, EIO, "The service's reply disagrees with the object's size: " + t.lengthProblem);
  }
  if (t.replyRefused) return *t.replyRefused;
  if (t.sinkEnough) {
    t.response.status = status;
    return std::move(t.response);
  }
  if (t.stalled) return stalledError(t);
  if (t.bodyTooLong) {
    return makeError(posixErrorDomain, ENOTSUP, "The service answered more than the asked range");
  }
  if (t.writeErrno != 0) {
    return makeError(posixErrorDomain, t.writeErrno,
                     std::string("Could not write the downloaded data: ") + std::strerror(t.writeErrno));
  }
  if (t.readErrno != 0) {
    return makeError(posixErrorDomain, t.readErrno,
                     std::string("Could not read the file being uploaded: ") + std::strerror(t.readErrno));
  }
  if (code != CURLE_OK) {
    // A reply whose status was already an error explains more than the cut.
    if (status >= 300 && !t.response.body.empty()) return s3ReplyError(status, t.response.body);
    *retryable = retryableCurlCode(code);
    return markedIfCallDeadlinePassed(s3TransportError(code, errorBuffer));
  }
  if (!isSuccess(status)) {
    *retryable = retryableStatus(status);
    return s3ReplyError(status, t.response.body);
  }
  // Copy and multipart completion may answer 200 with an error document.
  if (t.isUpload && t.response.body.find("<Error>") != std::string::npos) {
    if (auto reply = parseErrorReply(t.response.body)) return s3ReplyError(status, t.response.body);
  }
  t.response.status = status;
  return std::move(t.response);
}

}  // namespace

Result<S3Response> S3Client::perform(const S3Request& request) {
  const int attempts = maxAttempts_.load();
  for (int attempt = 1;; ++attempt) {
    bool retryable = false;
    bool delivered = false;
    bool replied = false;
    const auto started = std::chrono::steady_clock::now();
    auto result = performOnce(request, &retryable, &delivered, &replied);
    const auto waited = std::chrono::steady_clock::now() - started;
    const std::chrono::seconds connectLimit(connectSeconds_.load());
    // An answer of the service, of any status, is progress of the call.
    if (result.ok() || result.error().domain == kS3ErrorDomain) noteCallProgress();
    if (result.ok() || !retryable || delivered || attempt >= attempts) {
      if (!result.ok() && !result.error().isCancel()) logFailedRequest(request, result.error());
      noteServiceLink(result, replied, waited, connectLimit);
      return result;
    }
    // A growing pause before the next attempt (200 ms, doubling up to
    // 25.6 s, however many attempts are allowed): it waits for no state,
    // only for time to pass. A call whose deadline comes first answers the
    // failure now: the retries fit in the call's time, never past it.
    const std::chrono::milliseconds pause = std::chrono::milliseconds(200) * (1 << std::min(attempt - 1, 7));
    if (auto deadline = callDeadline(); deadline && secondsFromNow(Seconds(pause).count()) >= *deadline) {
      if (!result.error().isCancel()) logFailedRequest(request, result.error());
      noteServiceLink(result, replied, waited, connectLimit);
      return result;
    }
    Clock::shared().sleepFor(pause);
  }
}

Result<S3Response> S3Client::performOnce(const S3Request& request, bool* retryable, bool* delivered,
                                         bool* replied) {
  *retryable = false;
  *delivered = false;
  *replied = false;
  const bool hasBody = request.method == "PUT" || request.method == "POST";
  const std::uint64_t bodyLength = request.bodyFd >= 0 ? request.bodyLength : request.body.size();
  const SignedRequest signedReq = signedRequest(request, endpoint_, config_);

  // Inside a call with a deadline the whole exchange, connecting included,
  // has only the time left until it.
  const std::optional<std::chrono::nanoseconds> callLeft = realTimeLeftInCall();
  if (callLeft && *callLeft <= std::chrono::milliseconds(1)) {
    return callDeadlineError("The request was not sent: the call's time limit has passed");
  }

  CURL* h = acquireHandle();
  if (h == nullptr) return makeError(posixErrorDomain, ENOMEM, "Could not make a connection handle");
  curl_slist* headers = headerList(signedReq);

  Transfer t;
  t.request = &request;
  t.handle = h;
  t.isUpload = hasBody;
  t.isDownload = request.responseFd >= 0 || static_cast<bool>(request.responseSink);
  char errorBuffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, signedReq.url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  const TransferLimits limits{connectSeconds_.load(), idleSeconds_.load(), answerSeconds_.load()};
  setTransferLimits(h, t, limits, callLeft, bodyLength);
  setReplyCallbacks(h, t);
  setMethodAndBody(h, t, request, bodyLength);

  const CURLcode code = curl_easy_perform(h);
  const long status = endTransfer(h, headers, replied);
  if (code == CURLE_OK) checkBodyLength(t, status);
  // A reused connection that answered what is no HTTP reply still held
  // bytes of an earlier one (a body longer than its Content-Length): the
  // request goes again on a new connection.
  long newConnections = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &newConnections);
  const bool leftover = (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_WEIRD_SERVER_REPLY) &&
                        newConnections == 0 && status == 0;
  // A reply that was refused or disagreed with its length may have left
  // bytes on its connection, which the next request would read as its
  // reply, and so does one after which more bytes came already: the
  // connection goes with its handle.
  if (!t.lengthProblem.empty() || t.replyRefused || t.bodyTooLong || leftover ||
      keptConnectionHoldsUnaskedBytes(h)) {
    curl_easy_cleanup(h);
  } else {
    releaseHandle(h);
  }

  *delivered = t.written > 0 || t.sinkReached;
  // A service that took the whole body and is slow to answer (assembling a
  // large object) is there.
  if (t.stalledAwaitingAnswer) *replied = true;
  Result<S3Response> answer = attemptAnswer(t, code, status, errorBuffer, retryable);
  if (leftover) *retryable = true;
  return answer;
}

Result<S3ListPage> S3Client::listObjects(const std::string& bucket, const std::string& prefix,
                                         const std::string& delimiter, const std::string& marker) {
  S3Request r = requestFor("GET", bucket);
  if (!delimiter.empty()) r.query.emplace_back("delimiter", delimiter);
  if (!marker.empty()) r.query.emplace_back("marker", marker);
  if (!prefix.empty()) r.query.emplace_back("prefix", prefix);
  return parsedBody(perform(r), parseListObjects);
}

Result<S3BucketList> S3Client::listBuckets() { return parsedBody(perform(requestFor("GET", "")), parseListBuckets); }

Result<std::string> S3Client::getBucketLocation(const std::string& bucket) {
  return parsedBody(perform(requestFor("GET", bucket, "", {{"location", ""}})), parseBucketLocation);
}

Status S3Client::createBucket(const std::string& bucket, const std::string& locationConstraint) {
  S3Request r = requestFor("PUT", bucket);
  if (!locationConstraint.empty()) r.body = createBucketConfigurationXml(locationConstraint);
  return statusOf(perform(r));
}

Status S3Client::deleteBucket(const std::string& bucket) { return statusOf(perform(requestFor("DELETE", bucket))); }

Status S3Client::putBucketCompliance(const std::string& bucket, const ComplianceConfiguration& config) {
  S3Request r = requestFor("PUT", bucket, "", {{"compliance", ""}});
  r.headers.emplace_back("content-type", "application/xml");
  r.body = complianceConfigurationXml(config);
  return statusOf(perform(r));
}

Result<S3PutAnswer> S3Client::putObjectFile(const std::string& bucket, const std::string& key,
                                            const std::string& localPath, const std::string& contentType,
                                            const S3TransferProgress& progress, const S3PutCondition& condition) {
  // Only a regular file of this user is sent, never what a link points at.
  int fd = openOwnRegularFile(localPath, O_RDONLY);
  if (fd == -ELOOP || fd == -EPERM) {
    return makeError(posixErrorDomain, EIO, "Not a regular file of this user: " + localPath);
  }
  if (fd < 0) {
    return makeError(posixErrorDomain, -fd, "Could not open " + localPath + ": " + std::strerror(-fd));
  }
  struct stat st {};
  int e = 0;
  if (::fstat(fd, &st) != 0) {
    e = errno;
  } else if (!S_ISREG(st.st_mode)) {
    e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (e != 0) {
    ::close(fd);
    return makeError(posixErrorDomain, e, "Not a readable file: " + localPath);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The object's MD5 goes with it as user metadata: its one digest that a
  // multipart ETag or encryption with keys leaves within reach of a check
  // of a later download. One more pass over the file, before its bytes go.
  Result<std::string> md5 = md5OfFileStart(fd, size);
  if (!md5) {
    ::close(fd);
    return makeError(posixErrorDomain, md5.error().isPosix() ? md5.error().code : EIO,
                     "Could not read " + localPath + ": " + md5.error().localizedDescription());
  }
  Result<S3PutAnswer> answer = S3PutAnswer{};
  if (size >= multipartThreshold_.load() && size > 0) {
    answer = uploadMultipart(bucket, key, fd, size, contentType, *md5, progress, condition);
  } else {
    S3Request r = requestFor("PUT", bucket, key);
    r.headers.emplace_back("content-type", contentType);
    r.headers.emplace_back(kStoredMd5Header, *md5);
    addPutCondition(r, condition);
    r.bodyFd = fd;
    r.bodyLength = size;
    r.progress = progress;
    r.progressTotal = size;
    auto put = perform(r);
    if (put) {
      answer = S3PutAnswer{size, unquotedETag(put->header("etag")), replyDate(*put)};
    } else {
      answer = put.error();
    }
  }
  ::close(fd);
  return answer;
}

namespace {

// Opens a multipart upload: its id, reported to the thread's watch as open.
Result<std::string> startMultipartUpload(S3Client& client, const std::string& bucket, const std::string& key,
                                         const std::string& contentType, const std::string& md5) {
  S3Request start = requestFor("POST", bucket, key, {{"uploads", ""}});
  start.headers.emplace_back("content-type", contentType);
  start.headers.emplace_back(kStoredMd5Header, md5);
  auto started = client.perform(start);
  if (!started) return started.error();
  auto uploadId = parseInitiateMultipartUpload(started->body);
  if (!uploadId) return uploadId.error();
  reportMultipartUploadOpened(bucket, key, *uploadId);
  return uploadId;
}

// Only an upload given up is aborted. One that could not be aborted stays
// reported as open, so that its owner can abort it later. Answers `why`.
Error abandonMultipartUpload(S3Client& client, const std::string& bucket, const std::string& key,
                             const std::string& uploadId, const Error& why) {
  if (auto aborted = client.abortMultipartUpload(bucket, key, uploadId); !aborted) {
    writeLog("Could not abort a multipart upload (it stays open for a later abort): " +
             aborted.error().localizedDescription());
  } else {
    reportMultipartUploadClosed(uploadId);
  }
  return why;
}

// What the part workers of one multipart upload share. `partsLock` guards
// firstError and the progress sum. `stopParts` is set under it and
// `partsStopped` notified, which ends a part's retry pause. The caller's
// progress runs under `progressTurn` alone (it takes the caller's locks,
// which come before partsLock): never on two threads at once, always with a
// growing count. A part worker holds no other lock when it takes the turn.
struct PartsRun {
  PartsRun(S3Client& client, const std::string& bucket, const std::string& key, const std::string& uploadId, int fd,
           std::uint64_t size, std::uint64_t partSize, const S3TransferProgress& progress,
           const std::atomic<long>& partPauseMs)
      : client(client),
        bucket(bucket),
        key(key),
        uploadId(uploadId),
        fd(fd),
        size(size),
        partSize(partSize),
        partCount((size + partSize - 1) / partSize),
        progress(progress),
        partPauseMs(partPauseMs),
        etags(partCount),
        partDone(partCount, 0) {}

  S3Client& client;
  const std::string& bucket;
  const std::string& key;
  const std::string& uploadId;
  const int fd;
  const std::uint64_t size;
  const std::uint64_t partSize;
  const std::uint64_t partCount;
  const S3TransferProgress& progress;
  const std::atomic<long>& partPauseMs;  // the client's setting, read at each pause

  RankedMutex progressTurn{lockRank::partsProgressTurn, "the parts' progress turn"};
  RankedMutex partsLock{lockRank::s3Transfer, "partsLock"};
  std::condition_variable_any partsStopped;
  std::optional<Error> firstError;
  std::atomic<bool> stopParts{false};
  std::atomic<std::uint64_t> nextPart{0};
  std::vector<std::string> etags;
  std::vector<std::uint64_t> partDone;
  std::uint64_t doneSum = 0;
};

// The progress of part `index`, told to the caller as the sum over all the
// parts. The caller's refusal stops every part.
S3TransferProgress partProgress(PartsRun& run, std::uint64_t index) {
  return [&run, index](std::uint64_t partBytes, std::uint64_t) {
    if (run.stopParts.load()) return false;
    if (!run.progress) return true;
    std::lock_guard turn(run.progressTurn);
    std::uint64_t sum = 0;
    {
      std::lock_guard hold(run.partsLock);
      // A retried part starts again from zero: the sum never goes back.
      if (partBytes > run.partDone[index]) {
        run.doneSum += partBytes - run.partDone[index];
        run.partDone[index] = partBytes;
      }
      sum = run.doneSum;
    }
    if (run.progress(sum, run.size)) return true;
    {
      std::lock_guard hold(run.partsLock);
      run.stopParts.store(true);
    }
    run.partsStopped.notify_all();
    return false;
  };
}

// The PUT of part `index`: its range of the file.
S3Request partRequest(PartsRun& run, std::uint64_t index) {
  const std::uint64_t offset = index * run.partSize;
  S3Request part = requestFor("PUT", run.bucket, run.key,
                              {{"partNumber", std::to_string(index + 1)}, {"uploadId", run.uploadId}});
  part.bodyFd = run.fd;
  part.bodyOffset = offset;
  part.bodyLength = std::min(run.partSize, run.size - offset);
  part.progressTotal = run.size;
  part.progress = partProgress(run, index);
  return part;
}

// Sends part `index` and keeps its ETag. Answers false when the worker is to
// stop: the parts were stopped meanwhile (a cancel, or another part failed
// already), or this part failed for good, which is recorded as the upload's
// error (the first one only) and stops the others.
bool sendPart(PartsRun& run, std::uint64_t index) {
  S3Request part = partRequest(run, index);
  // A part that failed for a passing reason goes again after a pause;
  // the parts stored meanwhile stay.
  std::optional<Error> failed;
  for (int attempt = 1;; ++attempt) {
    auto sent = run.client.perform(part);
    if (sent) {
      std::string etag = sent->header("etag");
      if (!etag.empty()) {
        run.etags[index] = std::move(etag);
      } else {
        failed = makeError(posixErrorDomain, EIO, "The server gave no ETag for an uploaded part");
      }
      break;
    }
    if (run.stopParts.load()) return false;  // a cancel, or another part failed already
    if (attempt >= S3Client::kPartAttempts || !isPassingS3Failure(sent.error())) {
      failed = sent.error();
      break;
    }
    const std::chrono::milliseconds pause(run.partPauseMs.load() * attempt);
    writeLog("Part " + std::to_string(index + 1) + " of " + oneLine(run.bucket + "/" + run.key) + " failed (" +
             sent.error().localizedDescription() + "); it is sent again in " + std::to_string(pause.count()) +
             " ms");
    std::unique_lock hold(run.partsLock);
    if (Clock::shared().waitFor(run.partsStopped, hold, pause, [&] { return run.stopParts.load(); })) return false;
  }
  if (!failed) return true;
  std::lock_guard hold(run.partsLock);
  if (!run.firstError) run.firstError = std::move(failed);
  run.stopParts.store(true);
  run.partsStopped.notify_all();
  return false;
}

// One part worker: takes the next part not yet taken until none is left or
// the parts were stopped.
void sendParts(PartsRun& run) {
  for (;;) {
    if (run.stopParts.load()) return;
    const std::uint64_t index = run.nextPart.fetch_add(1);
    if (index >= run.partCount) return;
    if (!sendPart(run, index)) return;
  }
}

// Sends every part, `workers` at once (this thread among them). Answers why
// the upload is to be given up, if it is.
std::optional<Error> sendAllParts(PartsRun& run, std::size_t workers) {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < workers; ++i) {
    try {
      threads.emplace_back(sendParts, std::ref(run));
    } catch (const std::system_error&) {
      break;  // no thread to be had: fewer parts at once
    }
  }
  sendParts(run);
  for (auto& thread : threads) thread.join();
  // Stopped by the caller after a part's last byte: still a cancel.
  if (run.stopParts.load() && !run.firstError) run.firstError = canceledByUserError();
  return run.firstError;
}

// Asks the service to join the stored parts into the object. A completion
// that failed may still answer 200, with an error document: that is an error
// here too.
Result<S3Response> completeMultipartUpload(PartsRun& run, const S3PutCondition& condition) {
  std::vector<std::pair<int, std::string>> parts;
  for (std::uint64_t i = 0; i < run.partCount; ++i) parts.emplace_back(static_cast<int>(i + 1), run.etags[i]);

  S3Request complete = requestFor("POST", run.bucket, run.key, {{"uploadId", run.uploadId}});
  complete.headers.emplace_back("content-type", "application/xml");
  // Only the completion stores the object: the condition goes with it.
  addPutCondition(complete, condition);
  complete.body = completeMultipartUploadXml(parts);
  auto done = run.client.perform(complete);
  if (!done) return done.error();
  if (parseErrorReply(done->body)) return s3ReplyError(done->status, done->body);
  return done;
}

}  // namespace

Result<S3PutAnswer> S3Client::uploadMultipart(const std::string& bucket, const std::string& key, int fd,
                                              std::uint64_t size, const std::string& contentType,
                                              const std::string& md5, const S3TransferProgress& progress,
                                              const S3PutCondition& condition) {
  auto uploadId = startMultipartUpload(*this, bucket, key, contentType, md5);
  if (!uploadId) return uploadId.error();

  const std::uint64_t partSize = std::max(partSize_.load(), (size + kMaxParts - 1) / kMaxParts);
  PartsRun run(*this, bucket, key, *uploadId, fd, size, partSize, progress, partPauseMs_);
  // Parts of the service's minimum size and up go several at once, each on a
  // connection of its own; smaller parts (only ever asked for by tests of the
  // request sequence) go one after the other.
  const std::size_t workers = static_cast<std::size_t>(
      partSize >= kMinParallelPartSize ? std::min<std::uint64_t>(run.partCount, kParallelParts) : 1);
  if (auto failed = sendAllParts(run, workers)) return abandonMultipartUpload(*this, bucket, key, *uploadId, *failed);

  auto done = completeMultipartUpload(run, condition);
  if (!done) return abandonMultipartUpload(*this, bucket, key, *uploadId, done.error());
  reportMultipartUploadClosed(*uploadId);
  // A reply that names no ETag leaves the version unknown.
  auto etag = parseCompleteMultipartUpload(done->body);
  return S3PutAnswer{size, etag ? *etag : std::string(), replyDate(*done)};
}

Status S3Client::abortMultipartUpload(const std::string& bucket, const std::string& key, const std::string& uploadId) {
  auto aborted = perform(requestFor("DELETE", bucket, key, {{"uploadId", uploadId}}));
  if (aborted) return Status::success();
  // Gone already (completed, aborted or expired): nothing is left to abort.
  if (aborted.error().domain == kS3ErrorDomain && aborted.error().code == 404) return Status::success();
  return aborted.error();
}

Status S3Client::putObjectData(const std::string& bucket, const std::string& key, const std::string& data,
                               const std::string& contentType) {
  S3Request r = requestFor("PUT", bucket, key);
  if (!contentType.empty()) r.headers.emplace_back("content-type", contentType);
  r.body = data;
  return statusOf(perform(r));
}

Status S3Client::getObjectToFd(const std::string& bucket, const std::string& key, int fd, std::uint64_t offset,
                               const S3VersionCheck& version, const S3TransferProgress& progress) {
  DownloadSegments segments;
  segments.size = segmentSize_.load();
  segments.minRemaining = segmentMinRemaining_.load();
  segments.streams = segmentStreams_.load();
  return SegmentedDownload(*this, bucket, key, fd, offset, version, progress, segments).run();
}

Result<std::string> S3Client::getObjectRange(const std::string& bucket, const std::string& key,
                                             std::uint64_t offset, std::uint64_t length,
                                             const S3VersionCheck& version) {
  if (length == 0) return std::string();
  S3Request r = objectGet(bucket, key, version);
  r.headers.emplace_back("range", "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1));
  r.maxBodyBytes = length;
  r.objectSize = version.size;
  auto reply = perform(r);
  if (!reply) {
    if (isRangeNotSatisfiable(reply.error())) return std::string();
    return reply.error();
  }
  if (version.accept && !version.accept(reply->header("etag"))) return canceledByUserError();
  if (version.seen) version.seen(reply->header("etag"), contentTagsOf(*reply));
  if (reply->status == 206) {
    // The part must start where it was asked.
    if (!rangeStartsAt(*reply, offset)) {
      return makeError(posixErrorDomain, EPROTO, "The service answered another range: " + reply->header("content-range"));
    }
    return std::move(reply->body);
  }
  // The whole object came (at most `length` bytes of it): the range is in it.
  if (offset >= reply->body.size()) return std::string();
  return reply->body.substr(static_cast<std::size_t>(offset));
}

Result<std::string> S3Client::getObjectData(const std::string& bucket, const std::string& key,
                                            const S3QueryParams& query) {
  auto reply = perform(requestFor("GET", bucket, key, query));
  if (!reply) return reply.error();
  return std::move(reply->body);
}

Result<std::string> S3Client::copyObject(const std::string& bucket, const std::string& key,
                                         const std::string& copySource, const std::string& sourceIfMatch) {
  S3Request r = requestFor("PUT", bucket, key);
  r.headers.emplace_back("x-amz-copy-source", copySource);
  if (!sourceIfMatch.empty()) r.headers.emplace_back("x-amz-copy-source-if-match", "\"" + sourceIfMatch + "\"");
  auto reply = perform(r);
  if (!reply) return reply.error();
  return copiedETag(reply->body);
}

Result<S3ObjectHead> S3Client::headObject(const std::string& bucket, const std::string& key) {
  auto reply = perform(requestFor("HEAD", bucket, key));
  if (!reply) return reply.error();
  S3ObjectHead head;
  head.etag = unquotedETag(reply->header("etag"));
  head.size = std::strtoull(reply->header("content-length").c_str(), nullptr, 10);
  const std::string modified = reply->header("last-modified");
  if (const time_t seconds = modified.empty() ? -1 : curl_getdate(modified.c_str(), nullptr); seconds >= 0) {
    head.lastModified = Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(seconds)));
  }
  return head;
}

Result<S3PartHead> S3Client::headObjectPart(const std::string& bucket, const std::string& key,
                                            std::uint64_t partNumber, const std::string& ifMatch) {
  S3Request r = requestFor("HEAD", bucket, key, {{"partNumber", std::to_string(partNumber)}});
  if (!ifMatch.empty()) r.headers.emplace_back("if-match", quotedETag(ifMatch));
  auto reply = perform(r);
  if (!reply) return reply.error();
  S3PartHead head;
  head.etag = unquotedETag(reply->header("etag"));
  const std::optional<std::uint64_t> length = wholeNumber(reply->header("content-length"));
  if (!length) return makeError(posixErrorDomain, EPROTO, "The service named no length of the part");
  head.length = *length;
  head.partsCount = wholeNumber(reply->header("x-amz-mp-parts-count"));
  return head;
}

Status S3Client::deleteObject(const std::string& bucket, const std::string& key) {
  return statusOf(perform(requestFor("DELETE", bucket, key)));
}

Status S3Client::deleteObjectVersion(const std::string& bucket, const std::string& key, const std::string& etag) {
  S3Request r = requestFor("DELETE", bucket, key);
  r.headers.emplace_back("if-match", quotedETag(etag));
  return statusOf(perform(r));
}

Status S3Client::putObjectAcl(const std::string& bucket, const std::string& key, const std::string& cannedAcl) {
  S3Request r = requestFor("PUT", bucket, key, {{"acl", ""}});
  r.headers.emplace_back("x-amz-acl", cannedAcl);
  return statusOf(perform(r));
}

}  // namespace korimo::platform

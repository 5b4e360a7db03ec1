#include "platform/s3/SegmentedDownload.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "foundation/CallDeadline.h"
#include "platform/s3/ContentTags.h"
#include "platform/s3/S3Client.h"
#include "platform/s3/S3Errors.h"

namespace korimo::platform {
namespace {

// The folder of the file open as `fd`, where its side file goes.
std::string folderOf(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return {};
  const std::string file(path, static_cast<std::size_t>(n));
  const auto slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash == 0 ? 1 : slash);
}

// The object's size by a reply that starts at `offset`: "bytes a-b/size"
// of a 206, or the length of a whole-object 200. None when not told.
std::optional<std::uint64_t> objectSize(long status, const S3Response& reply, std::uint64_t offset) {
  if (status == 206) {
    const std::string range = reply.header("content-range");
    const auto slash = range.rfind('/');
    if (slash == std::string::npos || slash + 1 >= range.size() || range[slash + 1] == '*') return std::nullopt;
    char* end = nullptr;
    const unsigned long long size = std::strtoull(range.c_str() + slash + 1, &end, 10);
    if (end == nullptr || *end != '\0') return std::nullopt;
    return size;
  }
  if (status != 200 || offset != 0) return std::nullopt;
  const std::string length = reply.header("content-length");
  if (length.empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long long size = std::strtoull(length.c_str(), &end, 10);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return size;
}

int writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return w < 0 ? errno : EIO;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

int pwriteAll(int fd, const char* data, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return w < 0 ? errno : EIO;
    data += w;
    n -= static_cast<std::size_t>(w);
    at += static_cast<std::uint64_t>(w);
  }
  return 0;
}

Error protocolError(const std::string& what) { return makeError(posixErrorDomain, EPROTO, what); }

}  // namespace

bool rangeStartsAt(const S3Response& reply, std::uint64_t offset) {
  const std::string range = reply.header("content-range");
  const auto space = range.find(' ');
  const auto dash = range.find('-');
  return space != std::string::npos && dash != std::string::npos && dash > space &&
         range.substr(space + 1, dash - space - 1) == std::to_string(offset);
}

SegmentedDownload::SegmentedDownload(S3Client& client, const std::string& bucket, const std::string& key, int fd,
                                     std::uint64_t offset, const S3VersionCheck& version,
                                     const S3TransferProgress& progress, DownloadSegments segments)
    : client_(client),
      bucket_(bucket),
      key_(key),
      fd_(fd),
      offset_(offset),
      version_(version),
      progress_(progress),
      settings_(segments),
      fileEnd_(offset) {}

SegmentedDownload::~SegmentedDownload() {
  for (auto& helper : helpers_) {
    if (helper.joinable()) helper.join();
  }
  if (side_ >= 0) ::close(side_);
}

Status SegmentedDownload::run() {
  S3Request first;
  first.bucket = bucket_;
  first.key = key_;
  if (!version_.ifMatch.empty()) first.headers.emplace_back("if-match", version_.ifMatch);
  if (offset_ > 0) first.headers.emplace_back("range", "bytes=" + std::to_string(offset_) + "-");
  first.objectSize = version_.size;
  first.progress = [this](std::uint64_t, std::uint64_t) { return report(); };
  Stream stream;
  stream.openEnded = true;
  first.responseSink = [this, &stream](const char* data, std::size_t n) { return take(stream, data, n); };
  first.checkReply = [&](long status, const S3Response& reply) -> std::optional<Error> {
    // Bytes of another place would land at the wrong offset of the file.
    if (offset_ > 0 && (status != 206 || !rangeStartsAt(reply, offset_))) {
      return protocolError("The service answered another range than from " + std::to_string(offset_) + ": " +
                           std::to_string(status) + " " + reply.header("content-range"));
    }
    if (version_.accept && !version_.accept(reply.header("etag"))) return canceledByUserError();
    if (version_.seen) version_.seen(reply.header("etag"), contentTagsOf(reply));
    plan(status, reply);
    return std::nullopt;
  };
  auto reply = client_.perform(first);
  if (!reply) {
    // Nothing is left from the offset on: the file holds the whole object.
    if (offset_ > 0 && reply.error().domain == kS3ErrorDomain && reply.error().code == 416) {
      return Status::success();
    }
    fail(reply.error());
  }
  // The first request ended where other requests took over: this thread
  // fetches segments too.
  sendSegments();
  for (auto& helper : helpers_) {
    if (helper.joinable()) helper.join();
  }
  // A last report: the caller sees the end (and may still refuse it).
  report();
  std::lock_guard hold(lock_);
  if (cancelled_.load()) return canceledByUserError();
  if (firstError_) return *firstError_;
  if (!segments_.empty() && head_ < segments_.size()) {
    return protocolError("The download ended before the object did");
  }
  return Status::success();
}

void SegmentedDownload::plan(long status, const S3Response& reply) {
  {
    // A retry of the first request shows its reply again.
    std::lock_guard hold(lock_);
    if (planned_) return;
    planned_ = true;
  }
  const std::optional<std::uint64_t> size = objectSize(status, reply, offset_);
  if (!size) return;
  total_.store(*size);
  if (*size <= offset_ || settings_.streams < 2 || settings_.size == 0) return;
  if (*size - offset_ < std::max(settings_.minRemaining, 2 * settings_.size)) return;
  // Every segment is tied to the version the first reply is of.
  std::string etag = !version_.ifMatch.empty() ? version_.ifMatch : reply.header("etag");
  if (etag.empty()) return;
  const std::string folder = folderOf(fd_);
  if (folder.empty()) return;
  const int side = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (side < 0) return;  // one request does it all

  std::lock_guard hold(lock_);
  side_ = side;
  etag_ = std::move(etag);
  for (std::uint64_t start = offset_; start < *size; start += settings_.size) {
    Segment segment;
    segment.start = start;
    segment.end = std::min(*size, start + settings_.size);
    segments_.push_back(segment);
  }
  segments_[0].claimed = true;  // the first request's
  nextFree_ = 1;
  for (unsigned i = 1; i < settings_.streams && i < segments_.size(); ++i) {
    try {
      // A helper works within the bounds of the call that runs the
      // download: its fixed deadline, and a stall watch of its own.
      helpers_.emplace_back([this, bounds = callBounds()] {
        CallDeadlineScope bound(bounds);
        sendSegments();
      });
    } catch (const std::system_error&) {
      break;  // no thread to be had: fewer requests at once
    }
  }
}

int SegmentedDownload::take(Stream& stream, const char* data, std::size_t n) {
  if (stop_.load()) return ECANCELED;
  std::lock_guard hold(lock_);
  if (segments_.empty()) {
    const int failed = writeAll(fd_, data, n);
    if (failed == 0) fileEnd_.fetch_add(n);
    return failed;
  }
  while (n > 0) {
    Segment* segment = &segments_[stream.segment];
    std::uint64_t at = segment->start + segment->received;
    if (at >= segment->end) {
      // The first request goes on into the next segment while no other
      // request took it; else its part is done.
      const std::size_t next = stream.segment + 1;
      if (!stream.openEnded || next >= segments_.size()) return EPROTO;  // more than the object or the range
      if (segments_[next].claimed) return S3Request::kEnough;
      segments_[next].claimed = true;
      nextFree_ = std::max(nextFree_, next + 1);
      stream.segment = next;
      continue;
    }
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, segment->end - at));
    int failed = 0;
    if (stream.segment == head_) {
      failed = writeAll(fd_, data, piece);
      if (failed == 0) fileEnd_.fetch_add(piece);
    } else {
      failed = pwriteAll(side_, data, piece, at - offset_);
    }
    if (failed != 0) return failed;
    segment->received += piece;
    data += piece;
    n -= piece;
    if (stream.segment == head_ && segment->received == segment->end - segment->start) {
      if (int moved = advanceHead(); moved != 0) return moved;
    }
  }
  return 0;
}

int SegmentedDownload::advanceHead() {
  while (head_ < segments_.size() && segments_[head_].received == segments_[head_].end - segments_[head_].start) {
    ++head_;
    if (head_ == segments_.size()) return 0;
    // What the new head holds in the side file goes into the file, by the
    // kernel; the side file's blocks are given back.
    Segment& segment = segments_[head_];
    loff_t from = static_cast<loff_t>(segment.start - offset_);
    std::uint64_t left = segment.received;
    while (left > 0) {
      const ssize_t copied = ::copy_file_range(side_, &from, fd_, nullptr, left, 0);
      if (copied < 0 && errno == EINTR) continue;
      if (copied <= 0) return copied < 0 ? errno : EIO;
      left -= static_cast<std::uint64_t>(copied);
      fileEnd_.fetch_add(static_cast<std::uint64_t>(copied));
    }
    if (segment.received > 0) {
      ::fallocate(side_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(segment.start - offset_),
                  static_cast<off_t>(segment.received));
    }
  }
  return 0;
}

void SegmentedDownload::sendSegments() {
  for (;;) {
    if (stop_.load()) return;
    std::size_t index = 0;
    {
      std::lock_guard hold(lock_);
      while (nextFree_ < segments_.size() && segments_[nextFree_].claimed) ++nextFree_;
      if (nextFree_ >= segments_.size()) return;
      index = nextFree_++;
      segments_[index].claimed = true;
    }
    if (Status fetched = fetchSegment(index); !fetched) {
      fail(fetched.error());
      return;
    }
  }
}

Status SegmentedDownload::fetchSegment(std::size_t index) {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  S3Request r;
  {
    std::lock_guard hold(lock_);
    start = segments_[index].start;
    end = segments_[index].end;
    r.headers.emplace_back("if-match", etag_);
  }
  r.bucket = bucket_;
  r.key = key_;
  r.headers.emplace_back("range", "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1));
  r.objectSize = version_.size;
  r.progress = [this](std::uint64_t, std::uint64_t) { return report(); };
  Stream stream;
  stream.segment = index;
  r.responseSink = [this, &stream](const char* data, std::size_t n) { return take(stream, data, n); };
  r.checkReply = [&](long status, const S3Response& reply) -> std::optional<Error> {
    if (status != 206 || !rangeStartsAt(reply, start)) {
      return protocolError("The service answered another range than from " + std::to_string(start) + ": " +
                           std::to_string(status) + " " + reply.header("content-range"));
    }
    if (version_.accept && !version_.accept(reply.header("etag"))) return canceledByUserError();
    if (version_.seen) version_.seen(reply.header("etag"), contentTagsOf(reply));
    return std::nullopt;
  };
  auto reply = client_.perform(r);
  if (!reply) return reply.error();
  std::lock_guard hold(lock_);
  if (segments_[index].received != end - start) return protocolError("The service answered a short range");
  return Status::success();
}

bool SegmentedDownload::report() {
  if (stop_.load()) return false;
  if (!progress_) return true;
  // One caller at a time; a report skipped while another runs is made up
  // by the next (the count only grows).
  if (reporting_.exchange(true)) return true;
  const std::uint64_t done = fileEnd_.load() - offset_;
  const std::uint64_t total = total_.load();
  bool goOn = true;
  if (done > 0 || total > 0) goOn = progress_(done, total > offset_ ? total - offset_ : 0);
  reporting_.store(false);
  if (goOn) return true;
  cancelled_.store(true);
  stop_.store(true);
  return false;
}

void SegmentedDownload::fail(const Error& error) {
  std::lock_guard hold(lock_);
  // A request that ended because another one failed (or the caller
  // cancelled) says nothing new.
  if (!firstError_ && !cancelled_.load()) firstError_ = error;
  stop_.store(true);
}

}  // namespace korimo::platform

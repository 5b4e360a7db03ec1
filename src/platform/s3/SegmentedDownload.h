// The download of an object into a file, by several ranged GETs at once
// when the object is large (S3Client::getObjectToFd).
//
// The file only ever holds the object's bytes from the first offset on
// without a gap: its length is how far the download has come, for the reads
// that wait on it and for a resume after a cut. The first GET asks for the
// whole rest of the object, as a download of one request does; once its
// reply shows the object's size and version, and enough is left, the rest
// is cut into segments that further GETs fetch at once, each a ranged GET
// tied to that version with If-Match. The segment at the end of the file is
// written into it as its bytes come; the bytes of later segments wait in a
// nameless side file in the same folder and are copied in (by the kernel)
// when the file's end reaches them. A failed or refused GET ends the whole
// download with its error; the file keeps what had reached it.
//
// Threads: run() blocks its caller, which sends the first GET and then
// segments like each helper thread it starts; all have ended when it
// returns. Lock: `lock_` guards the segments, the side file and the writes
// into both files (no request and no call of the caller's progress runs
// under it); the caller's progress is called by one thread at a time (an
// atomic turn, no lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/RankedMutex.h"
#include "foundation/Result.h"
#include "platform/s3/S3Api.h"

namespace korimo::platform {

class S3Client;
struct S3Response;

// Whether a 206 reply's "bytes <first>-<last>/<size>" starts at `offset`.
bool rangeStartsAt(const S3Response& reply, std::uint64_t offset);

struct DownloadSegments {
  std::uint64_t size = 8ull << 20;          // bytes per ranged GET
  std::uint64_t minRemaining = 16ull << 20;  // less left at the first reply: one GET
  unsigned streams = 5;                      // GETs at once
};

class SegmentedDownload {
 public:
  SegmentedDownload(S3Client& client, const std::string& bucket, const std::string& key, int fd,
                    std::uint64_t offset, const S3VersionCheck& version, const S3TransferProgress& progress,
                    DownloadSegments segments);
  ~SegmentedDownload();
  SegmentedDownload(const SegmentedDownload&) = delete;
  SegmentedDownload& operator=(const SegmentedDownload&) = delete;

  Status run();

 private:
  struct Segment {
    std::uint64_t start = 0;     // object offsets
    std::uint64_t end = 0;
    std::uint64_t received = 0;  // bytes from start on that came
    bool claimed = false;
  };
  // What one request writes: the segment it fills; the first request may
  // go on into the next segments while no other request took them.
  struct Stream {
    std::size_t segment = 0;
    bool openEnded = false;
  };

  // The first reply: plans the segments and starts the helpers when the
  // object is large enough and its version known.
  void plan(long status, const S3Response& reply);
  // The body bytes of a stream: 0, kEnough or an errno.
  int take(Stream& stream, const char* data, std::size_t n);
  // Moves the head past complete segments, copying in what the next one
  // holds in the side file. Under lock_; answers 0 or an errno.
  int advanceHead();
  // Fetches segments until none is left or the download stops.
  void sendSegments();
  Status fetchSegment(std::size_t index);
  bool report();
  void fail(const Error& error);

  S3Client& client_;
  const std::string bucket_;
  const std::string key_;
  const int fd_;
  const std::uint64_t offset_;
  const S3VersionCheck& version_;
  const S3TransferProgress& progress_;
  const DownloadSegments settings_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> reporting_{false};
  std::atomic<std::uint64_t> fileEnd_;  // object offset the file reaches
  std::atomic<std::uint64_t> total_{0};  // the object's size, 0 while unknown

  RankedMutex lock_{lockRank::s3Transfer, "a segmented download's lock_"};
  // protects the following
  std::vector<Segment> segments_;  // empty: one request, no plan
  std::size_t head_ = 0;           // first segment not wholly in the file
  std::size_t nextFree_ = 0;       // first segment no request took
  int side_ = -1;
  std::string etag_;               // the version every segment is tied to
  bool planned_ = false;
  std::optional<Error> firstError_;
  std::vector<std::thread> helpers_;
};

}  // namespace korimo::platform

// The ranges of one object that reads far ahead of its download fetched by
// requests of their own, kept for the reads that follow. The kernel splits
// one large read into several requests that come at once; the first of them
// fetches the whole aligned window around its range (windowSize bytes) and
// the others wait for it, so that a far read costs one ranged request, not
// one per kernel request. Each window is of one version of the object (its
// ETag); a read tied to a version takes only a window of that version.
//
// Threads: any number at once. Lock: `mu_` (a leaf lock) guards the
// windows; no request runs under it, and a wait for another read's request
// has a deadline, after which the read fetches for itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>

#include "foundation/Clock.h"
#include "foundation/RankedMutex.h"

namespace korimo {

class FarReadWindows {
 public:
  // Windows start at multiples of this size and are at least this long.
  static constexpr std::int64_t windowSize = 1 << 20;
  // At most this many windows are kept; a new one replaces the oldest.
  static constexpr std::size_t maxWindows = 4;

  // Bytes of the object from some offset on, of version `etag` ("" where
  // the service named none).
  struct Bytes {
    std::string data;
    std::string etag;
  };
  // Fetches `length` bytes from `start` on, of version `etag` ("" any);
  // none when they could not be had (the fetch tells why on its own).
  using Fetch = std::function<std::optional<Bytes>(std::int64_t start, std::int64_t length, const std::string& etag)>;

  // The bytes [offset, offset + size) of version `etag` ("" any), fewer
  // where the object ends: from a window kept or being fetched, else from
  // `fetch` of the aligned window around the range, kept for later reads.
  // Only windows fetched in the same `epoch` serve (the count of versions
  // found gone so far: a window of a version gone since serves no one).
  // None when the fetch failed. A wait for another read's fetch ends after
  // `waitLimit` of the process clock; the read then fetches for itself.
  std::optional<Bytes> read(std::int64_t offset, std::size_t size, const std::string& etag, std::uint64_t epoch,
                            const Fetch& fetch, Seconds waitLimit);

 private:
  struct Window {
    std::int64_t start = 0;
    std::int64_t end = 0;     // as asked for
    std::string wanted;       // the version asked for ("" any)
    std::uint64_t epoch = 0;
    bool fetching = true;
    Bytes bytes;
  };
  // The part of `window` that answers [offset, offset + size).
  static Bytes slice(const Window& window, std::int64_t offset, std::size_t size);

  RankedMutex mu_{lockRank::leaf, "FarReadWindows::mu_"};
  std::condition_variable_any fetched_;
  // protected by mu_ (newest last)
  std::list<Window> windows_;
};

}  // namespace korimo

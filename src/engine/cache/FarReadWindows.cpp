/*
 * Answers reads from a short list of windows shared between threads. A read looks under the lock
 * for a window covering its range and waits while that one is being fetched. Failing that, it
 * lists a placeholder, fetches with the lock released, then fills or removes the placeholder and
 * wakes the waiters.
 */
#include "engine/cache/FarReadWindows.h"

#include <algorithm>
#include <mutex>

namespace korimo {

FarReadWindows::Bytes FarReadWindows::slice(const Window& window, std::int64_t offset, std::size_t size) {
  Bytes out;
  out.etag = window.bytes.etag;
  const auto have = static_cast<std::int64_t>(window.bytes.data.size());
  const std::int64_t from = offset - window.start;
  if (from >= have) return out;
  const std::int64_t count = std::min<std::int64_t>(static_cast<std::int64_t>(size), have - from);
  out.data = window.bytes.data.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(count));
  return out;
}

std::optional<FarReadWindows::Bytes> FarReadWindows::read(std::int64_t offset, std::size_t size,
                                                          const std::string& etag, std::uint64_t epoch,
                                                          const Fetch& fetch,
                                                          Seconds waitLimit) {
  const std::int64_t end = offset + static_cast<std::int64_t>(size);
  std::list<Window>::iterator mine;
  {
    std::unique_lock lock(mu_);
    // A window that holds the range (or ends with the object inside it),
    // of the version asked for; one still being fetched is waited for.
    auto find = [&]() -> std::list<Window>::iterator {
      for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        if (it->epoch != epoch || it->start > offset || end > it->end) continue;
        // Until the bytes are in, only the version asked for is known, so a read tied to a version
        // does not wait on a window asked for with "".
        const std::string& version = it->fetching ? it->wanted : it->bytes.etag;
        if (!etag.empty() && version != etag) continue;
        return it;
      }
      return windows_.end();
    };
    const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(waitLimit);
    const bool settled = Clock::shared().waitFor(fetched_, lock, span, [&] {
      auto it = find();
      return it == windows_.end() || !it->fetching;
    });
    if (settled) {
      if (auto it = find(); it != windows_.end()) return slice(*it, offset, size);
    }
    // None: this read fetches the window for itself and for those after it.
    Window window;
    window.start = offset / windowSize * windowSize;
    // Offset 1048000 with size 4096 gives a window from 0 to 1052096, past the usual 1048576, so
    // one fetch covers the range.
    window.end = std::max(window.start + windowSize, end);
    window.wanted = etag;
    window.epoch = epoch;
    windows_.push_back(std::move(window));
    // The iterator outlives other reads' changes to the list, and the trimming below stops at a
    // window still fetching, so this entry stays until its fetch ends.
    mine = std::prev(windows_.end());
    while (windows_.size() > maxWindows && windows_.front().fetching == false) windows_.pop_front();
  }
  std::optional<Bytes> got = fetch(mine->start, mine->end - mine->start, etag);
  std::optional<Bytes> answer;
  {
    std::lock_guard lock(mu_);
    mine->fetching = false;
    if (got) {
      mine->bytes = std::move(*got);
      // Cut out before the lock goes: once no longer fetching, the window may be dropped by
      // another read.
      answer = slice(*mine, offset, size);
    } else {
      windows_.erase(mine);
    }
  }
  fetched_.notify_all();
  return answer;
}

}  // namespace korimo

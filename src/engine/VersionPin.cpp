/*
 * Keeps one ETag under a lock: the first pinned stays, and other tags are refused until it is
 * dropped.
 */
#include "engine/VersionPin.h"

namespace korimo {

std::string VersionPin::etag() const {
  std::lock_guard hold(lock_);
  return etag_;
}

bool VersionPin::pin(const std::string& etag) {
  std::lock_guard hold(lock_);
  if (etag_.empty()) etag_ = etag;
  return etag_ == etag;
}

void VersionPin::drop(const std::string& etag) {
  std::lock_guard hold(lock_);
  // A late drop of an older tag leaves a newer pin alone.
  if (etag.empty() || etag_ != etag) return;
  etag_.clear();
  ++drops_;
}

std::uint64_t VersionPin::drops() const {
  std::lock_guard hold(lock_);
  return drops_;
}

}  // namespace korimo

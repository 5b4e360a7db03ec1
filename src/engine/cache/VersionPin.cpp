#include "engine/cache/VersionPin.h"

#include <atomic>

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
  if (etag.empty() || etag_ != etag) return;
  etag_.clear();
  ++drops_;
  lastDrop_ = nextEvent();
}

std::uint64_t VersionPin::lastDrop() const {
  std::lock_guard hold(lock_);
  return lastDrop_;
}

std::uint64_t VersionPin::nextEvent() {
  static std::atomic<std::uint64_t> events{0};
  return ++events;
}

std::uint64_t VersionPin::drops() const {
  std::lock_guard hold(lock_);
  return drops_;
}

std::string VersionPin::etagSince(std::uint64_t drops) const {
  std::lock_guard hold(lock_);
  return drops_ == drops ? etag_ : std::string();
}

}  // namespace korimo

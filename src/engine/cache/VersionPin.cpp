#include "engine/cache/VersionPin.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string_view>

namespace korimo {

bool VersionPin::isContentDigest(const std::string& etag) {
  std::string_view plain(etag);
  if (plain.size() >= 2 && plain.front() == '"' && plain.back() == '"') plain = plain.substr(1, plain.size() - 2);
  return plain.size() == 32 &&
         std::all_of(plain.begin(), plain.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string VersionPin::quoted(const std::string& etag) {
  if (etag.empty() || (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')) return etag;
  return "\"" + etag + "\"";
}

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

void VersionPin::takeEarlierDrop(std::uint64_t event) {
  std::lock_guard hold(lock_);
  lastDrop_ = std::max(lastDrop_, event);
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

/*
 * Keeps the one ETag that concurrent requests agreed on, with what replies told of its bytes. A
 * pin takes effect only while none is set; a drop clears the ETag and those notes together, counts
 * itself and takes a process-wide event number. A caller reads drops() first and hands the count
 * to etagSince() later, to learn whether its version still holds.
 */
#include "engine/cache/VersionPin.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string_view>
#include <utility>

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
  // The first caller wins; a later one with another ETag changes nothing and gets false.
  if (etag_.empty()) etag_ = etag;
  return etag_ == etag;
}

std::string VersionPin::droppedEtag() const {
  std::lock_guard hold(lock_);
  return droppedEtag_;
}

void VersionPin::drop(const std::string& etag) {
  std::lock_guard hold(lock_);
  // A late drop of an older version changes nothing. Without the empty check, an empty `etag` with
  // nothing pinned would count as a drop.
  if (etag.empty() || etag_ != etag) return;
  droppedEtag_ = std::exchange(etag_, std::string());
  etagIsNoDigest_ = false;
  storedMd5_.clear();
  lengthOnlyCopy_ = false;
  ++drops_;
  lastDrop_ = nextEvent();
}

void VersionPin::noteContent(const std::string& etag, bool etagIsNoDigest, const std::string& storedMd5) {
  std::lock_guard hold(lock_);
  // Both sides are quoted first, so abc matches a pinned "abc".
  if (etag.empty() || quoted(etag) != quoted(etag_)) return;
  etagIsNoDigest_ = etagIsNoDigest_ || etagIsNoDigest;
  if (!storedMd5.empty()) storedMd5_ = storedMd5;
}

std::string VersionPin::contentMd5() const {
  std::lock_guard hold(lock_);
  // The service's own digest comes first: the stored one is what a client
  // said of the bytes it meant to send.
  if (etagIsNoDigest_ || !isContentDigest(etag_)) return storedMd5_;
  // Only a digest gets this far, so a quoted one of 34 characters becomes 32.
  std::string digest = etag_.size() >= 2 && etag_.front() == '"' ? etag_.substr(1, etag_.size() - 2) : etag_;
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return digest;
}

bool VersionPin::etagIsNoDigest() const {
  std::lock_guard hold(lock_);
  return etagIsNoDigest_;
}

std::string VersionPin::storedMd5() const {
  std::lock_guard hold(lock_);
  return storedMd5_;
}

void VersionPin::noteLengthOnlyCopy(bool lengthOnly) {
  std::lock_guard hold(lock_);
  lengthOnlyCopy_ = lengthOnly;
}

bool VersionPin::lengthOnlyCopy() const {
  std::lock_guard hold(lock_);
  return lengthOnlyCopy_;
}

std::uint64_t VersionPin::lastDrop() const {
  std::lock_guard hold(lock_);
  return lastDrop_;
}

void VersionPin::takeEarlierDrop(std::uint64_t event) {
  std::lock_guard hold(lock_);
  // The later event wins, so a newer drop recorded here is not set back.
  lastDrop_ = std::max(lastDrop_, event);
}

std::uint64_t VersionPin::nextEvent() {
  // The first number given out is 1, which leaves 0 to mean no drop.
  static std::atomic<std::uint64_t> events{0};
  return ++events;
}

std::uint64_t VersionPin::drops() const {
  std::lock_guard hold(lock_);
  return drops_;
}

std::string VersionPin::etagSince(std::uint64_t drops) const {
  std::lock_guard hold(lock_);
  // If drops() gave 2, one drop makes it 3 and the answer is "", even with a new version pinned
  // since.
  return drops_ == drops ? etag_ : std::string();
}

}  // namespace korimo

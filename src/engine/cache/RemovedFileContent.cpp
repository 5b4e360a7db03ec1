/*
 * Keeps a size and a map of valid ranges beside a data file, and reads from the file only what the
 * map vouches for. Writes and truncations first run the settle wait, then under the lock trim the
 * data file to the size, do the I/O and only after its success update map, size and date.
 */
#include "engine/cache/RemovedFileContent.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <utility>

#include "engine/cache/DataFile.h"

namespace korimo {

RemovedFileContent::RemovedFileContent(Kept kept)
    : file_(std::move(kept.file)),
      spoiled_(std::move(kept.spoiled)),
      size_(std::max<std::int64_t>(0, kept.size)),
      shownDate_(kept.shownDate),
      settle_(std::move(kept.settle)) {
  addValid(0, std::clamp<std::int64_t>(kept.valid, 0, size_));
}

long RemovedFileContent::read(char* buffer, std::size_t size, off_t offset) const {
  if (offset < 0) return -EINVAL;
  std::lock_guard lock(mu_);
  if (spoiled_ && spoiled_->load()) return -EIO;
  if (offset >= size_) return 0;
  const std::int64_t end = std::min<std::int64_t>(size_, offset + static_cast<std::int64_t>(size));
  if (!isValid(offset, end)) return -EIO;
  const auto wanted = static_cast<std::size_t>(end - offset);
  const long n = file_->readAt(buffer, wanted, offset);
  if (n < 0) return n;
  // The valid bytes are in the data file; one that holds fewer lost them.
  return static_cast<std::size_t>(n) == wanted ? n : -EIO;
}

long RemovedFileContent::write(const char* buffer, std::size_t size, off_t offset) {
  if (offset < 0) return -EINVAL;
  // Comes before the lock, since settled() takes mu_ itself and may wait.
  if (!settled()) return -EIO;
  std::lock_guard lock(mu_);
  if (Status trimmed = trimToSize(); !trimmed) return -trimmed.error().code;
  const long n = file_->writeAt(buffer, size, offset);
  if (n <= 0) return n;
  // A write past the end leaves zeros between the end and its bytes, as in
  // any file; the data file holds nothing there (trimmed to the size), so
  // those zeros are what it reads too.
  if (offset > size_) addValid(size_, offset);
  // Only the n bytes written count. With size 100 and valid 0 to 40, writing 10 bytes at 150 makes
  // 100 to 160 valid and the size 160; a read in 40 to 100 still gets EIO.
  addValid(offset, offset + n);
  size_ = std::max<std::int64_t>(size_, offset + n);
  shownDate_.reset();
  return n;
}

Status RemovedFileContent::truncate(std::int64_t length) {
  if (length < 0) return posixError(EINVAL);
  if (!settled()) return posixError(EIO);
  std::lock_guard lock(mu_);
  if (Status trimmed = trimToSize(); !trimmed) return trimmed;
  if (Status cut = file_->truncate(length); !cut) return cut;
  if (length > size_) {
    addValid(size_, length);  // zeros, in the data file too
  } else {
    // With ranges 0-40 and 60-90, a cut to 30 drops the second and shortens the first to 0-30.
    auto it = valid_.lower_bound(length);
    valid_.erase(it, valid_.end());
    if (!valid_.empty()) {
      auto last = std::prev(valid_.end());
      last->second = std::min(last->second, length);
    }
  }
  size_ = length;
  shownDate_.reset();
  return {};
}

Status RemovedFileContent::setModificationDate(Time date) {
  std::lock_guard lock(mu_);
  shownDate_ = date;
  return {};
}

Result<FileAttributeDict> RemovedFileContent::attributes() const {
  std::lock_guard lock(mu_);
  Result<FileAttributeDict> attributes = file_->attributes();
  if (!attributes) return attributes;
  // The data file may be longer or shorter than the size, so its own length is not shown.
  attributes->size = static_cast<std::uint64_t>(size_);
  if (shownDate_) attributes->modificationDate = *shownDate_;
  return attributes;
}

Status RemovedFileContent::trimToSize() {
  const std::optional<std::int64_t> length = file_->length();
  if (!length) return posixError(EIO);
  return *length > size_ ? file_->truncate(size_) : Status();
}

bool RemovedFileContent::settled() {
  std::function<bool()> wait;
  {
    std::lock_guard lock(mu_);
    // Copied so that the wait runs without mu_; a failed wait leaves settle_ set, and the next
    // change waits again.
    wait = settle_;
  }
  if (!wait) return true;
  if (!wait()) return false;
  std::lock_guard lock(mu_);
  settle_ = nullptr;
  return true;
}

void RemovedFileContent::addValid(std::int64_t start, std::int64_t end) {
  if (start >= end) return;
  // Touching ranges merge too: with 0-10 and 20-30 kept, adding 10-20 absorbs both and leaves
  // 0-30.
  auto it = valid_.upper_bound(start);
  if (it != valid_.begin()) {
    auto before = std::prev(it);
    if (before->second >= start) {
      start = before->first;
      end = std::max(end, before->second);
      it = valid_.erase(before);
    }
  }
  while (it != valid_.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = valid_.erase(it);
  }
  valid_.emplace(start, end);
}

bool RemovedFileContent::isValid(std::int64_t start, std::int64_t end) const {
  if (start >= end) return true;
  auto it = valid_.upper_bound(start);
  if (it == valid_.begin()) return false;
  // Since kept ranges never touch, only the last one starting at or before `start` can cover the
  // whole span.
  return std::prev(it)->second >= end;
}

}  // namespace korimo

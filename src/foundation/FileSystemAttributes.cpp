/*
 * Keeps one path's volume attributes and its refresh flag behind the entry's own monitor. The
 * change functions hold that monitor while they call the accessors, which take it again, so it has
 * to be recursive.
 */
#include "foundation/FileSystemAttributes.h"

#include <cmath>
#include <utility>

namespace korimo {

namespace {
constexpr double kStaleAfter = 3600.0;  // seconds between expiry and now
}  // namespace

fileSystemAttributes::fileSystemAttributes(FileSystemAttributeDict attributes)
    : attributes_(std::move(attributes)) {}

double fileSystemAttributes::lifetime() const { return 45.0; }

void fileSystemAttributes::initAttributes() { attributes_ = FileSystemAttributeDict{}; }

FileSystemAttributeDict& fileSystemAttributes::_presentAttributes() {
  if (!attributes_) initAttributes();
  // An override of initAttributes may leave the optional empty, and dereferencing it then would be
  // undefined.
  if (!attributes_) attributes_.emplace();
  return *attributes_;
}

FileSystemAttributeDict fileSystemAttributes::attributes() {
  return synchronizedOn(*this, [&] { return _presentAttributes(); });
}

void fileSystemAttributes::setAttributes(FileSystemAttributeDict attributes) {
  synchronizedOn(*this, [&] { attributes_ = std::move(attributes); });
}

void fileSystemAttributes::changeAttributes(
    const std::function<void(FileSystemAttributeDict&)>& change) {
  synchronizedOn(*this, [&] {
    // The callback edits a copy, so if it throws, setAttributes is not reached and the held
    // attributes stay as they were.
    FileSystemAttributeDict copy = attributes();
    change(copy);
    setAttributes(std::move(copy));
  });
}

bool fileSystemAttributes::isStale() {
  return synchronizedOn(*this, [&] {
    // The distance counts in both directions: an expiry 45 s ahead is not stale, one 3601 s past
    // or ahead is.
    return std::fabs(secondsBetween(Clock::shared().now(), _currentExpireDate())) > kStaleAfter;
  });
}

bool fileSystemAttributes::updatingNow() {
  return synchronizedOn(*this, [&] { return updatingNow_; });
}

void fileSystemAttributes::setUpdatingNow(bool updating) {
  synchronizedOn(*this, [&] { updatingNow_ = updating; });
}

void fileSystemAttributes::changeUpdatingNow(const std::function<void(bool&)>& change) {
  synchronizedOn(*this, [&] {
    bool value = updatingNow();
    change(value);
    setUpdatingNow(value);
  });
}

}  // namespace korimo

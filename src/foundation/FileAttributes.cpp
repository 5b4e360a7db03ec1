/*
 * Holds a lazily computed attribute dictionary under the object's own monitor. Readers and the
 * single-key setters go through _presentAttributes(), which calls initAttributes() on first use;
 * whole-dictionary writes go through setAttributes(), which refuses once any key is set.
 */
#include "foundation/FileAttributes.h"

#include <utility>

namespace korimo {

fileAttributes::fileAttributes() : Monitor(lockRank::cacheAttributes, "fileAttributes") {}

fileAttributes::fileAttributes(FileAttributeDict attributes)
    : Monitor(lockRank::cacheAttributes, "fileAttributes"), attributes_(std::move(attributes)) {}

fileAttributes::~fileAttributes() = default;

bool fileAttributes::isValid() const { return true; }

void fileAttributes::initAttributes() { attributes_ = FileAttributeDict{}; }

FileAttributeDict& fileAttributes::_presentAttributes() {
  // The flag stops endless recursion when initAttributes() reads the dictionary itself. Reset
  // clears it even if an override throws, so a later use can try again.
  if (!attributes_ && !initializing_) {
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{initializing_};
    initializing_ = true;
    initAttributes();
  }
  if (!attributes_) attributes_.emplace();
  return *attributes_;
}

FileAttributeDict fileAttributes::attributes() {
  return synchronizedOn(*this, [&] { return _presentAttributes(); });
}

bool fileAttributes::setAttributes(FileAttributeDict attributes) {
  return synchronizedOn(*this, [&] {
    // An empty dictionary counts as unfilled, so an override can still store its result after the
    // base has put an empty one in place.
    if (attributes_ && !attributes_->empty()) return false;
    attributes_ = std::move(attributes);
    return true;
  });
}

bool fileAttributes::changeAttributes(const std::function<void(FileAttributeDict&)>& change) {
  return synchronizedOn(*this, [&] {
    // The calls nest on the recursive monitor. On a filled dictionary `change` still runs, but its
    // edited copy is dropped.
    FileAttributeDict copy = attributes();
    change(copy);
    return setAttributes(std::move(copy));
  });
}

void fileAttributes::setSize(std::uint64_t size) {
  synchronizedOn(*this, [&] { _presentAttributes().size = size; });
}

void fileAttributes::setModificationDate(Time date) {
  synchronizedOn(*this, [&] { _presentAttributes().modificationDate = date; });
}

void fileAttributes::setPermissions(std::uint32_t permissions) {
  synchronizedOn(*this, [&] { _presentAttributes().posixPermissions = permissions; });
}

bool fileAttributes::isDirectory() {
  return synchronizedOn(*this, [&] {
    std::optional<FileType> type = attributes().type;
    return type && *type == FileType::directory;
  });
}

}  // namespace korimo

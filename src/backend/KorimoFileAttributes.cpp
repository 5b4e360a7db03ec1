/*
 * Presents one listed service item to the engine as file attributes. initAttributes() fills the
 * dictionary from the wrapped entry, and isKind() lets lookups find these objects again to reach
 * the entry behind a path.
 */
#include "backend/KorimoFileAttributes.h"

namespace korimo {

KorimoFileAttributes::KorimoFileAttributes(S3FileObjectPtr entry) : entry_(std::move(entry)) {}

bool KorimoFileAttributes::isKind(const fileAttributes& attributes) {
  return dynamic_cast<const KorimoFileAttributes*>(&attributes) != nullptr;
}

void KorimoFileAttributes::initAttributes() {
  fileAttributes::initAttributes();
  FileAttributeDict d;
  if (entry_ && entry_->isDirectory) {
    d.type = FileType::directory;
    d.creationDate = entry_->lastModified;
  } else if (entry_) {
    d.type = FileType::regular;
    d.modificationDate = entry_->lastModified;
    d.size = entry_->fileSize;
    d.creationDate = entry_->lastModified;
    // An empty ETag means unknown and is left out.
    if (!entry_->etag.empty()) d.etag = entry_->etag;
  }
  setAttributes(d);
}

}  // namespace korimo

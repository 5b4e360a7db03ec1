// The attributes of one listed service item: wraps its S3FileObject and
// builds the attribute dictionary from it on first use (folders: type and
// creation date; files: type, size, modification and creation date, and
// the ETag when it is known).
//
// Lock: the inherited monitor of fileAttributes guards the dictionary;
// `entry` is fixed at construction and read without a lock.
#pragma once

#include <memory>

#include "backend/S3FileObject.h"
#include "foundation/FileAttributes.h"

namespace korimo {

class KorimoFileAttributes : public fileAttributes {
 public:
  explicit KorimoFileAttributes(S3FileObjectPtr entry);
  KorimoFileAttributes() = delete;

  const S3FileObjectPtr& entry() const { return entry_; }

  // Tells the engine's lookups to accept only entries of this class.
  static bool isKind(const fileAttributes& attributes);

 protected:
  void initAttributes() override;

 private:
  const S3FileObjectPtr entry_;
};

}  // namespace korimo

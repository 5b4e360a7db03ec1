// One remote item as a listing or an operation last saw it: a bucket, a
// folder or an object. A plain value, never changed once made; shared
// between listings and attribute entries through S3FileObjectPtr.
//
// `realPath` is "/" followed by the item's key inside its bucket, without a
// trailing "/" for folders; "/" for a bucket itself and for the root of a
// connection that shows every bucket. The S3 adapter drops the leading "/"
// to get the key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/Clock.h"

namespace korimo {

struct S3FileObject {
  std::string bucket;  // empty for the root of an all-buckets connection
  std::string realPath;
  Time lastModified = Clock::shared().now();
  bool isDirectory = false;
  std::uint64_t fileSize = 0;
  // The object's ETag without its quotes; empty for a folder and where it
  // is not known.
  std::string etag;

  S3FileObject() = default;
  S3FileObject(std::string bucket_, std::string realPath_, Time lastModified_, bool isDirectory_,
               std::uint64_t fileSize_, std::string etag_ = {})
      : bucket(std::move(bucket_)),
        realPath(std::move(realPath_)),
        lastModified(lastModified_),
        isDirectory(isDirectory_),
        fileSize(fileSize_),
        etag(std::move(etag_)) {}

  friend bool operator==(const S3FileObject&, const S3FileObject&) = default;
};

using S3FileObjectPtr = std::shared_ptr<const S3FileObject>;

}  // namespace korimo

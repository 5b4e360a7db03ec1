/*
 * One pointer per thread names the active watch; scoped objects set and restore it, and reports go
 * through it.
 */
#include "platform/s3/MultipartUploadWatch.h"

namespace korimo::platform {

namespace {

thread_local const MultipartUploadWatch* currentWatch = nullptr;

}  // namespace

ScopedMultipartUploadWatch::ScopedMultipartUploadWatch(MultipartUploadWatch watch)
    : watch_(std::move(watch)), previous_(currentWatch) {
  currentWatch = &watch_;
}

// Scopes must end in reverse order on their thread, or a dead watch comes back.
ScopedMultipartUploadWatch::~ScopedMultipartUploadWatch() { currentWatch = previous_; }

void reportMultipartUploadOpened(const std::string& bucket, const std::string& key, const std::string& uploadId) {
  // Calling an empty std::function throws, so an unset callback is skipped.
  if (currentWatch != nullptr && currentWatch->opened) currentWatch->opened(bucket, key, uploadId);
}

void reportMultipartUploadClosed(const std::string& uploadId) {
  if (currentWatch != nullptr && currentWatch->closed) currentWatch->closed(uploadId);
}

}  // namespace korimo::platform

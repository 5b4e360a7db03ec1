// Lets the code that runs an upload learn which multipart upload the S3
// client opened on the server for it, and when that upload was closed again
// (completed or aborted). The caller keeps the upload id while the upload is
// open, so that an upload cut short by a crash can be aborted at the next
// start instead of holding its parts on the server.
//
// A watch is installed for the calling thread only (ScopedMultipartUploadWatch
// around the upload call); the S3 client reports on the thread that called
// it, before its part workers start and after they ended. No locks.
#pragma once

#include <functional>
#include <string>

namespace korimo::platform {

struct MultipartUploadWatch {
  // A multipart upload of bucket/key was started and has this id.
  std::function<void(const std::string& bucket, const std::string& key, const std::string& uploadId)> opened;
  // The upload of this id is finished on the server: completed or aborted.
  std::function<void(const std::string& uploadId)> closed;
};

// Installs `watch` for the current thread for its lifetime; the watch it
// replaced comes back afterwards.
class ScopedMultipartUploadWatch {
 public:
  explicit ScopedMultipartUploadWatch(MultipartUploadWatch watch);
  ~ScopedMultipartUploadWatch();
  ScopedMultipartUploadWatch(const ScopedMultipartUploadWatch&) = delete;
  ScopedMultipartUploadWatch& operator=(const ScopedMultipartUploadWatch&) = delete;

 private:
  MultipartUploadWatch watch_;
  const MultipartUploadWatch* previous_;
};

// Called by the S3 client: tell the current thread's watch, if any.
void reportMultipartUploadOpened(const std::string& bucket, const std::string& key, const std::string& uploadId);
void reportMultipartUploadClosed(const std::string& uploadId);

}  // namespace korimo::platform

// Aborting a multipart upload that an earlier run of the program left open
// on the service (its id was kept with the pending upload).
#include "backend/KorimoConnection.h"
#include "platform/s3/S3Client.h"

namespace korimo {

Status KorimoConnection::remoteAbortMultipartUpload(const std::string& bucket, const std::string& key,
                                                    const std::string& uploadId) {
  return withBucketAdapter(bucket, [&](AS3Connection& adapter, Error* error) {
    auto client = adapter.s3Client();
    if (!client) {
      *error = posixError(EIO);
      return false;
    }
    Status aborted = client->abortMultipartUpload(bucket, key, uploadId);
    if (!aborted) *error = AS3Connection::messageFromAWSError(aborted.error());
    return aborted.ok();
  });
}

}  // namespace korimo

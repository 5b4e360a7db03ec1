// Aborting a multipart upload that an earlier run of the program left open
// on the service (its id was kept with the pending upload).
#include "backend/KorimoConnection.h"

namespace korimo {

Status KorimoConnection::remoteAbortMultipartUpload(const std::string& bucket, const std::string& key,
                                                    const std::string& uploadId) {
  return withBucketAdapter(bucket,
                           [&](AS3Connection& adapter) { return adapter.abortMultipartUpload(key, uploadId); });
}

}  // namespace korimo

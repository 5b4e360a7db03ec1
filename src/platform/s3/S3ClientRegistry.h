// The process-wide registry of configured S3 clients (S3Api) by key (an
// access key or a bucket name). Registering under a key replaces the earlier
// client; the replaced client stays alive for whoever still holds it.
//
// Thread-safe. Lock: one internal mutex guards the map; never held while a
// client works.
#pragma once

#include <memory>
#include <string>

namespace korimo::platform {

class S3Api;

void registerS3Client(const std::string& key, std::shared_ptr<S3Api> client);
// nullptr when nothing is registered under the key.
std::shared_ptr<S3Api> registeredS3Client(const std::string& key);
void removeS3Client(const std::string& key);

}  // namespace korimo::platform

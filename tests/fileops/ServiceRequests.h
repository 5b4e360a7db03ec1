// What a test checks of the test service beyond its objects: the S3
// requests it recorded for one object.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TestService.h"

namespace korimo::test {

// The recorded S3 requests of `method` for `key` in `bucket`, oldest first.
inline std::vector<nlohmann::json> recordedObjectRequests(const std::string& method, const std::string& bucket,
                                                          const std::string& key) {
  std::vector<nlohmann::json> found;
  const std::string path = "/" + bucket + "/" + TestService::encodePath(key);
  for (const auto& r : TestService::shared().recordedRequests()) {
    if (r.value("service", "") == "s3" && r.value("method", "") == method && r.value("path", "") == path) {
      found.push_back(r);
    }
  }
  return found;
}

// Whether a recorded request asked for a range of its object.
inline bool isRangedRequest(const nlohmann::json& request) {
  return request.contains("headers") && request["headers"].contains("range");
}

}  // namespace korimo::test

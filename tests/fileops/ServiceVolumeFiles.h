// Small helpers of the tests that use files of a mounted volume: a
// descriptor that is closed whatever happens (a test process that ends with
// a file of its own volume open waits for itself), test data, a whole file
// read as a copying program reads it, the S3
// requests the test service recorded for one object, and the data files the
// uploads folder holds.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/AppDelegateServices.h"
#include "engine/uploads/UploadRecordFile.h"
#include "support/RandomBytes.h"
#include "support/TestService.h"

namespace korimo::test {

// A descriptor closed at the end of its scope.
struct Descriptor {
  explicit Descriptor(int descriptor) : fd(descriptor) {}
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int close() { return ::close(std::exchange(fd, -1)); }
  int fd;
};

// The whole file read with read(2), as a copying program does; none when it
// cannot be opened or a read fails (a stream would take a failed read for the
// end of the file).
inline std::optional<std::string> readWithReadCalls(const std::string& path) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::nullopt;
  std::string out;
  std::string buffer(64 << 10, '\0');
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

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

// The upload data files in the uploads folder (their record files and
// anything else left out).
inline std::vector<std::string> uploadDataFiles() {
  std::vector<std::string> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(appDelegate().uploadsFolderPath(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == 36 && !uploadrecord::uploadFileOf(name)) files.push_back(it->path().string());
  }
  return files;
}

// Those of uploadDataFiles() that are not in `before`.
inline std::vector<std::string> uploadDataFilesSince(const std::vector<std::string>& before) {
  std::vector<std::string> added;
  for (const std::string& file : uploadDataFiles()) {
    if (std::find(before.begin(), before.end(), file) == before.end()) added.push_back(file);
  }
  return added;
}

// Whether an upload data file of the uploads folder has a readable record
// naming the volume path `path`: the pending change of that file is kept.
inline bool hasPendingRecordFor(const std::string& path) {
  for (const std::string& file : uploadDataFiles()) {
    const uploadrecord::Read read = uploadrecord::read(file);
    if (read.state == uploadrecord::State::readable && read.record.value("path", "") == path) return true;
  }
  return false;
}

}  // namespace korimo::test

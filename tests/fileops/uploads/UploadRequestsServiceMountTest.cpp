// What small files written through a real mount on the service connection
// cost, both routes: the S3 requests the test service saw for each upload
// (the PUT alone while the folder's listing is fresh; after it expired, one
// listing of the folder for all of them, and the PUTs), the attributes the
// volume shows for them afterwards, that a later listing takes them for
// what was uploaded (no download again, no download badge), and that their
// data files leave the uploads folder once uploaded while the copies go on
// serving reads (a file held open included). The multipart path is checked
// alike.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "backend/ServiceMountTest.h"
#include "fileops/ServiceVolumeFiles.h"
#include "support/FileContents.h"

namespace korimo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* folder = "small";

// The names a folder of the volume lists (readdir); none when it fails.
std::optional<std::vector<std::string>> listDirectory(const std::string& path) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return std::nullopt;
  return names;
}

std::string percentDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The prefix parameter of a recorded listing; none for another request.
std::optional<std::string> listedPrefix(const nlohmann::json& request, const std::string& bucket) {
  const std::string path = request.value("path", "");
  if (request.value("method", "") != "GET" || (path != "/" + bucket && path != "/" + bucket + "/")) {
    return std::nullopt;
  }
  const std::string query = request.value("query", "");
  std::size_t at = 0;
  while (at < query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    if (pair.starts_with("prefix=")) return percentDecoded(pair.substr(7));
    at = end + 1;
  }
  return std::string();
}

struct Written {
  std::string name;
  std::string bytes;
  struct stat seen {};  // as the volume showed it right after the write
};

class UploadRequestsServiceMountTest : public ServiceMountTest {
 protected:
  // A slower clock than the other service tests: a folder's listing stays
  // fresh for 15 s of real time, longer than a few uploads take.
  UploadRequestsServiceMountTest() : ServiceMountTest(2.0) {}

  void clearRequests() { ASSERT_TRUE(TestService::shared().control("DELETE", "/requests")); }

  // Writes the files into the folder and notes what the volume shows.
  void write(const std::string& root, std::vector<Written>& files) {
    for (Written& file : files) {
      const std::string path = root + "/" + folder + "/" + file.name;
      std::ofstream(path, std::ios::binary) << file.bytes;
      ASSERT_EQ(::stat(path.c_str(), &file.seen), 0) << path;
    }
  }

  // Waits until every file is on the service and no upload is left.
  void waitUploaded(const std::vector<Written>& files) {
    ASSERT_TRUE(eventually(
        [&] {
          for (const Written& file : files) {
            if (object(std::string("/") + folder + "/" + file.name) != file.bytes) return false;
          }
          return uploadsQuiet();
        },
        60s))
        << "the files were not uploaded";
  }

  // The recorded S3 requests that concern the key of one file: those that
  // name it, and listings whose prefix is a beginning of it longer than the
  // folder (a look-up of that name). Listings of the whole folder are no
  // file's.
  static std::vector<std::string> requestsFor(const std::vector<nlohmann::json>& recorded, const std::string& key) {
    std::vector<std::string> found;
    const std::string path = "/" + std::string(bucket) + "/" + TestService::encodePath(key);
    const std::string folderPrefix = std::string(folder) + "/";
    for (const auto& r : recorded) {
      if (r.value("service", "") != "s3") continue;
      auto prefix = listedPrefix(r, bucket);
      if (r.value("path", "") == path || (prefix && prefix->size() > folderPrefix.size() && key.starts_with(*prefix))) {
        found.push_back(r.value("method", "") + " " + r.value("path", "") + "?" + r.value("query", ""));
      }
    }
    return found;
  }

  static std::vector<nlohmann::json> s3Requests() {
    std::vector<nlohmann::json> s3;
    for (const auto& r : TestService::shared().recordedRequests()) {
      if (r.value("service", "") == "s3") s3.push_back(r);
    }
    return s3;
  }

  static std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += "\n  " + line;
    return out;
  }
};

TEST_P(UploadRequestsServiceMountTest, SmallFilesCostOneRequestEach) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(::mkdir((root + "/" + folder).c_str(), 0755), 0);
  // The folder's listing is read, and fresh from here on.
  ASSERT_TRUE(listDirectory(root + "/" + folder));

  std::vector<Written> fresh;
  for (int i = 0; i < 6; ++i) {
    fresh.push_back({"f" + std::to_string(i) + ".bin", randomBytes(100 + i * 37, 40 + i)});
  }
  const std::vector<std::string> before = uploadDataFiles();
  clearRequests();
  write(root, fresh);
  // Held open (for reading) across its upload.
  const Descriptor held(::open((root + "/" + folder + "/" + fresh[0].name).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(held.fd, 0);
  waitUploaded(fresh);
  EXPECT_EQ(uploadDataFilesSince(before), std::vector<std::string>{}) << "uploaded files left in the uploads folder";
  std::string again(fresh[0].bytes.size(), '\0');
  EXPECT_EQ(::pread(held.fd, again.data(), again.size(), 0), static_cast<ssize_t>(again.size()));
  EXPECT_EQ(again, fresh[0].bytes) << "read through the descriptor held across the upload";
  auto recorded = s3Requests();
  for (const Written& file : fresh) {
    const auto mine = requestsFor(recorded, std::string(folder) + "/" + file.name);
    EXPECT_EQ(mine.size(), 1u) << file.name << ":" << joined(mine);
    EXPECT_EQ(recordedObjectRequests("PUT", bucket, std::string(folder) + "/" + file.name).size(), 1u) << file.name;
  }
  // Besides the PUTs at most a listing of the folder, which no file owns.
  EXPECT_LE(recorded.size(), fresh.size() + 1) << recorded.size() << " S3 requests for " << fresh.size() << " files";

  // Written, then the listing expires before their uploads run (a minute
  // ago: it is still held, not yet given back): the first upload reads the
  // folder's listing again, and every one finds its key there; the PUTs.
  std::vector<Written> stale;
  for (int i = 0; i < 6; ++i) {
    stale.push_back({"g" + std::to_string(i) + ".bin", randomBytes(200 + i * 41, 60 + i)});
  }
  clearRequests();
  write(root, stale);
  Clock::shared().advance(std::chrono::minutes(3));
  waitUploaded(stale);
  recorded = s3Requests();
  for (const Written& file : stale) {
    const auto mine = requestsFor(recorded, std::string(folder) + "/" + file.name);
    EXPECT_EQ(mine.size(), 1u) << file.name << ":" << joined(mine);
    EXPECT_EQ(recordedObjectRequests("PUT", bucket, std::string(folder) + "/" + file.name).size(), 1u) << file.name;
  }
  EXPECT_LE(recorded.size(), stale.size() + 1) << recorded.size() << " S3 requests for " << stale.size() << " files";

  // The volume shows what was written, before and after a listing of the
  // folder read afresh; the copies stay the cached ones: nothing is
  // downloaded again and no download badge comes.
  std::vector<Written> all = fresh;
  all.insert(all.end(), stale.begin(), stale.end());
  auto showsWhatWasWritten = [&](const char* when) {
    for (const Written& file : all) {
      struct stat now {};
      const std::string path = root + "/" + folder + "/" + file.name;
      ASSERT_EQ(::stat(path.c_str(), &now), 0) << path << " " << when;
      EXPECT_EQ(now.st_size, static_cast<off_t>(file.bytes.size())) << file.name << " " << when;
      EXPECT_EQ(now.st_mtim.tv_sec, file.seen.st_mtim.tv_sec) << file.name << " " << when;
      EXPECT_EQ(now.st_mtim.tv_nsec, file.seen.st_mtim.tv_nsec) << file.name << " " << when;
    }
  };
  showsWhatWasWritten("after the uploads");
  clearRequests();
  server_->clear();
  Clock::shared().advance(std::chrono::minutes(5));
  auto names = listDirectory(root + "/" + folder);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), all.size());
  showsWhatWasWritten("after a later listing");
  for (const Written& file : all) {
    EXPECT_EQ(fileContents(root + "/" + folder + "/" + file.name), file.bytes) << file.name;
    EXPECT_TRUE(recordedObjectRequests("GET", bucket, std::string(folder) + "/" + file.name).empty())
        << file.name << " was downloaded again";
  }
  for (const std::string& call : server_->calls()) {
    EXPECT_EQ(call.find("addDownloadPath"), std::string::npos) << call;
  }
}

// A file sent in parts: the completion's answer gives the object's ETag, and
// a later listing takes the object for the one uploaded.
TEST_P(UploadRequestsServiceMountTest, AMultipartUploadNeedsNoListingAfterIt) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  ASSERT_TRUE(sendFilesInSmallParts());
  ASSERT_EQ(::mkdir((root + "/" + folder).c_str(), 0755), 0);
  ASSERT_TRUE(listDirectory(root + "/" + folder));

  std::vector<Written> files{{"parts.bin", randomBytes((3 << 20) + 123, 77)}};
  clearRequests();
  write(root, files);
  waitUploaded(files);
  const std::string key = std::string(folder) + "/parts.bin";
  for (const std::string& request : requestsFor(s3Requests(), key)) {
    EXPECT_FALSE(request.starts_with("GET")) << "a listing or read of the new key after its upload: " << request;
  }

  clearRequests();
  server_->clear();
  Clock::shared().advance(std::chrono::minutes(5));
  ASSERT_TRUE(listDirectory(root + "/" + folder));
  struct stat now {};
  ASSERT_EQ(::stat((root + "/" + key).c_str(), &now), 0);
  EXPECT_EQ(now.st_size, static_cast<off_t>(files[0].bytes.size()));
  EXPECT_EQ(now.st_mtim.tv_sec, files[0].seen.st_mtim.tv_sec);
  EXPECT_EQ(fileContents(root + "/" + key), files[0].bytes);
  EXPECT_TRUE(recordedObjectRequests("GET", bucket, key).empty()) << "the uploaded file was downloaded again";
}

INSTANTIATE_TEST_SUITE_P(Routes, UploadRequestsServiceMountTest, ::testing::Values(Route::fuse, Route::hvd),
                         routeName);

}  // namespace
}  // namespace korimo::test

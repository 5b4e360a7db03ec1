// Every download is checked against the version of the object the volume
// listed, through real mounts of the service connection, both routes. A
// reply cut short, padded or holding an error document answers EIO (or the
// version's own bytes where it held them all), one of other bytes under the
// same ETag fails the check of the whole copy, before any read of it is
// answered; none leaves a copy, and an
// append made after it stores the whole object with the line; an object replaced between its
// listing and its download is read as the new version whole, with its own
// size (or EIO for a file opened on the old one), never as the new bytes
// under the old size; one removed meanwhile answers EIO. Once with the
// bucket in the in-memory store behind its failure wrapper (single GETs, and
// GETs from an offset after a cut), once on the test service with its reply
// knob, where a connection that carried a reply of the wrong length is not
// used again. Objects whose ETag is no MD5 (uploaded in parts, encrypted
// with keys) are checked against the MD5 stored with them or the multipart
// ETag, and a copy no digest could check is never the base of an append.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/ServiceMountTest.h"
#include "engine/cache/cacheObj.h"
#include "fileops/ServiceVolumeFiles.h"
#include "foundation/HexText.h"
#include "support/FaultyS3.h"
#include "support/FileContents.h"
#include "support/InMemoryS3.h"

namespace korimo::test {
namespace {

constexpr std::size_t kObjectSize = 100000;
const std::string kAppended = "APPENDED\n";

// What a program got reading a file from its start to its end.
struct WholeRead {
  std::string bytes;
  int error = 0;  // the errno that ended it; 0: end of file
};

WholeRead readWholeWithErrno(const std::string& path) {
  WholeRead got;
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    got.error = errno;
    return got;
  }
  std::string buffer(64 << 10, '\0');
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0) {
      got.error = errno;
      return got;
    }
    if (n == 0) return got;
    got.bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// Appends the line as `echo APPENDED >> file` does: 0 or the errno.
int appendLine(const std::string& path) {
  Descriptor file{::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
  if (file.fd < 0) return errno;
  if (::write(file.fd, kAppended.data(), kAppended.size()) != static_cast<ssize_t>(kAppended.size())) {
    return errno != 0 ? errno : EIO;
  }
  return file.close() == 0 ? 0 : errno;
}

std::optional<std::uint64_t> sizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::string errorDocument() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InternalError</Code><Message>We encountered an "
         "internal error. Please try again.</Message></Error>";
}

std::string md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  return hexText(digest, length);
}

std::string flipped(std::string bytes) {
  for (char& c : bytes) c = static_cast<char>(c ^ 0x5a);
  return bytes;
}

class DownloadCheckMountTest : public ServiceMountTest {
 protected:
  // Whether a GET of `path` tied to a version (If-Match) was answered 412.
  static bool aGetTiedToTheListedVersionWasRefused(const std::string& path) {
    for (const auto& request : recordedObjectRequests("GET", bucket, keyOf(path))) {
      if (request["headers"].contains("if-match") && request.value("status", -1) == 412) return true;
    }
    return false;
  }

  // After a read that must have answered EIO: no idle copy that disagrees
  // with `good` is left, and an append stores the whole object with the
  // line, read by `stored`.
  void expectAppendOnWholeObject(const std::string& root, const std::string& path, const std::string& good,
                                 const std::function<std::optional<std::string>()>& stored) {
    // The entry and its state in one hold: a failed download's entry leaves
    // the cache in the same hold that makes it idle.
    const std::optional<std::string> idle = synchronizedOn(connection_->cachedFiles, [&] {
      std::shared_ptr<cacheObj> copy = connection_->cachedFiles.get(path);
      if (!copy || copy->state() != cacheObjState::none) return std::optional<std::string>();
      return std::optional<std::string>(fileContents(copy->localUrl()));
    });
    if (idle) {
      EXPECT_TRUE(*idle == good) << path << ": a copy that disagrees was kept";
    }
    ASSERT_EQ(appendLine(root + path), 0) << path << ": " << std::strerror(appendLine(root + path));
    EXPECT_TRUE(eventually(
        [&] {
          Clock::shared().advance(std::chrono::seconds(5));
          return stored() == good + kAppended && uploadsQuiet();
        },
        std::chrono::seconds(30)))
        << path << ": the service holds " << stored().value_or("nothing").size() << " bytes";
  }

  // After a read of an object replaced since its listing: the read answered
  // EIO or the new version whole; the volume shows the new size, and a new
  // open reads the new version whole.
  void expectNewVersion(const std::string& root, const std::string& path, const WholeRead& got,
                        const std::string& newer) {
    if (got.error != 0) {
      EXPECT_EQ(got.error, EIO) << path;
    } else {
      EXPECT_TRUE(got.bytes == newer) << path << ": " << got.bytes.size() << " bytes read, the object holds "
                                      << newer.size();
    }
    EXPECT_TRUE(eventually([&] { return sizeOf(root + path) == newer.size(); })) << path;
    const WholeRead again = readWholeWithErrno(root + path);
    EXPECT_EQ(again.error, 0) << path;
    EXPECT_TRUE(again.bytes == newer) << path << ": " << again.bytes.size() << " bytes read, the object holds "
                                      << newer.size();
  }
};

// One case of a download that disagrees with the listed version: the bytes
// a bad reply carries in place of the version's (none: the object is
// replaced by `replacement`, or removed, right before the GET).
struct BadDownload {
  const char* name;
  std::function<std::string(const std::string&)> alter;
  std::optional<std::string> replacement;
  bool removed = false;
};

std::vector<BadDownload> badDownloads() {
  return {
      {"short-body", [](const std::string&) { return std::string(85, 'x'); }, std::nullopt},
      {"error-document", [](const std::string&) { return errorDocument(); }, std::nullopt},
      {"short-length", [](const std::string& b) { return b.substr(0, b.size() - 5); }, std::nullopt},
      {"long-length", [](const std::string& b) { return b + "12345"; }, std::nullopt},
      {"other-bytes", [](const std::string& b) { return flipped(b); }, std::nullopt},
      {"replaced-shorter", nullptr, randomBytes(2048, 91)},
      {"replaced-longer", nullptr, randomBytes(kObjectSize * 3, 92)},
      {"removed", nullptr, std::nullopt, true},
  };
}

TEST_P(DownloadCheckMountTest, InMemoryRepliesThatDisagreeWithTheListedVersion) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  auto store = InMemoryS3::make();
  store->setMd5ETags(true);
  store->addBucket(bucket);
  auto plan = std::make_shared<S3Faults>();
  const std::vector<BadDownload> cases = badDownloads();
  std::map<std::string, std::string> good;
  unsigned seed = 1;
  for (const BadDownload& bad : cases) {
    for (const char* how : {"whole", "ranged"}) {
      const std::string key = std::string(bad.name) + "-" + how + ".bin";
      good[key] = randomBytes(kObjectSize, seed++);
      store->putObject(bucket, key, good[key]);
    }
  }
  connection_->setS3ClientFactory(plan->around(store->clients()));
  ASSERT_TRUE(eventually([&] {
    connection_->dropBucketConnections();
    connection_->invalidateRemovedItem("/");
    return sizeOf(root + "/removed-ranged.bin") == kObjectSize;
  }));
  auto stored = [store](const std::string& key) -> std::function<std::optional<std::string>()> {
    return [store, key]() -> std::optional<std::string> {
      auto object = store->object(bucket, key);
      if (!object) return std::nullopt;
      return object->bytes;
    };
  };

  for (const BadDownload& bad : cases) {
    for (const bool ranged : {false, true}) {
      const std::string key = std::string(bad.name) + (ranged ? "-ranged" : "-whole") + ".bin";
      const std::string path = "/" + key;
      SCOPED_TRACE(key);
      ASSERT_EQ(sizeOf(root + path), kObjectSize);
      int nth = plan->calls(S3Call::GetObjectToFd) + 1;
      // A GET from an offset: the first one is cut at half the object, and
      // the download goes on from there. A bad reply answers every GET from
      // then on (the kernel tries a failed read again).
      if (ranged) plan->fail(S3Call::GetObjectToFd, nth++, S3Fault::cutAfter(kObjectSize / 2));
      if (bad.alter) plan->fail(S3Call::GetObjectToFd, nth, S3Fault::altered(bad.alter), -1);
      if (bad.replacement) {
        plan->before(S3Call::GetObjectToFd, nth, [store, key, bytes = *bad.replacement] {
          store->putObject(bucket, key, bytes);
        });
      }
      if (bad.removed) {
        plan->before(S3Call::GetObjectToFd, nth, [store, key] {
          auto client = store->clients()(platform::S3ClientConfig{});
          if (client) (void)client.value()->deleteObject(bucket, key);
        });
      }
      const WholeRead got = readWholeWithErrno(root + path);
      plan->clearFaults();
      if (bad.replacement) {
        expectNewVersion(root, path, got, *bad.replacement);
        good[key] = *bad.replacement;
      } else {
        // EIO, or the version's own bytes where the reply held them all
        // (other bytes under the same ETag are told by the check of the
        // whole copy, which no read of it passes before).
        EXPECT_TRUE(got.error == EIO || (got.error == 0 && got.bytes == good[key]))
            << got.bytes.size() << " bytes read, error " << got.error;
      }
      if (bad.removed) {
        EXPECT_NE(appendLine(root + path), 0);
        EXPECT_FALSE(store->object(bucket, key)) << "an append stored a file of its own";
        continue;
      }
      expectAppendOnWholeObject(root, path, good[key], stored(key));
    }
  }
}

// The replies the test service's knob alters, as a single GET and as the
// GET from an offset that takes a cut download up again; the connection of
// a reply of the wrong length is not used for the next file's read.
TEST_P(DownloadCheckMountTest, ServiceRepliesThatDisagreeWithTheListedVersion) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  const std::vector<std::string> modes = {"errorDocument", "short", "lengthShort", "lengthLong", "otherBytes"};
  std::map<std::string, std::string> good;
  unsigned seed = 40;
  for (const std::string& mode : modes) {
    for (const char* how : {"whole", "ranged"}) {
      const std::string key = mode + "-" + how + ".bin";
      good[key] = randomBytes(kObjectSize, seed++);
      putObject("/" + key, good[key]);
      putObject("/next-" + key, key);
    }
  }
  Clock::shared().advance(std::chrono::minutes(5));
  ASSERT_TRUE(eventually([&] { return sizeOf(root + "/next-otherBytes-ranged.bin").has_value(); }));

  for (const std::string& mode : modes) {
    for (const bool ranged : {false, true}) {
      const std::string key = mode + (ranged ? "-ranged" : "-whole") + ".bin";
      const std::string path = "/" + key;
      SCOPED_TRACE(key);
      ASSERT_EQ(sizeOf(root + path), kObjectSize);
      // Every GET of the object is altered (the kernel tries a failed read
      // again); a ranged one takes up a GET cut at half the object.
      nlohmann::json rule = {{"mode", mode}, {"keyPattern", "^" + key + "$"}, {"count", -1}};
      if (ranged) {
        ASSERT_TRUE(TestService::shared().setKnob(
            "dropAfterBytes", {{"bytes", kObjectSize / 2}, {"keyPattern", "^" + key + "$"}, {"count", -1}}));
        rule["ranged"] = true;
      }
      ASSERT_TRUE(TestService::shared().setKnob("s3GetReply", rule));
      const WholeRead got = readWholeWithErrno(root + path);
      // Other bytes under the same ETag and length are told by the check
      // of the whole copy, which no read of it passes before.
      EXPECT_EQ(got.error, EIO) << got.bytes.size() << " bytes read";
      ASSERT_TRUE(TestService::shared().setKnob("s3GetReply", nullptr));
      ASSERT_TRUE(TestService::shared().setKnob("dropAfterBytes", nullptr));
      // The next file's download goes on a sound connection.
      const WholeRead next = readWholeWithErrno(root + "/next-" + key);
      EXPECT_EQ(next.error, 0);
      EXPECT_EQ(next.bytes, key);
      expectAppendOnWholeObject(root, path, good[key], [path] { return object(path); });
    }
  }
}

// Another client replaces (or removes) the object between the volume's
// listing and its download: the download is tied to the listed version,
// and the read answers the new version whole, with its size, or EIO.
TEST_P(DownloadCheckMountTest, ServiceObjectReplacedBetweenListingAndDownload) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  struct Row {
    const char* name;
    std::size_t newSize;  // 0: removed
  };
  const Row rows[] = {{"shorter", 2048}, {"longer", kObjectSize}, {"removed", 0}};
  for (const Row& row : rows) putObject(std::string("/x/") + row.name + ".bin", randomBytes(5000, 60));
  Clock::shared().advance(std::chrono::minutes(5));
  ASSERT_TRUE(eventually([&] { return sizeOf(root + "/x/removed.bin") == 5000u; }));
  unsigned seed = 61;
  for (const Row& row : rows) {
    const std::string path = std::string("/x/") + row.name + ".bin";
    SCOPED_TRACE(path);
    ASSERT_EQ(sizeOf(root + path), 5000u);
    if (row.newSize == 0) {
      ASSERT_TRUE(TestService::shared().control("DELETE", "/objects/" + std::string(bucket) + "/" +
                                                              TestService::encodePath(keyOf(path))));
      const WholeRead got = readWholeWithErrno(root + path);
      EXPECT_NE(got.error, 0) << got.bytes.size() << " bytes read";
      EXPECT_FALSE(hasObject(path));
      continue;
    }
    const std::string newer = randomBytes(row.newSize, seed++);
    putObject(path, newer);
    expectNewVersion(root, path, readWholeWithErrno(root + path), newer);
    EXPECT_TRUE(aGetTiedToTheListedVersionWasRefused(path));
  }
}

// What a program got reading an open file from `offset` to its end, 64 KiB
// at a time.
WholeRead readFrom(int fd, off_t offset) {
  WholeRead got;
  std::string buffer(64 << 10, '\0');
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset + static_cast<off_t>(got.bytes.size()));
    if (n < 0) {
      got.error = errno;
      return got;
    }
    if (n == 0) return got;
    got.bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// Other bytes of the same length under the object's own ETag (a copy only
// the check of its MD5 tells apart), for objects fetched by one request and
// by several ranged ones: no read reaches the end of such a copy, no byte
// of a small one is answered at all, the open file that read some of it
// answers EIO from then on (not the pages the kernel kept), and once the
// replies are sound a new open reads the object's own bytes.
TEST_P(DownloadCheckMountTest, ServiceOtherBytesAreNeverReadToTheEnd) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  // Below 16 MiB an object comes by one request and is held whole.
  const std::size_t sizes[] = {3499, 200 << 10, 3 << 20, 30 << 20};
  std::map<std::size_t, std::string> good;
  unsigned seed = 70;
  for (const std::size_t size : sizes) {
    good[size] = randomBytes(size, seed++);
    putObject("/other-" + std::to_string(size) + ".bin", good[size]);
  }
  Clock::shared().advance(std::chrono::minutes(5));
  ASSERT_TRUE(eventually([&] { return sizeOf(root + "/other-" + std::to_string(30 << 20) + ".bin").has_value(); }));

  for (const std::size_t size : sizes) {
    const std::string key = "other-" + std::to_string(size) + ".bin";
    const std::string path = root + "/" + key;
    SCOPED_TRACE(key);
    ASSERT_EQ(sizeOf(path), size);
    ASSERT_TRUE(TestService::shared().setKnob("s3GetReply",
                                              {{"mode", "otherBytes"}, {"keyPattern", "^" + key + "$"}, {"count", -1}}));
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(file.fd, 0) << std::strerror(errno);
    const WholeRead bad = readFrom(file.fd, 0);
    EXPECT_EQ(bad.error, EIO) << bad.bytes.size() << " bytes read";
    EXPECT_LT(bad.bytes.size(), size) << "a program read the other bytes to the end";
    const bool readSome = !bad.bytes.empty();
    if (size < (16u << 20)) {
      EXPECT_FALSE(readSome) << bad.bytes.size() << " unchecked bytes answered";
    }
    ASSERT_TRUE(TestService::shared().setKnob("s3GetReply", nullptr));

    // The open file that answered some of that copy answers no more, from
    // the service or from the kernel's pages; one that answered nothing
    // reads the object.
    std::string head(4096, '\0');
    if (readSome) {
      EXPECT_TRUE(eventually([&] { return ::pread(file.fd, head.data(), head.size(), 0) == -1 && errno == EIO; },
                             std::chrono::seconds(10)))
          << "the open file that read the other bytes answered again";
    } else {
      const std::size_t first = std::min<std::size_t>(size, head.size());
      EXPECT_EQ(::pread(file.fd, head.data(), head.size(), 0), static_cast<ssize_t>(first)) << std::strerror(errno);
      EXPECT_TRUE(head.compare(0, first, good[size], 0, first) == 0);
    }
    const WholeRead again = readWholeWithErrno(path);
    EXPECT_EQ(again.error, 0) << std::strerror(again.error);
    EXPECT_TRUE(again.bytes == good[size]) << again.bytes.size() << " bytes read, not the object's";
  }
}

// A server that answers a GET twice: the second reply, left on the kept
// connection, is no answer to the next file's GET, whether it names that
// file's version (its ETag and length) or none. The next file reads its
// own bytes.
TEST_P(DownloadCheckMountTest, ServiceReplyLeftOnTheConnectionAnswersNoOtherRequest) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  struct Row {
    const char* name;
    bool namesNextVersion;
  };
  const Row rows[] = {{"names-next", true}, {"names-none", false}};
  std::map<std::string, std::string> good;
  unsigned seed = 80;
  for (const Row& row : rows) {
    for (const char* which : {"first", "next"}) {
      const std::string key = std::string(row.name) + "-" + which + ".bin";
      good[key] = randomBytes(16, seed++);
      putObject("/" + key, good[key]);
    }
  }
  Clock::shared().advance(std::chrono::minutes(5));
  ASSERT_TRUE(eventually([&] { return sizeOf(root + "/names-none-next.bin") == 16u; }));

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string first = std::string(row.name) + "-first.bin";
    const std::string next = std::string(row.name) + "-next.bin";
    ASSERT_EQ(sizeOf(root + "/" + next), 16u);
    nlohmann::json stray = {{"keyPattern", "^" + first + "$"}, {"count", 1}, {"body", "0123456789abcdef"}};
    if (row.namesNextVersion) stray["etag"] = "\"" + md5Hex(good[next]) + "\"";
    ASSERT_TRUE(TestService::shared().setKnob("s3StrayReply", stray));
    const WholeRead one = readWholeWithErrno(root + "/" + first);
    EXPECT_EQ(one.error, 0) << std::strerror(one.error);
    EXPECT_TRUE(one.bytes == good[first]);
    const WholeRead two = readWholeWithErrno(root + "/" + next);
    EXPECT_EQ(two.error, 0) << std::strerror(two.error);
    EXPECT_EQ(two.bytes, good[next]) << "the reply left on the connection answered the next GET";
    ASSERT_TRUE(TestService::shared().setKnob("s3StrayReply", nullptr));
  }
}

// Writes `bytes` over the file as `cat > file` does: 0 or the errno.
int writeWholeWithErrno(const std::string& path, const std::string& bytes) {
  Descriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (file.fd < 0) return errno;
  if (::write(file.fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return errno != 0 ? errno : EIO;
  return file.close() == 0 ? 0 : errno;
}

class EtagCheckMountTest : public DownloadCheckMountTest {
 protected:
  // Waits until the service holds `bytes` under `path` and no upload is left.
  void expectStored(const std::string& path, const std::string& bytes) {
    EXPECT_TRUE(eventually(
        [&] {
          Clock::shared().advance(std::chrono::seconds(5));
          return object(path) == bytes && uploadsQuiet();
        },
        std::chrono::seconds(30)))
        << path << ": the service holds " << object(path).value_or("nothing").size() << " bytes";
  }

  // Forgets the local copy of `path` and the kernel's pages of it: the next
  // read downloads the object.
  void forgetCopy(const std::string& path) {
    connection_->dropCachedFileWithUpload(path);
    auto real = connection_->realPathForLocalPath(path);
    ASSERT_TRUE(real);
    connection_->dropKernelPages(real.value());
  }

  static void setEtagStyle(const nlohmann::json& rule) {
    ASSERT_TRUE(TestService::shared().setKnob("s3EtagStyle", rule));
  }
  // Stops the other bytes of `key` and waits until no download of `path`
  // runs: one the kernel's read-ahead of a failed read started before the
  // rule went may still bring the other bytes to whoever reads next.
  void endOtherBytes(const std::string& key, const std::string& path) {
    setOtherBytes(key, false);
    EXPECT_TRUE(eventually([&] {
      std::shared_ptr<cacheObj> copy = connection_->cachedFile(path);
      return !copy || copy->state() != cacheObjState::downloadInProgress;
    })) << path << ": a download kept running";
  }
  static void setOtherBytes(const std::string& key, bool on) {
    ASSERT_TRUE(TestService::shared().setKnob(
        "s3GetReply", on ? nlohmann::json{{"mode", "otherBytes"}, {"keyPattern", "^" + key + "$"}, {"count", -1}}
                         : nlohmann::json(nullptr)));
  }
};

// Objects another client uploaded in parts (a multipart ETag, no stored
// MD5): where the service answers a HEAD of the first part, the copy is
// checked against the ETag with that part size, so other bytes of the right
// length answer EIO and an append stores the object's own bytes; where it
// does not, the copy is checked for its length only: it is read, but an
// append answers EIO and stores nothing, and only a whole new content
// replaces the object.
TEST_P(EtagCheckMountTest, ObjectsUploadedInPartsByAnotherClient) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  struct Row {
    const char* key;
    bool partsAnswered;
  };
  const Row rows[] = {{"parts-answered.bin", true}, {"parts-unanswered.bin", false}};
  setEtagStyle({{"style", "multipart"}, {"partSize", 40000}, {"keyPattern", "^parts-answered"}});
  std::map<std::string, std::string> good;
  unsigned seed = 110;
  for (const Row& row : rows) {
    good[row.key] = randomBytes(kObjectSize, seed++);
    putObject(std::string("/") + row.key, good[row.key]);
  }
  // Both show a multipart ETag of 3 parts; one service does not answer a
  // part's HEAD.
  setEtagStyle({{"style", "multipart"}, {"partSize", 40000}, {"keyPattern", "^parts-"}});
  Clock::shared().advance(std::chrono::minutes(5));
  ASSERT_TRUE(eventually([&] { return sizeOf(root + "/parts-unanswered.bin") == kObjectSize; }));
  for (const Row& row : rows) {
    const std::string path = std::string("/") + row.key;
    SCOPED_TRACE(path);
    setEtagStyle({{"style", "multipart"}, {"partSize", 40000}, {"keyPattern", "^parts-"},
                  {"noPartNumber", !row.partsAnswered}});
    setOtherBytes(row.key, true);
    const WholeRead got = readWholeWithErrno(root + path);
    endOtherBytes(row.key, path);
    if (row.partsAnswered) {
      EXPECT_EQ(got.error, EIO) << got.bytes.size() << " bytes read";
      const WholeRead again = readWholeWithErrno(root + path);
      EXPECT_EQ(again.error, 0) << std::strerror(again.error);
      EXPECT_TRUE(again.bytes == good[row.key]) << "not the object's bytes";
      ASSERT_EQ(appendLine(root + path), 0);
      expectStored(path, good[row.key] + kAppended);
      continue;
    }
    // Read as it came (checked for its length only), never built on.
    EXPECT_EQ(got.error, 0) << std::strerror(got.error);
    EXPECT_EQ(appendLine(root + path), EIO);
    Clock::shared().advance(std::chrono::seconds(30));
    EXPECT_TRUE(uploadsQuiet());
    EXPECT_TRUE(object(path) == good[row.key]) << "an append stored bytes no digest checked";
    // A whole new content needs no base.
    ASSERT_EQ(writeWholeWithErrno(root + path, "new content\n"), 0);
    expectStored(path, "new content\n");
  }
  setEtagStyle(nullptr);
}

// An object this client uploaded in parts carries its MD5 as metadata: a
// copy of it is checked against that MD5 even where the service answers no
// HEAD of a part, so other bytes of the right length answer EIO.
TEST_P(EtagCheckMountTest, ObjectUploadedInPartsHereIsCheckedByItsStoredMd5) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  ASSERT_TRUE(sendFilesInSmallParts());
  const std::string key = "sent-in-parts.bin";
  const std::string path = "/" + key;
  setEtagStyle({{"style", "multipart"}, {"partSize", 1 << 20}, {"keyPattern", "^sent-"}, {"noPartNumber", true}});
  const std::string bytes = randomBytes((5 << 20) / 2, 120);
  ASSERT_EQ(writeWholeWithErrno(root + path, bytes), 0);
  expectStored(path, bytes);
  bool md5Sent = false;
  for (const auto& request : recordedObjectRequests("POST", bucket, key)) {
    md5Sent = md5Sent || request["headers"].value("x-amz-meta-korimo-md5", "") == md5Hex(bytes);
  }
  EXPECT_TRUE(md5Sent) << "the upload in parts carried no MD5 of the file";
  forgetCopy(path);
  setOtherBytes(key, true);
  const WholeRead got = readWholeWithErrno(root + path);
  endOtherBytes(key, path);
  EXPECT_EQ(got.error, EIO) << got.bytes.size() << " bytes read";
  const WholeRead again = readWholeWithErrno(root + path);
  EXPECT_EQ(again.error, 0) << std::strerror(again.error);
  EXPECT_TRUE(again.bytes == bytes) << "not the object's bytes";
  ASSERT_EQ(appendLine(root + path), 0);
  expectStored(path, bytes + kAppended);
  setEtagStyle(nullptr);
}

// Encryption with KMS or a customer's key: the ETag (32 hexadecimal
// digits) is no MD5 of the bytes, and no read fails for it. An object
// uploaded here is checked against its stored MD5 (other bytes answer EIO)
// and takes an append; another client's object is read, checked for its
// length only, and an append into it answers EIO and stores nothing.
TEST_P(EtagCheckMountTest, EtagsThatAreNoDigestUnderEncryption) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  for (const char* style : {"kms", "customerKey"}) {
    SCOPED_TRACE(style);
    const std::string here = std::string(style) + "-here.bin";
    const std::string elsewhere = std::string(style) + "-elsewhere.bin";
    setEtagStyle({{"style", style}, {"keyPattern", "^" + std::string(style) + "-"}});
    const std::string ours = randomBytes(kObjectSize, 130);
    const std::string theirs = randomBytes(kObjectSize, 131);
    putObject("/" + elsewhere, theirs);
    ASSERT_EQ(writeWholeWithErrno(root + "/" + here, ours), 0);
    expectStored("/" + here, ours);
    Clock::shared().advance(std::chrono::minutes(5));
    ASSERT_TRUE(eventually([&] { return sizeOf(root + "/" + elsewhere) == kObjectSize; }));

    forgetCopy("/" + here);
    setOtherBytes(here, true);
    const WholeRead bad = readWholeWithErrno(root + "/" + here);
    endOtherBytes(here, "/" + here);
    EXPECT_EQ(bad.error, EIO) << bad.bytes.size() << " bytes read";
    const WholeRead good = readWholeWithErrno(root + "/" + here);
    EXPECT_EQ(good.error, 0) << std::strerror(good.error);
    EXPECT_TRUE(good.bytes == ours) << "not the object's bytes";
    ASSERT_EQ(appendLine(root + "/" + here), 0);
    expectStored("/" + here, ours + kAppended);

    const WholeRead read = readWholeWithErrno(root + "/" + elsewhere);
    EXPECT_EQ(read.error, 0) << std::strerror(read.error);
    EXPECT_TRUE(read.bytes == theirs) << "not the object's bytes";
    EXPECT_EQ(appendLine(root + "/" + elsewhere), EIO);
    Clock::shared().advance(std::chrono::seconds(30));
    EXPECT_TRUE(object("/" + elsewhere) == theirs) << "an append stored bytes no digest checked";
  }
  setEtagStyle(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Routes, DownloadCheckMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);
INSTANTIATE_TEST_SUITE_P(Routes, EtagCheckMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

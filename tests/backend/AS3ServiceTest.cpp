// The S3 adapter against the local test service: bytes round-trip through
// uploads (single and multipart), downloads and copies, odd keys, listings of
// more than one page, cancels that leave nothing behind, error replies that
// never reach a downloaded file, and the bucket calls.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "backend/AS3Connection.h"
#include "platform/s3/S3Client.h"
#include "support/StatusAssertions.h"
#include "support/TempDir.h"
#include "support/TestService.h"
#include "fileops/ServiceVolumeFiles.h"

namespace korimo {
namespace {

using test::TestService;

// Each test acts through the adapter and checks the outcome at the service itself, by reading
// stored objects, recorded requests and state such as pending uploads, so an adapter that
// misreports its work is noticed. SetUp resets the shared service, creates the bucket and
// registers the adapter for it, in that order. Local files live in a temporary directory of the
// fixture. Faults are switched on by knobs of the service, either for a set count of requests or
// until the test sets the knob to null.
class AS3Service : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check stands first because the lines after it need a running service.
    KORIMO_REQUIRE_TEST_SERVICE();
    auto& service = TestService::shared();
    ASSERT_TRUE(service.reset());
    ASSERT_TRUE(service.createBucket(bucket_));
    adapter_ = std::make_unique<AS3Connection>(bucket_, "S3RVER", "S3RVER", service.s3Endpoint());
    // The tests call s3Client() without checking it for null, so a failed registration must end
    // the setup here.
    ASSERT_TRUE(adapter_->registerConfigurationForBucket(bucket_, std::string("us-east-1")));
  }

  // The stream is a temporary that closes at the end of its statement, so the bytes are on disk
  // before the path is returned. A second call with the same name replaces the file.
  std::string writeFile(const std::string& name, const std::string& bytes) {
    auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // A file that cannot be opened reads as an empty string, so a result of "" does not prove that
  // the file exists.
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The same length and seed give the same bytes on each run, so a failure can be repeated. The
  // bytes take any value, zero and line breaks included, which is why the file helpers open in
  // binary mode.
  static std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
  }

  // The query is matched by substring: "uploads" finds the request that starts a multipart upload
  // but not those carrying "uploadId=". Fields missing from a record count as empty.
  int countRequests(const std::string& method, const std::string& queryPart) {
    int n = 0;
    for (const auto& r : TestService::shared().recordedRequests()) {
      if (r.value("method", "") == method && r.value("query", "").find(queryPart) != std::string::npos) ++n;
    }
    return n;
  }

  const std::string bucket_ = "adapter-bucket";
  test::TempDir dir_;
  std::unique_ptr<AS3Connection> adapter_;
};

// A copy tied to the source's version is made while the source is that
// version and refused (ESTALE, nothing copied) once another client wrote
// it; HEAD answers the version and ENOENT for a missing object; the listing
// below a folder names every object with its version, sub-folders' included.
TEST_F(AS3Service, VersionedCopyHeadAndTheObjectsBelowAFolder) {
  auto& service = TestService::shared();
  ASSERT_TRUE(service.putObject(bucket_, "dir/", ""));
  ASSERT_TRUE(service.putObject(bucket_, "dir/a b.txt", "first"));
  ASSERT_TRUE(service.putObject(bucket_, "dir/sub/c", "deep"));
  auto head = adapter_->headAtPath("/dir/a b.txt");
  ASSERT_TRUE(head.ok()) << head.error();
  EXPECT_FALSE(head->etag.empty());
  EXPECT_EQ(head->size, 5u);
  EXPECT_TRUE(head->lastModified.has_value());
  // The keys are relative to the folder: its own marker "dir/" appears as "", and the object in
  // the sub-folder as "sub/c", which makes three entries.
  std::map<std::string, std::string> below;
  ASSERT_TRUE(test::succeeded(adapter_->objectsBelowPath(
      "/dir", [&](const platform::S3ObjectEntry& object) { below[object.key] = object.etag; })));
  EXPECT_EQ(below.size(), 3u);
  // The listing and HEAD must give the same version text, so that a version taken from either can
  // be used for a copy tied to it.
  EXPECT_EQ(below["a b.txt"], head->etag);
  EXPECT_TRUE(below.count("") && below.count("sub/c"));

  auto copied = adapter_->replicateVersionAtPath("/dir/a b.txt", "/moved/a b.txt", head->etag);
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_EQ(service.getObject(bucket_, "moved/a b.txt"), "first");
  // The overwrite gives the source a new version while head->etag still names the old one, so
  // repeating the same copy call must now fail.
  ASSERT_TRUE(service.putObject(bucket_, "dir/a b.txt", "written by another client"));
  auto refused = adapter_->replicateVersionAtPath("/dir/a b.txt", "/moved/a b.txt", head->etag);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ESTALE);
  EXPECT_EQ(service.getObject(bucket_, "moved/a b.txt"), "first") << "a refused copy changed its destination";
  auto missing = adapter_->headAtPath("/dir/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().isPosix() && missing.error().code == ENOENT) << missing.error();
}

TEST_F(AS3Service, OddKeysRoundTripThroughUploadDownloadCopyAndListing) {
  auto& service = TestService::shared();
  // "per%25cent%" already looks escaped and would turn into another key if it were decoded once
  // too often; "plus+sign" would become a space under form decoding. Two of the keys hold a slash
  // and so test a folder name as well.
  const std::vector<std::string> keys = {"plain.txt", "a b/c&d=e", "plus+sign", "per%25cent%", "ünï/日本語 файл",
                                         "tilde~x", "two  spaces", "q?mark#hash", "x(1)'*!;,@$"};
  unsigned seed = 1;
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    // Sizes grow from 1037 bytes for the first key to 1333 for the ninth, so bytes or a listed
    // size belonging to another key would not match.
    const std::string bytes = randomBytes(1000 + seed * 37, seed);
    ++seed;
    ASSERT_TRUE(test::succeeded(
        adapter_->putFileAtPath(writeFile("up", bytes), "application/octet-stream", "/" + key, nullptr)));
    EXPECT_EQ(service.getObject(bucket_, key), bytes);

    const std::string local = (dir_ / "down").string();
    ASSERT_TRUE(test::succeeded(adapter_->readFileAtPath("/" + key, local, nullptr)));
    EXPECT_EQ(readFile(local), bytes);

    // The copies stay in the bucket, but a listing of the root shows them as the single folder
    // "copies", so they do not disturb the count of names below.
    ASSERT_TRUE(test::succeeded(adapter_->replicateItemAtPath("/" + key, bucket_, "/copies/" + key, false)));
    EXPECT_EQ(service.getObject(bucket_, "copies/" + key), bytes);

    std::vector<std::string> names;
    auto slash = key.rfind('/');
    const std::string folder = slash == std::string::npos ? "/" : "/" + key.substr(0, slash);
    auto collect = [&](const std::string& name, bool isFolder, std::uint64_t size, Time) {
      // For a key without a slash, slash is npos and slash + 1 wraps to 0, so the whole key is
      // compared. For "a b/c&d=e" the folder is "/a b" and the name "c&d=e".
      if (!isFolder && name == key.substr(slash + 1)) {
        EXPECT_EQ(size, bytes.size());
        names.push_back(name);
      }
      return true;
    };
    ASSERT_TRUE(test::succeeded(adapter_->objectsAtPath(folder, collect)));
    EXPECT_EQ(names.size(), 1u);

    ASSERT_TRUE(test::succeeded(adapter_->removeFileAtPath("/" + key)));
    EXPECT_FALSE(service.getObject(bucket_, key).has_value());
  }
}

TEST_F(AS3Service, MultipartUploadIsByteExactAndCancelLeavesNothing) {
  auto& service = TestService::shared();
  // With parts of 5 MiB, the file of 11 MiB and 123 bytes goes up as two full parts and a last one
  // of 1 MiB and 123 bytes.
  adapter_->s3Client()->setMultipartThreshold(5ull << 20, 5ull << 20);
  const std::string bytes = randomBytes((11ull << 20) + 123, 7);
  const std::string local = writeFile("big", bytes);
  std::uint64_t lastDone = 0;
  auto progress = [&](std::uint64_t d, std::uint64_t t) {
    EXPECT_EQ(t, bytes.size());
    EXPECT_GE(d, lastDone);
    lastDone = d;
    return true;
  };
  ASSERT_TRUE(test::succeeded(adapter_->putFileAtPath(local, "video/mp4", "/media/big.mp4", progress)));
  EXPECT_EQ(lastDone, bytes.size());
  EXPECT_EQ(service.getObject(bucket_, "media/big.mp4"), bytes);
  // One start request shows that the file really went the multipart way, and that the upload was
  // not begun a second time.
  EXPECT_EQ(countRequests("POST", "uploads"), 1);

  // Cancelled in the second part: the cancel error, no object, no pending upload.
  EXPECT_EQ(test::errorOf(adapter_->putFileAtPath(local, "video/mp4", "/media/cancelled.mp4",
                                                  [](std::uint64_t d, std::uint64_t) { return d < (6ull << 20); })),
            canceledByUserError());
  // The callback says stop at 6 MiB, when the first 5 MiB part is behind it. The upload is open at
  // the service by then, so it has to be aborted by a DELETE; otherwise its parts would stay
  // stored there without an object.
  EXPECT_FALSE(service.getObject(bucket_, "media/cancelled.mp4").has_value());
  EXPECT_EQ(countRequests("DELETE", "uploadId="), 1);
  auto uploads = service.control("GET", "/uploads/" + bucket_);
  ASSERT_TRUE(uploads.has_value());
  EXPECT_TRUE(uploads->empty()) << uploads->dump();

  // A small upload cancelled on its first report.
  EXPECT_EQ(test::errorOf(adapter_->putFileAtPath(writeFile("small", "abc"), "text/plain", "/small.txt",
                                                  [](std::uint64_t, std::uint64_t) { return false; })),
            canceledByUserError());
  EXPECT_FALSE(service.getObject(bucket_, "small.txt").has_value());
}

TEST_F(AS3Service, OneFailedPartOfAParallelUploadAbortsTheWholeUpload) {
  auto& service = TestService::shared();
  adapter_->s3Client()->setMultipartThreshold(5ull << 20, 5ull << 20);
  // Four parts of the service's minimum size go up at once; one of them is
  // refused (not a retried status).
  const std::string bytes = randomBytes((20ull << 20) + 5, 11);
  const std::string local = writeFile("parts", bytes);
  // The count of 1 refuses a single part and lets the others through, so the abort has to deal
  // with parts that succeed beside the failed one. It also means that the knob is used up before
  // the second upload below.
  ASSERT_TRUE(service.setKnob("s3Failures", nlohmann::json::array({{{"method", "PUT"},
                                                                     {"keyPattern", "failing"},
                                                                     {"status", 403},
                                                                     {"count", 1}}})));
  // Parts sent side by side can advance in any order, yet the sum reported to the caller must not
  // drop, even when one of them fails.
  std::uint64_t lastDone = 0;
  EXPECT_FALSE(adapter_->putFileAtPath(local, "application/octet-stream", "/failing.bin",
                                       [&](std::uint64_t d, std::uint64_t) {
                                         EXPECT_GE(d, lastDone) << "progress never goes back";
                                         lastDone = d;
                                         return true;
                                       }));
  EXPECT_FALSE(service.getObject(bucket_, "failing.bin").has_value());
  EXPECT_EQ(countRequests("DELETE", "uploadId="), 1) << "aborted once";
  auto uploads = service.control("GET", "/uploads/" + bucket_);
  ASSERT_TRUE(uploads.has_value());
  EXPECT_TRUE(uploads->empty()) << uploads->dump();

  // The same file goes up whole once the service takes it again.
  ASSERT_TRUE(test::succeeded(adapter_->putFileAtPath(local, "application/octet-stream", "/failing.bin", {})));
  EXPECT_EQ(service.getObject(bucket_, "failing.bin"), bytes);
}

TEST_F(AS3Service, ListingOfMoreThanOnePageOfSubfolders) {
  auto& service = TestService::shared();
  // S3 lists at most 1000 entries on a page, so 1005 folders need a second one.
  const int count = 1005;
  std::map<std::string, std::string> objects;
  for (int i = 0; i < count; ++i) {
    char name[32];
    // The padding to four digits gives names from many/s0000/f to many/s1004/f, well within the
    // buffer.
    std::snprintf(name, sizeof name, "many/s%04d/f", i);
    objects[name] = "x";
  }
  ASSERT_TRUE(service.putObjects(bucket_, objects));
  // The folder's own marker sorts first in the listing. If it were passed on, tally would report
  // it as an entry that is not a folder.
  ASSERT_TRUE(service.putObject(bucket_, "many/", ""));
  std::map<std::string, int> seen;
  auto tally = [&](const std::string& name, bool isFolder, std::uint64_t, Time) {
    EXPECT_TRUE(isFolder) << name;
    ++seen[name];
    return true;
  };
  ASSERT_TRUE(test::succeeded(adapter_->objectsAtPath("/many", tally)));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
  // An entry repeated where two pages meet would leave the number of names right and show only in
  // its own count.
  for (const auto& [name, times] : seen) EXPECT_EQ(times, 1) << name;
  EXPECT_GE(countRequests("GET", "marker="), 1) << "the listing went past its first page";
  EXPECT_TRUE(test::succeeded(adapter_->objectIsExist("/many")));
}

TEST_F(AS3Service, ErrorRepliesNeverReachTheFileAndConvertTheMessage) {
  auto& service = TestService::shared();
  // The old contents make it visible that a failed download still empties the file, and that
  // neither they nor the error document remain in it.
  const std::string local = writeFile("cache", "old contents");
  // A missing object is ENOENT with the service's words; any other refusal
  // an error whose domain is the service's message.
  EXPECT_EQ(test::errorOf(adapter_->readFileAtPath("/missing", local, nullptr)),
            makeError(posixErrorDomain, ENOENT, "The specified key does not exist."));
  EXPECT_EQ(readFile(local), "");

  ASSERT_TRUE(service.putObject(bucket_, "obj", "0123456789"));
  ASSERT_TRUE(service.setKnob("s3Failures", nlohmann::json::array(
      {{{"method", "GET"}, {"keyPattern", "^obj$"}, {"status", 403}, {"count", -1}}})));
  EXPECT_EQ(test::rewordedErrorOf(adapter_->readFileAtPath("/obj", local, nullptr)), test::serviceMessage("Injected failure"));
  EXPECT_EQ(readFile(local), "");
  ASSERT_TRUE(service.setKnob("s3Failures", nullptr));

  // One unreadable reply must surface as an error; taken for an empty listing, it would make the
  // folder look empty.
  ASSERT_TRUE(service.setKnob("malformedXml", {{"s3", 1}}));
  Error error = test::errorOf(
      adapter_->objectsAtPath("/", [](const std::string&, bool, std::uint64_t, Time) { return true; }));
  EXPECT_TRUE(error.isPosix()) << error;

  // A reply cut short: NO, and only object bytes in the file.
  ASSERT_TRUE(service.putObject(bucket_, "long", std::string(200000, 'L')));
  ASSERT_TRUE(service.setKnob("dropAfterBytes", {{"bytes", 1000}, {"count", -1}, {"keyPattern", "^long$"}}));
  // With more attempts the client could try again after the cut; one attempt makes the first
  // broken reply final.
  adapter_->s3Client()->setMaxAttempts(1);
  error = test::errorOf(adapter_->readFileAtPath("/long", local, nullptr));
  EXPECT_TRUE(error.isPosix()) << error;
  const std::string partial = readFile(local);
  // How many bytes arrive before the cut is left open. The test only asks that the file is shorter
  // than the object and holds nothing but its bytes.
  EXPECT_LT(partial.size(), 200000u);
  EXPECT_EQ(partial, std::string(partial.size(), 'L'));
}

TEST_F(AS3Service, RangedReadsAnswerTheBytesTheObjectHoldsThere) {
  const std::string bytes = randomBytes(100000, 9);
  ASSERT_TRUE(TestService::shared().putObject(bucket_, "ranged.bin", bytes));
  struct Row {
    std::uint64_t offset;
    std::uint64_t length;
    std::size_t expected;
  };
  // From offset 99990 only 10 of the 100000 bytes are left, so asking for 4096 gives 10. At or
  // past the end the read succeeds with no bytes instead of failing.
  const Row rows[] = {
      {0, 10, 10}, {50000, 4096, 4096}, {99990, 4096, 10},  // inside, and across the end
      {100000, 10, 0}, {200000, 10, 0},                     // at and past the end
  };
  for (const Row& row : rows) {
    auto got = adapter_->readRangeAtPath("/ranged.bin", row.offset, row.length);
    ASSERT_TRUE(test::succeeded(got)) << row.offset;
    // The offset is clamped because substr throws when it lies beyond the end: 200000 becomes
    // 100000, which gives the expected empty string.
    EXPECT_EQ(*got, bytes.substr(std::min<std::size_t>(row.offset, bytes.size()), row.expected)) << row.offset;
  }
  // A missing object is "not found", not an empty range.
  Error error = test::errorOf(adapter_->readRangeAtPath("/missing", 0, 10));
  EXPECT_TRUE(error.isPosix() && error.code == ENOENT) << error;
}

// A large download goes as ranged requests of the first reply's version at
// once, and its file only ever holds the object's first bytes without a gap
// (its length is how far the download has come).
TEST_F(AS3Service, ALargeDownloadGoesAsSegmentsOfOneVersionIntoAFileWithoutGaps) {
  auto& service = TestService::shared();
  const std::string bytes = randomBytes((3 << 20) + 12345, 21);
  ASSERT_TRUE(service.putObject(bucket_, "seg.bin", bytes));
  // These limits are far below the object's 3 MiB, so the download is split into several requests.
  adapter_->s3Client()->setDownloadSegments(256 << 10, 512 << 10, 4);
  const std::string local = writeFile("seg", "");
  std::uint64_t lastDone = 0;
  int gaps = 0;
  auto progress = [&](std::uint64_t done, std::uint64_t total) {
    EXPECT_EQ(total, bytes.size());
    EXPECT_GE(done, lastDone);
    lastDone = done;
    const std::string now = readFile(local);
    // The file is read while the download runs. It must hold at least the reported bytes and equal
    // the object's start; a segment written ahead of its turn would leave a hole that differs from
    // the random bytes.
    if (now.size() < done || now != bytes.substr(0, now.size())) ++gaps;
    return true;
  };
  ASSERT_TRUE(test::succeeded(adapter_->readFileAtPath("/seg.bin", local, progress)));
  EXPECT_TRUE(readFile(local) == bytes);
  EXPECT_EQ(gaps, 0);
  EXPECT_EQ(lastDone, bytes.size());

  const auto gets = test::recordedObjectRequests("GET", bucket_, "seg.bin");
  ASSERT_GT(gets.size(), 2u);
  // The first request asks for the whole object, since size and version are known only from its
  // reply. The later ones ask for ranges of that version.
  EXPECT_FALSE(test::isRangedRequest(gets[0]));
  for (std::size_t i = 1; i < gets.size(); ++i) {
    ASSERT_TRUE(test::isRangedRequest(gets[i])) << i;
    const std::string range = gets[i]["headers"]["range"];
    // A range ending in "-" would ask for everything up to the end of the object, so each segment
    // has to name its last byte.
    EXPECT_NE(range.back(), '-') << range;
    // Without the condition, segments fetched after a replacement would mix bytes of two versions
    // in one file.
    ASSERT_TRUE(gets[i]["headers"].contains("if-match")) << i;
    EXPECT_FALSE(gets[i]["headers"]["if-match"].get<std::string>().empty());
  }
}

// A segment cut midway, or refused because the object changed, ends the
// download with its error; the file holds a gapless start of the version
// it began with, for a resume or a new start.
TEST_F(AS3Service, AFailedSegmentEndsTheDownloadWithAGaplessFile) {
  auto& service = TestService::shared();
  const std::string bytes = randomBytes(3 << 20, 22);
  adapter_->s3Client()->setDownloadSegments(256 << 10, 512 << 10, 4);
  adapter_->s3Client()->setMaxAttempts(1);
  const std::string local = (dir_ / "failed").string();

  // Cut: the first requests break off after a few bytes.
  ASSERT_TRUE(service.putObject(bucket_, "cut.bin", bytes));
  // Only the first three matching replies are cut, each after 1000 bytes. Later requests would be
  // served in full, yet the download has to end with the error.
  ASSERT_TRUE(service.setKnob("dropAfterBytes", {{"bytes", 1000}, {"count", 3}, {"keyPattern", "^cut"}}));
  // Opening with trunc leaves an empty file, so what is found afterwards comes from this download
  // alone.
  std::ofstream(local, std::ios::binary | std::ios::trunc).flush();
  Error error = test::errorOf(adapter_->readFileAtPath("/cut.bin", local, nullptr));
  EXPECT_TRUE(error.isPosix()) << error;
  std::string partial = readFile(local);
  EXPECT_LT(partial.size(), bytes.size());
  EXPECT_TRUE(partial == bytes.substr(0, partial.size()));
  ASSERT_TRUE(service.setKnob("dropAfterBytes", nullptr));

  // Changed: once the first bytes came, the service refuses every request
  // tied to the version (as after a replacement, whose in-place rewrite by
  // the test service would race the requests under way).
  ASSERT_TRUE(service.putObject(bucket_, "changed.bin", bytes));
  // At this speed the 3 MiB take long enough that segments are still to be asked for when the
  // progress callback switches the refusal on.
  ASSERT_TRUE(service.setKnob("s3GetThrottle", {{"bytesPerSecond", 1 << 20}, {"ranged", true}, {"keyPattern", "^changed"}}));
  // The start of cut.bin is still in this file. Progress counts a file's former length, so without
  // the truncation done could be above 0 before a byte of the new object came.
  std::ofstream(local, std::ios::binary | std::ios::trunc).flush();
  bool refusing = false;
  auto progress = [&](std::uint64_t done, std::uint64_t) {
    // The refusal is set once, after the first bytes. If setting it fails, refusing stays false,
    // the next report tries again, and the assertion after the download tells of it.
    if (!refusing && done > 0) {
      refusing = service.setKnob("s3Failures", nlohmann::json::array(
          {{{"method", "GET"}, {"keyPattern", "^changed"}, {"status", 412}, {"count", -1}}}));
    }
    return true;
  };
  error = test::errorOf(adapter_->readFileAtPath("/changed.bin", local, progress));
  ASSERT_TRUE(refusing);
  // The service's status 412 is reported as ESTALE, the same code as for a copy whose source has
  // changed.
  EXPECT_TRUE(error.isPosix() && error.code == ESTALE) << error;
  partial = readFile(local);
  EXPECT_LT(partial.size(), bytes.size());
  EXPECT_TRUE(partial == bytes.substr(0, partial.size()));
  const auto gets = test::recordedObjectRequests("GET", bucket_, "changed.bin");
  ASSERT_GT(gets.size(), 1u);
  for (std::size_t i = 1; i < gets.size(); ++i) {
    // The two defaults differ on purpose: if the header were missing from both requests, ""
    // against "x" would still fail. For the same reason the loop can start by comparing the first
    // ranged request with itself.
    EXPECT_EQ(gets[i]["headers"].value("if-match", ""), gets[1]["headers"].value("if-match", "x")) << i;
  }
  ASSERT_TRUE(service.setKnob("s3Failures", nullptr));
  ASSERT_TRUE(service.setKnob("s3GetThrottle", nullptr));
}

TEST_F(AS3Service, FoldersVisibilityAndBucketCalls) {
  auto& service = TestService::shared();
  ASSERT_TRUE(test::succeeded(adapter_->createDirectoryAtPath("/a/b")));
  // A folder is stored as an empty object whose key ends in a slash. Comparing with "" also proves
  // that it exists, since a missing object has no value and would not be equal.
  EXPECT_EQ(service.getObject(bucket_, "a/b/"), "");
  std::vector<std::string> names;
  auto collect = [&](const std::string& name, bool, std::uint64_t, Time) {
    names.push_back(name);
    return true;
  };
  ASSERT_TRUE(test::succeeded(adapter_->objectsAtPath("/a/b", collect)));
  EXPECT_TRUE(names.empty()) << "the folder's own marker is not listed";
  // The same vector is used again, which works only because the listing before it added nothing.
  ASSERT_TRUE(test::succeeded(adapter_->objectsAtPath("/a", collect)));
  EXPECT_EQ(names, std::vector<std::string>{"b"});
  EXPECT_TRUE(test::succeeded(adapter_->objectIsExist("/a/b")));
  EXPECT_EQ(test::errorOf(adapter_->objectIsExist("/nothing")), (Error{"/nothing not found", -1, {}}));
  ASSERT_TRUE(test::succeeded(adapter_->removeDirectoryAtPath("/a/b")));
  EXPECT_FALSE(service.getObject(bucket_, "a/b/").has_value());

  ASSERT_TRUE(service.putObject(bucket_, "pub", "p"));
  ASSERT_TRUE(test::succeeded(adapter_->makePublicItemAtPath("/pub")));
  auto acls = service.control("GET", "/acls");
  ASSERT_TRUE(acls.has_value());
  // The service keeps visibility under bucket and key together, here "adapter-bucket/pub".
  EXPECT_EQ(acls->value(bucket_ + "/pub", ""), "public-read");
  ASSERT_TRUE(test::succeeded(adapter_->makePrivateItemAtPath("/pub")));
  EXPECT_EQ(service.control("GET", "/acls")->value(bucket_ + "/pub", ""), "private");

  // This adapter has no bucket of its own and creates two. Their locations read back as regions:
  // "EU" as eu-west-1, and no constraint as us-east-1.
  AS3Connection account("S3RVER", "S3RVER", service.s3Endpoint());
  ASSERT_TRUE(test::succeeded(account.createBucketWithName("made-eu", "EU")));
  EXPECT_EQ(account.locationWithBucketName("made-eu").valueOr(std::nullopt), S3Region("eu-west-1"));
  ASSERT_TRUE(test::succeeded(account.createBucketWithName("made-plain", "")));
  EXPECT_EQ(account.locationWithBucketName("made-plain").valueOr(std::nullopt), S3Region("us-east-1"));
  // The call goes through the adapter tied to another bucket, so the name passed in decides which
  // bucket gets the setting.
  ASSERT_TRUE(test::succeeded(adapter_->putBucketComplianceWithName("made-plain")));
  auto compliance = service.control("GET", "/compliance");
  ASSERT_TRUE(compliance.has_value());
  const std::string body = compliance->value("made-plain", "");
  EXPECT_NE(body.find("<Status>Enabled</Status>"), std::string::npos) << body;
  EXPECT_NE(body.find("<RetentionDays>365</RetentionDays>"), std::string::npos) << body;

  std::vector<std::string> buckets;
  std::string owner;
  ASSERT_TRUE(test::succeeded(adapter_->buckets([&](const std::string& p, std::uint64_t, Time) {
    buckets.push_back(p);
    return true;
  }, [&](const std::string& name) { owner = name; })));
  // The two buckets are searched for by their paths with a leading slash, without relying on the
  // order of the list.
  EXPECT_NE(std::find(buckets.begin(), buckets.end(), "/" + bucket_), buckets.end());
  EXPECT_NE(std::find(buckets.begin(), buckets.end(), "/made-eu"), buckets.end());
  EXPECT_FALSE(owner.empty());
  // The owner comes once through the second callback of the bucket listing and once from its own
  // call, and the two must agree.
  EXPECT_EQ(adapter_->ownerName().valueOr(""), owner);
}

}  // namespace
}  // namespace korimo

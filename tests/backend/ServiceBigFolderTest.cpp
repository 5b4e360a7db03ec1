// Big folders on the service connection: a listing that takes longer than
// the stall time-out in total is waited for while its pages keep arriving,
// a stalled one fails and the volume goes on answering; saving a small file
// costs at most two requests however big its folder, and still writes the
// object the volume shows under another spelling of the name.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/ServiceMountTest.h"
#include "backend/ServiceTestSupport.h"
#include "foundation/Constants.h"
#include "support/CallTimeLimitScope.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

namespace korimo {
namespace {

namespace fs = std::filesystem;
using test::TestService;

// The value of `name` in a raw query ("a=1&prefix=x%2Fy"), percent-decoded;
// none when it is not there.
std::optional<std::string> queryValue(const std::string& query, const std::string& name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    if (pair.rfind(name + "=", 0) == 0) {
      std::string out;
      for (std::size_t i = name.size() + 1; i < pair.size(); ++i) {
        if (pair[i] == '%' && i + 2 < pair.size()) {
          out += static_cast<char>(std::stoi(pair.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += pair[i] == '+' ? ' ' : pair[i];
        }
      }
      return out;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// The S3 requests recorded since the record was last cleared.
std::vector<nlohmann::json> s3Requests() {
  std::vector<nlohmann::json> out;
  for (auto& r : TestService::shared().recordedRequests()) {
    if (r.value("service", "") == "s3") out.push_back(r);
  }
  return out;
}

// The prefixes of the listings among `requests`, in order.
std::vector<std::string> listingPrefixes(const std::vector<nlohmann::json>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    if (r.value("method", "") != "GET") continue;
    if (auto prefix = queryValue(r.value("query", ""), "prefix")) out.push_back(*prefix);
  }
  return out;
}

void clearRequests() { ASSERT_TRUE(TestService::shared().control("DELETE", "/requests")); }

std::set<std::string> nameSetIn(const fs::path& folder, std::error_code& ec) {
  std::set<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// ---- through a mounted volume ----------------------------------------------------

// The bucket "vol" with hello.txt, mounted on the route of the parameter.
class BigFolderMountTest : public test::ServiceMountTest {
 protected:
  void SetUp() override {
    test::ServiceMountTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    putObject("/hello.txt", "hello from the service");
  }
  // The mounted volume's connection; null (with a failed assertion) when it
  // did not come up.
  std::shared_ptr<KorimoConnection> mountVolume() { return mountAndWait().empty() ? nullptr : connection_; }
};

TEST_P(BigFolderMountTest, ListingIsWaitedForWhilePagesArrive) {
  auto& service = TestService::shared();
  std::map<std::string, std::string> objects;
  for (int i = 0; i < 7; ++i) objects["big/f" + std::to_string(i)] = "x";
  ASSERT_TRUE(service.putObjects("vol", objects));
  auto connection = mountVolume();
  ASSERT_TRUE(connection);
  const fs::path root(*connection->mountPath());
  // Two entries a page; the process clock runs 20 times faster, so the
  // stall time-out is about 1.5 s of real time.
  ASSERT_TRUE(service.setKnob("s3ListPageSize", 2));
  Clock::shared().setScale(20.0);
  connection->invalidateRemovedItem("/");  // nothing listed yet

  // A service that sends no page within the stall time-out: the request
  // fails with EIO long before the page would come.
  ASSERT_TRUE(service.setKnob("s3GetLatencyMs", 4000));
  const auto stalledStart = std::chrono::steady_clock::now();
  std::error_code ec;
  nameSetIn(root, ec);
  EXPECT_EQ(ec.value(), EIO) << ec.message();
  EXPECT_LT(std::chrono::steady_clock::now() - stalledStart, std::chrono::milliseconds(3500));

  // The volume still answers; the stalled load fills the cache once its page
  // comes.
  ASSERT_TRUE(service.setKnob("s3GetLatencyMs", 0));
  ASSERT_TRUE(test::eventually([&] { return connection->cachedFolderContent("/") != nullptr; },
                               std::chrono::seconds(20)));
  const auto top = nameSetIn(root, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(top.count("big") && top.count("hello.txt")) << nlohmann::json(top);

  // Every page of the folder's listing takes a third of the stall time-out
  // and the whole listing longer than it: it is waited for.
  ASSERT_TRUE(service.setKnob("s3GetLatencyMs", 500));
  clearRequests();
  const Time start = Clock::shared().now();
  const auto names = nameSetIn(root / "big", ec);
  const double waited = secondsBetween(start, Clock::shared().now());
  ASSERT_TRUE(service.setKnob("s3GetLatencyMs", 0));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(names.size(), 7u);
  EXPECT_GT(waited, listingStallTimeout);
  const auto prefixes = listingPrefixes(s3Requests());
  EXPECT_EQ(std::count(prefixes.begin(), prefixes.end(), "big/"), 4) << nlohmann::json(prefixes);
}

// The first look at the bucket gets no answer within the client's stall
// limit (30 s): a slow service, not a wrong one. The volume mounts all the
// same and serves its files once the service answers.
TEST_P(BigFolderMountTest, AServiceSlowToAnswerTheFirstListingStillMounts) {
  auto& service = TestService::shared();
  ASSERT_TRUE(service.setKnob("s3Hold", {{"method", "GET"}, {"keyPattern", "^$"}}));
  const std::string mountPath = mountAndWait();
  const auto knobs = service.control("GET", "/knobs");
  ASSERT_TRUE(service.setKnob("s3Hold", nullptr));
  ASSERT_FALSE(mountPath.empty());
  ASSERT_TRUE(knobs && (*knobs)["s3Hold"].is_object());
  EXPECT_GE((*knobs)["s3Hold"].value("held", 0), 1) << "no listing was held: " << knobs->dump();
  EXPECT_TRUE(test::eventually([&] { return test::fileContents(mountPath + "/hello.txt") == "hello from the service"; },
                               std::chrono::seconds(60)));
}

// Pages after the first fail for a while (a slow or busy service): the
// listing goes on from the page that failed, never from the first again,
// and the call that waits for it gets the whole folder.
TEST_P(BigFolderMountTest, AListingWhoseLaterPagesFailForAWhileGoesOnFromWhereItWas) {
  auto& service = TestService::shared();
  std::map<std::string, std::string> objects;
  for (int i = 0; i < 9; ++i) objects["big/f" + std::to_string(i)] = "x";
  ASSERT_TRUE(service.putObjects("vol", objects));
  auto connection = mountVolume();
  ASSERT_TRUE(connection);
  const fs::path root(*connection->mountPath());
  ASSERT_TRUE(service.setKnob("s3ListPageSize", 2));
  // The third page answers 503 eight times: more than the client's own
  // attempts of one request.
  ASSERT_TRUE(service.setKnob("s3Failures", nlohmann::json::array({{{"prefixPattern", "^big/$"},
                                                                     {"markerPattern", "^big/f3$"},
                                                                     {"status", 503},
                                                                     {"count", 8}}})));
  clearRequests();
  std::error_code ec;
  const auto names = nameSetIn(root / "big", ec);
  const auto requests = s3Requests();
  ASSERT_TRUE(service.setKnob("s3Failures", nlohmann::json::array()));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(names.size(), 9u) << nlohmann::json(names);
  int firstPages = 0;
  int failed = 0;
  for (const auto& r : requests) {
    const std::string query = r.value("query", "");
    if (queryValue(query, "prefix") != "big/") continue;
    if (!queryValue(query, "marker")) ++firstPages;
    if (r.value("status", 0) == 503) ++failed;
  }
  EXPECT_EQ(firstPages, 1) << nlohmann::json(requests).dump(1);
  EXPECT_EQ(failed, 8);
}

// After a restart a folder has no listing here, but holds a file of this
// client that is not uploaded yet. On a service whose pages keep coming,
// slowly, the folder answers within the stall limit with what is known
// here, shows nothing that is not there, and lists the whole folder once
// its listing has come.
TEST_P(BigFolderMountTest, AFolderWithNoListingHeldAnswersWithItsPendingFilesWithinTheLimit) {
  auto& service = TestService::shared();
  std::map<std::string, std::string> objects;
  for (int i = 0; i < 30; ++i) objects["big/f" + std::to_string(i)] = "x";
  ASSERT_TRUE(service.putObjects("vol", objects));
  auto connection = mountVolume();
  ASSERT_TRUE(connection);
  const fs::path big = fs::path(*connection->mountPath()) / "big";
  std::error_code ec;
  ASSERT_EQ(nameSetIn(big, ec).size(), 30u) << ec.message();
  // A renamed file, whose number the volume keeps in a table.
  fs::rename(big / "f0", big / "g0", ec);
  ASSERT_FALSE(ec) << ec.message();
  struct stat renamed {};
  ASSERT_EQ(::stat((big / "g0").c_str(), &renamed), 0) << std::strerror(errno);
  objects.erase("big/f0");
  objects["big/g0"] = "x";
  // Its upload keeps failing: the file stays pending here.
  ASSERT_TRUE(service.setKnob("s3Failures", nlohmann::json::array({{{"method", "PUT"},
                                                                     {"keyPattern", "^big/mine"},
                                                                     {"status", 500},
                                                                     {"count", -1}}})));
  std::ofstream(big / "mine.txt", std::ios::binary) << "mine";
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& r : s3Requests()) {
          if (r.value("method", "") == "PUT" && r.value("path", "").find("mine") != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(30)));
  connection->folderContentCache.remove("/big");  // as after a restart

  // Fifteen pages of two, each a fifth of the stall limit: the whole
  // listing takes three stall limits.
  ASSERT_TRUE(service.setKnob("s3ListPageSize", 2));
  ASSERT_TRUE(service.setKnob("s3GetLatencyMs", 300));
  const test::CallTimeLimitScope limit(1.5);
  const auto start = std::chrono::steady_clock::now();
  const auto first = nameSetIn(big, ec);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(first.count("mine.txt")) << nlohmann::json(first);
  for (const std::string& name : first) {
    EXPECT_TRUE(name == "mine.txt" || objects.count("big/" + name)) << name;
  }
  EXPECT_LT(took, std::chrono::milliseconds(2500));

  // The listing went on: the next calls get the whole folder. The renamed
  // file kept its number through the incomplete list.
  EXPECT_TRUE(test::eventually([&] { return nameSetIn(big, ec).size() == 31u; }, std::chrono::seconds(30)));
  struct stat after {};
  ASSERT_EQ(::stat((big / "g0").c_str(), &after), 0) << std::strerror(errno);
  EXPECT_EQ(after.st_ino, renamed.st_ino);
  ASSERT_TRUE(service.setKnob("s3GetLatencyMs", 0));
  ASSERT_TRUE(service.setKnob("s3Failures", nlohmann::json::array()));
}

TEST_P(BigFolderMountTest, SavingASmallFileCostsAtMostTwoRequestsInABigFolder) {
  auto& service = TestService::shared();
  std::map<std::string, std::string> objects;
  for (int i = 0; i < 30; ++i) objects["big/f" + std::to_string(i)] = "x";
  objects["big/caf\xc3\xa9.txt"] = "composed";  // shown decomposed on the volume
  ASSERT_TRUE(service.putObjects("vol", objects));
  // A listing of the whole folder takes 7 requests.
  ASSERT_TRUE(service.setKnob("s3ListPageSize", 5));
  auto connection = mountVolume();
  ASSERT_TRUE(connection);
  const fs::path big = fs::path(*connection->mountPath()) / "big";
  std::error_code ec;
  ASSERT_EQ(nameSetIn(big, ec).size(), 31u) << ec.message();

  struct Row {
    std::string name;  // as the program saving it spells it
    std::string key;   // the object that must hold the data
  };
  const Row rows[] = {
      {"new.txt", "big/new.txt"},
      {"cafe\xcc\x81.txt", "big/caf\xc3\xa9.txt"},
      {"caf\xc3\xa9.txt", "big/caf\xc3\xa9.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    clearRequests();
    const std::string data = "saved as " + row.name;
    std::ofstream(big / row.name, std::ios::binary) << data;
    ASSERT_TRUE(test::eventually([&] { return service.getObject("vol", row.key) == data; },
                                 std::chrono::seconds(30)));
    // The PUT, and a look-up of the name's key where the folder's listing
    // expired meanwhile; never a listing of the whole folder, nor one of
    // the new key after the PUT (its answer gives the attributes). Opening
    // an existing file may fetch its old content first; that is not the
    // upload's.
    std::vector<nlohmann::json> upload;
    std::vector<nlohmann::json> after;
    for (auto& r : s3Requests()) {
      if (r["method"] == "GET" && r["query"] == "") continue;
      (upload.empty() || upload.back()["method"] != "PUT" ? upload : after).push_back(r);
    }
    ASSERT_FALSE(upload.empty());
    EXPECT_EQ(upload.back()["method"], "PUT") << nlohmann::json(upload).dump(1);
    EXPECT_LE(upload.size(), 2u) << nlohmann::json(upload).dump(1);
    const auto prefixes = listingPrefixes(upload);
    EXPECT_EQ(std::count(prefixes.begin(), prefixes.end(), "big/"), 0) << nlohmann::json(prefixes);
    const auto later = listingPrefixes(after);
    EXPECT_EQ(std::count(later.begin(), later.end(), row.key), 0) << nlohmann::json(later);
  }
  EXPECT_EQ(service.listKeys("vol", "big/").size(), 32u);
}

INSTANTIATE_TEST_SUITE_P(Routes, BigFolderMountTest, ::testing::Values(test::Route::fuse, test::Route::hvd),
                         test::routeName);

// ---- the look-up on the connection, cached or not ----------------------------------

class UploadKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORIMO_REQUIRE_TEST_SERVICE();
    ASSERT_TRUE(TestService::shared().reset());
    test::logInWithFixedKeys();
    auto& service = TestService::shared();
    ASSERT_TRUE(service.createBucket("data"));
    std::map<std::string, std::string> objects;
    for (int i = 0; i < 20; ++i) objects["names/f" + std::to_string(i)] = "x";
    objects["names/caf\xc3\xa9.txt"] = "old";
    objects["names/\xc3\xa9t\xc3\xa9"] = "old";
    objects["names/a\x01" "b"] = "old";
    objects["names/plain.txt"] = "old";
    ASSERT_TRUE(service.putObjects("data", objects));
    ASSERT_TRUE(service.setKnob("s3ListPageSize", 5));
    data_ = KorimoConnection::make(test::remote("/data"));
    ASSERT_TRUE(data_);
  }
  void TearDown() override {
    if (data_) data_->close();
  }
  std::shared_ptr<KorimoConnection> data_;
};

TEST_F(UploadKeyTest, ExistingSpellingsAreFoundWithoutListingTheFolder) {
  enum class Cache { none, fresh, stale };
  struct Row {
    std::string path;                  // volume path of the saved file
    Cache cache;                       // the folder's listing at upload time
    std::string key;                   // the object written
    bool existed;                      // whether that object was there before
    std::vector<std::string> lookups;  // listings before the upload
    bool relisted = false;             // instead: the folder's listing read again (every page)
  };
  const Row rows[] = {
      {"/names/cafe\xcc\x81.txt", Cache::none, "names/caf\xc3\xa9.txt", true, {"names/caf"}},
      {"/names/e\xcc\x81te\xcc\x81", Cache::none, "names/\xc3\xa9t\xc3\xa9", true, {"names/e\xcc\x81", "names/\xc3\xa9"}},
      {"/names/new.txt", Cache::none, "names/new.txt", false, {"names/new.txt"}},
      // A key the volume does not show ("a\x01b") is never saved over.
      {"/names/ab", Cache::fresh, "names/ab", false, {}},
      {"/names/fresh.txt", Cache::fresh, "names/fresh.txt", false, {}},
      {"/names/plain.txt", Cache::stale, "names/plain.txt", true, {}},
      // An expired listing of a folder of one page at most is read again,
      // for the uploads of the next moments too.
      {"/names/stale.txt", Cache::stale, "names/stale.txt", false, {}, true},
  };
  auto& service = TestService::shared();
  auto top = data_->listDirectory("/");
  ASSERT_TRUE(top) << top.error();
  data_->folderContentCache.set("/", *top);  // the folder itself is known
  test::TempDir dir;
  const auto local = (dir.path() / "saved").string();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    data_->folderContentCache.remove("/names");
    if (row.cache != Cache::none) {
      auto listing = data_->listDirectory("/names");
      ASSERT_TRUE(listing) << listing.error();
      data_->folderContentCache.set("/names", *listing);
    }
    if (row.cache == Cache::stale) Clock::shared().advance(std::chrono::seconds(121));
    const std::size_t keysBefore = service.listKeys("data", "names/").size();
    std::ofstream(local, std::ios::binary | std::ios::trunc) << "new " << row.path;

    clearRequests();
    auto uploaded = data_->remoteUpload(local, row.path, nullptr);
    ASSERT_TRUE(uploaded) << uploaded.error();
    EXPECT_EQ(service.getObject("data", row.key), "new " + row.path);
    EXPECT_EQ(service.listKeys("data", "names/").size(), keysBefore + (row.existed ? 0 : 1));

    // The PUT's own answer gives the new object's attributes: no listing
    // of its key follows it.
    const auto requests = s3Requests();
    const auto prefixes = listingPrefixes(requests);
    const std::vector<std::string> expected =
        row.relisted ? std::vector<std::string>(std::max<std::size_t>(prefixes.size(), 1), "names/") : row.lookups;
    EXPECT_EQ(prefixes, expected);
    EXPECT_EQ(requests.size(), expected.size() + 1) << nlohmann::json(requests).dump(1);
  }
}

}  // namespace
}  // namespace korimo

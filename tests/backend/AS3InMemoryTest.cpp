// The S3 adapter's paged listing on the in-memory object store: every page
// size gives the same entries once each, and faulty pages (error replies,
// lost connections, unreadable XML, markers that are missing, go back or
// stop) end in the entries or in a clear error, never in a loop. A listing
// shows only its folder's items, each under its own name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "backend/AS3Connection.h"
#include "foundation/Clock.h"
#include "foundation/StderrCapture.h"
#include "support/FaultyS3.h"
#include "support/InMemoryS3.h"
#include "support/StatusAssertions.h"

namespace korimo {
namespace {

using test::S3Call;
using test::S3Fault;

struct Entry {
  std::string name;
  bool folder;
  std::uint64_t size;
  bool operator==(const Entry&) const = default;
  bool operator<(const Entry& o) const { return name < o.name; }
};

// The folder "/d" and its neighbours; seven listing entries below "d/": its
// own marker, an empty-named folder, two files and three folders.
std::shared_ptr<test::InMemoryS3> storeWithFolder() {
  auto store = test::InMemoryS3::make();
  store->addBucket("b");
  for (const char* key : {"d/", "d//e", "d/a.txt", "d/b/x", "d/b/y", "d/c/", "d/c/z", "d/f.txt", "d/g/h/i", "d.txt",
                          "e/other"}) {
    store->putObject("b", key, std::string("bytes of ") + key);
  }
  return store;
}

const std::vector<Entry> kFolderEntries = {
    {"a.txt", false, 16}, {"b", true, 0}, {"c", true, 0}, {"f.txt", false, 16}, {"g", true, 0}};

struct Listed {
  Status status;
  std::vector<Entry> entries;  // sorted by name
};

Listed listFolder(const platform::S3ApiFactory& clients) {
  AS3Connection adapter("b", "KEY", "SECRET", "https://s3.memory.invalid", clients);
  EXPECT_TRUE(adapter.registerConfigurationForBucket("b", std::string("us-east-1")));
  Listed listed;
  listed.status = adapter.objectsAtPath("/d", [&](const std::string& name, bool folder, std::uint64_t size, Time) {
    listed.entries.push_back({name, folder, size});
    return true;
  });
  std::sort(listed.entries.begin(), listed.entries.end());
  return listed;
}

TEST(AS3InMemory, EveryPageSizeListsEachEntryOnce) {
  for (std::size_t pageSize : {1, 2, 3, 6, 7, 1000}) {
    SCOPED_TRACE("page size " + std::to_string(pageSize));
    auto store = storeWithFolder();
    store->setPageSize(pageSize);
    auto plan = std::make_shared<test::S3Faults>();
    Listed listed = listFolder(plan->around(store->clients()));
    ASSERT_TRUE(test::succeeded(listed.status));
    EXPECT_EQ(listed.entries, kFolderEntries);
    EXPECT_EQ(static_cast<std::size_t>(plan->calls(S3Call::ListObjects)), (7 + pageSize - 1) / pageSize)
        << "no page is asked for twice, none after the last";
  }
}

TEST(AS3InMemory, FaultyPagesEndInTheEntriesOrInAnError) {
  using Edit = std::function<void(platform::S3ListPage&)>;
  struct Case {
    const char* what;
    std::optional<S3Fault> fault;  // of the second page
    int editedPage;
    Edit edit;
    std::optional<Error> error;  // none: the whole listing
  };
  const Error denied = test::serviceMessage("Access Denied");
  // A page after the first that fails for a passing reason is asked again
  // from where the listing was; one refused for good ends the listing.
  const std::vector<Case> cases = {
      {"an error reply", S3Fault::reply(503, "SlowDown", "Please reduce your request rate."), 0, nullptr, std::nullopt},
      {"a lost connection", S3Fault::connectionLost(), 0, nullptr, std::nullopt},
      {"a time-out", S3Fault::timedOut(), 0, nullptr, std::nullopt},
      {"a refusal", S3Fault::reply(403, "AccessDenied", "Access Denied"), 0, nullptr, denied},
      {"unreadable XML", S3Fault::malformedReply(), 0, nullptr, S3Fault::malformedReply().error},
      {"no NextMarker: the last entry goes on", std::nullopt, 2, [](auto& p) { p.nextMarker.clear(); }, std::nullopt},
      {"the last page marked truncated", std::nullopt, 4, [](auto& p) { p.isTruncated = true; }, std::nullopt},
      {"a marker that goes back", std::nullopt, 2, [](auto& p) { p.nextMarker = "d/"; }, posixError(EIO)},
      {"a truncated page with nothing in it", std::nullopt, 2,
       [](auto& p) {
         p.objects.clear();
         p.commonPrefixes.clear();
         p.nextMarker.clear();
       },
       posixError(EIO)},
  };
  // The pause before a page is asked again passes quickly.
  Clock::shared().setScale(100.0);
  struct ScaleBack {
    ~ScaleBack() { Clock::shared().setScale(1.0); }
  } scaleBack;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = storeWithFolder();
    store->setPageSize(2);
    auto plan = std::make_shared<test::S3Faults>();
    if (c.fault) plan->fail(S3Call::ListObjects, 2, *c.fault);
    if (c.edit) plan->editListPage(c.editedPage, c.edit);
    Listed listed = listFolder(plan->around(store->clients()));
    if (!c.error) {
      ASSERT_TRUE(test::succeeded(listed.status));
      EXPECT_EQ(listed.entries, kFolderEntries);
      // Four pages, and the one that failed once more: never the first again.
      if (c.fault) {
        EXPECT_EQ(plan->calls(S3Call::ListObjects), 5);
      }
      continue;
    }
    const Error error = test::errorOf(listed.status);
    if (c.error->isPosix()) {
      EXPECT_TRUE(error.isPosix()) << error;
      EXPECT_EQ(error.code, c.error->code) << error;
    } else {
      EXPECT_EQ(test::rewordedErrorOf(listed.status), *c.error);
    }
    EXPECT_LE(plan->calls(S3Call::ListObjects), 3) << "the listing stopped";
  }
}

// Entries a server puts into a listing that are no item of the folder
// (outside the prefix asked, deeper than one level) and names the volume
// cannot show as themselves (control, format or line-break characters; over
// 255 bytes once decomposed) are left out, with one log line per listing,
// so no two keys share a name and no name is cut.
TEST(AS3InMemory, ListingsLeaveOutWhatTheFolderCannotShowAsItself) {
  std::string accents;  // 200 bytes as stored, 300 once decomposed
  for (int i = 0; i < 100; ++i) accents += "\xc3\xa9";
  std::string fits;  // 170 bytes as stored, 255 once decomposed
  for (int i = 0; i < 85; ++i) fits += "\xc3\xa9";
  struct Row {
    std::string key;
    bool shown;
  };
  const std::vector<Row> stored = {
      {"d/collide", true},
      {"d/coll\x01ide", false},
      {"d/tab\tname", false},
      {"d/line\nbreak", false},
      {"d/del\x7f", false},
      {"d/joiner\xe2\x80\x8dx", false},  // U+200D, a format character
      {"d/" + std::string(255, 'n'), true},
      {"d/" + std::string(256, 'n'), false},
      {"d/" + std::string(10000, 'n'), false},
      {"d/" + fits, true},
      {"d/" + accents + "a", false},  // two names alike in their first 255 bytes
      {"d/" + accents + "b", false},
      {"d/ctl\x01dir/x", false},  // a folder of such a name
      {"d/" + std::string(256, 'f') + "/x", false},
      {"d/folder/x", true},
  };
  auto store = test::InMemoryS3::make();
  store->addBucket("b");
  for (const Row& row : stored) store->putObject("b", row.key, "bytes");
  auto plan = std::make_shared<test::S3Faults>();
  plan->editListPage(1, [](platform::S3ListPage& page) {
    page.objects.push_back({"other/not-in-prefix", 1, {}, "e1"});
    page.objects.push_back({"d/dup/inner", 1, {}, "e2"});
    page.objects.push_back({"d", 1, {}, "e3"});
    page.commonPrefixes.push_back("e/");
    page.commonPrefixes.push_back("d/deep/er/");
    page.commonPrefixes.push_back("d/noslash");
  });
  test::StderrCapture log;
  Listed listed = listFolder(plan->around(store->clients()));
  const std::string told = log.finish();
  ASSERT_TRUE(test::succeeded(listed.status));
  const std::vector<Entry> expected = {{"collide", false, 5}, {"folder", true, 0},
                                       {std::string(255, 'n'), false, 5}, {fits, false, 5}};
  EXPECT_EQ(listed.entries, expected);
  EXPECT_EQ(told.find("Not listing"), told.rfind("Not listing")) << "one line: " << told;
  EXPECT_NE(told.find("Not listing 17 keys of b/d/ that the volume cannot show as a path:"), std::string::npos) << told;

  // A listing of the names that begin with a prefix shows none outside it.
  auto prefixed = std::make_shared<test::S3Faults>();
  prefixed->editListPage(1, [](platform::S3ListPage& page) {
    page.objects.push_back({"d/zz", 1, {}, "e4"});
    page.commonPrefixes.push_back("d/folder/");
  });
  AS3Connection narrowed("b", "KEY", "SECRET", "https://s3.memory.invalid", prefixed->around(store->clients()));
  ASSERT_TRUE(narrowed.registerConfigurationForBucket("b", std::string("us-east-1")));
  std::vector<std::string> names;
  bool unshown = false;
  ASSERT_TRUE(test::succeeded(narrowed.objectsAtPath(
      "/d", "co", [&](const std::string& name, bool, std::uint64_t, Time) {
        names.push_back(name);
        return true;
      }, &unshown)));
  EXPECT_EQ(names, std::vector<std::string>{"collide"});
  EXPECT_TRUE(unshown);
}

}  // namespace
}  // namespace korimo

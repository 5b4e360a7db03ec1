// Names that need escaping, Unicode spellings, long names and keys that do
// not map one to one onto file names, through a real mount on the service
// connection (both routes): listing, read, write and upload, rename and
// remove work or answer a clear errno, and no other object is touched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backend/ServiceMountTest.h"
#include "engine/moves/MoveJournal.h"
#include "engine/moves/RunningMove.h"
#include "fileops/ServiceVolumeFiles.h"
#include "foundation/FileNameHelpers.h"
#include "foundation/StderrCapture.h"
#include "platform/s3/S3Client.h"
#include "support/FileContents.h"
#include "support/FaultyS3.h"
#include "support/FrozenClock.h"
#include "support/InMemoryS3.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;

class OddNamesMountTest : public ServiceMountTest {
 protected:
  static std::set<std::string> names(const std::string& folder) {
    std::set<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) found.insert(entry.path().filename());
    EXPECT_FALSE(ec) << folder << ": " << ec.message();
    return found;
  }
  static std::set<std::string> keys(const std::string& prefix = "") {
    auto listed = TestService::shared().listKeys(bucket, prefix);
    return {listed.begin(), listed.end()};
  }
  static bool writeFile(const std::string& path, const std::string& bytes) {
    Descriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (file.fd < 0) return false;
    if (::write(file.fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
    return file.close() == 0;
  }
  bool uploaded(const std::string& key, const std::string& bytes) {
    return eventually([&] { return TestService::shared().getObject(bucket, key) == bytes && uploadsQuiet(); },
                      std::chrono::seconds(30));
  }
};

// Names with characters that need escaping in a path, a query or a copy
// source, and names with spaces or dots at their ends.
const std::vector<std::string> escapedNames = {
    "two words.txt",  "plus+sign.txt",       "100%.txt",        "hash#tag.txt",
    "what?.txt",      "a&b=c.txt",           "tilde~.txt",      "it's \"q\".txt",
    "semi;colon,at@dollar$.txt", "br[a]ce{s}(p)*!.txt", "back\\slash.txt", "%2F%20.txt",
    " lead",          "trail ",              "...",
};

TEST_P(OddNamesMountTest, EscapedNamesListReadWriteRenameAndRemove) {
  // Small listing pages: the markers that continue them hold such names.
  ASSERT_TRUE(TestService::shared().setKnob("s3ListPageSize", 3));
  for (std::size_t i = 0; i < escapedNames.size(); ++i) {
    putObject("/in/" + escapedNames[i], "remote " + std::to_string(i));
  }
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());

  EXPECT_EQ(names(root + "/in"), std::set<std::string>(escapedNames.begin(), escapedNames.end()));
  for (std::size_t i = 0; i < escapedNames.size(); ++i) {
    EXPECT_EQ(fileContents(root + "/in/" + escapedNames[i]), "remote " + std::to_string(i)) << escapedNames[i];
  }

  ASSERT_EQ(::mkdir((root + "/new %+#?&=").c_str(), 0755), 0) << std::strerror(errno);
  for (std::size_t i = 0; i < escapedNames.size(); ++i) {
    ASSERT_TRUE(writeFile(root + "/new %+#?&=/" + escapedNames[i], "local " + std::to_string(i))) << escapedNames[i];
  }
  for (std::size_t i = 0; i < escapedNames.size(); ++i) {
    EXPECT_TRUE(uploaded("new %+#?&=/" + escapedNames[i], "local " + std::to_string(i))) << escapedNames[i];
  }

  // Renames: a file to another odd name, then a whole folder.
  ASSERT_EQ(::rename((root + "/in/plus+sign.txt").c_str(), (root + "/in/renamed #1 100%.txt").c_str()), 0)
      << std::strerror(errno);
  EXPECT_EQ(TestService::shared().getObject(bucket, "in/renamed #1 100%.txt"), "remote 1");
  EXPECT_FALSE(hasObject("/in/plus+sign.txt"));
  ASSERT_EQ(::rename((root + "/in").c_str(), (root + "/out & ?").c_str()), 0) << std::strerror(errno);
  // A folder's move may go on after the rename answered.
  EXPECT_TRUE(eventually([&] { return keys("in/").empty(); }));
  EXPECT_EQ(TestService::shared().getObject(bucket, "out & ?/renamed #1 100%.txt"), "remote 1");
  for (std::size_t i = 0; i < escapedNames.size(); ++i) {
    if (i == 1) continue;
    EXPECT_EQ(TestService::shared().getObject(bucket, "out & ?/" + escapedNames[i]), "remote " + std::to_string(i))
        << escapedNames[i];
  }

  for (const auto& name : escapedNames) {
    EXPECT_EQ(::unlink((root + "/new %+#?&=/" + name).c_str()), 0) << name << ": " << std::strerror(errno);
  }
  EXPECT_EQ(::rmdir((root + "/new %+#?&=").c_str()), 0) << std::strerror(errno);
  EXPECT_TRUE(keys("new").empty());
  EXPECT_EQ(keys("out & ?/").size(), escapedNames.size());
}

TEST_P(OddNamesMountTest, MultipartUploadOfAnEscapedName) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  ASSERT_TRUE(sendFilesInSmallParts());

  const std::string name = "big 100% +#?&=.bin";
  const std::string bytes = randomBytes((2ull << 20) + 1000, 5);
  ASSERT_TRUE(writeFile(root + "/" + name, bytes));
  EXPECT_TRUE(uploaded(name, bytes));
  EXPECT_EQ(keys(), std::set<std::string>{name});
  auto uploads = TestService::shared().control("GET", std::string("/uploads/") + bucket);
  ASSERT_TRUE(uploads);
  EXPECT_TRUE(uploads->empty()) << *uploads;
  std::size_t parts = 0;
  for (const auto& request : TestService::shared().recordedRequests()) {
    const bool part = request.value("query", "").find("partNumber") != std::string::npos;
    if (request.value("method", "") == "PUT" && part) ++parts;
  }
  EXPECT_EQ(parts, 3u);
}

const std::string cafeNfc = "caf\xc3\xa9.txt";
const std::string cafeNfd = "cafe\xcc\x81.txt";

// The volume lists names decomposed; a program that types the composed form
// reaches the same file, and saving it writes the object it came from.
TEST_P(OddNamesMountTest, ComposedAndDecomposedSpellingsOpenTheSameFile) {
  putObject("/" + cafeNfc, "composed key");
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  auto listed = names(root);
  EXPECT_EQ(listed.size(), 1u);
  EXPECT_EQ(fileContents(root + "/" + cafeNfc), "composed key");
  EXPECT_EQ(fileContents(root + "/" + cafeNfd), "composed key");
  ASSERT_TRUE(writeFile(root + "/" + cafeNfc, "edited"));
  EXPECT_TRUE(uploaded(cafeNfc, "edited"));
  EXPECT_EQ(keys(), std::set<std::string>{cafeNfc});

  // A new file under a composed name: it can be read back under the name it
  // was made with, and shows once.
  const std::string newNfc = "r\xc3\xa9sum\xc3\xa9.txt";
  ASSERT_TRUE(writeFile(root + "/" + newNfc, "new"));
  EXPECT_EQ(fileContents(root + "/" + newNfc), "new");
  EXPECT_TRUE(eventually([&] { return keys().size() == 2 && uploadsQuiet(); }, std::chrono::seconds(30)));
  connection_->invalidateRemovedItem("/");
  EXPECT_EQ(fileContents(root + "/" + newNfc), "new");
  EXPECT_EQ(names(root).size(), 2u);
  ASSERT_EQ(::rename((root + "/" + newNfc).c_str(), (root + "/" + cafeNfc + ".bak").c_str()), 0)
      << std::strerror(errno);
  ASSERT_EQ(::unlink((root + "/" + cafeNfc + ".bak").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(keys(), std::set<std::string>{cafeNfc});
}

// The volume shows names decomposed, without control or format characters,
// and none over 255 bytes. A new name it would show otherwise is refused:
// the item would be gone under its own name once the listing is read again.
TEST_P(OddNamesMountTest, NamesTheVolumeCannotShowAreRefused) {
  std::string accents;  // 200 bytes as typed, 300 once decomposed
  for (int i = 0; i < 100; ++i) accents += "\xc3\xa9";
  putObject("/" + accents, "long remote name");
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  // An object of such a name is not shown (see the listing test below).
  EXPECT_TRUE(names(root).empty());

  // 255 bytes fit; one more do not.
  const std::string folder255(255, 'd');
  ASSERT_EQ(::mkdir((root + "/" + folder255).c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_TRUE(writeFile(root + "/" + folder255 + "/f.txt", "in a long folder"));
  EXPECT_TRUE(uploaded(folder255 + "/f.txt", "in a long folder"));

  ASSERT_TRUE(writeFile(root + "/short.txt", "short"));
  struct Row {
    std::string name;
    int error;
  };
  const Row rows[] = {
      {std::string(256, 'n'), ENAMETOOLONG},
      {accents, ENAMETOOLONG},
      {folder255 + "/" + accents, ENAMETOOLONG},
      {"tab\there.txt", EINVAL},
      {"line\nbreak", EINVAL},
      {"del\x7f.txt", EINVAL},
      {"joiner\xe2\x80\x8d.txt", EINVAL},  // U+200D, a format character
      {"latin1 caf\xe9.txt", EINVAL},        // not UTF-8
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = root + "/" + row.name;
    errno = 0;
    Descriptor made{::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)};
    EXPECT_EQ(made.fd, -1);
    EXPECT_EQ(errno, row.error);
    errno = 0;
    EXPECT_EQ(::mkdir(path.c_str(), 0755), -1);
    EXPECT_EQ(errno, row.error);
    errno = 0;
    EXPECT_EQ(::rename((root + "/short.txt").c_str(), path.c_str()), -1);
    EXPECT_EQ(errno, row.error);
  }
  EXPECT_EQ(fileContents(root + "/short.txt"), "short");
  EXPECT_TRUE(uploaded("short.txt", "short"));
  EXPECT_EQ(keys(), (std::set<std::string>{accents, "short.txt", folder255 + "/", folder255 + "/f.txt"}));
  EXPECT_EQ(TestService::shared().getObject(bucket, accents), "long remote name");
}

// A folder shows its own items under their own names. An entry a server
// puts into the listing outside the prefix asked or deeper than one level,
// and a key whose name the volume cannot show as itself (a control
// character; over 255 bytes once decomposed, where two such keys would
// share their first 255 bytes), is left out with one log line per listing
// and stays on the service as it was, whatever is written under the name
// it would have shared.
TEST_P(OddNamesMountTest, ListingsShowTheFolderItemsUnderTheirOwnNames) {
  std::string accents;  // 200 bytes as stored, 300 once decomposed
  for (int i = 0; i < 100; ++i) accents += "\xc3\xa9";
  std::string cut;  // the first 255 bytes of both long names, decomposed
  for (int i = 0; i < 85; ++i) cut += "e\xcc\x81";
  const std::map<std::string, std::string> objects = {
      {"sub5/collide", "plain"},           {"sub5/coll\x01ide", "control"},
      {"sub5/" + accents + "a", "long a"}, {"sub5/" + accents + "b", "long b"},
      {"sub5/dup/inner", "inner"},         {"other/not-in-prefix", "elsewhere"},
  };
  for (const auto& [key, bytes] : objects) ASSERT_TRUE(TestService::shared().putObject(bucket, key, bytes)) << key;
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  // A server that puts into the listing of sub5/ what is no item of it.
  auto plan = std::make_shared<S3Faults>();
  plan->editListPagesOf("sub5/", [](platform::S3ListPage& page) {
    page.objects.push_back({"other/not-in-prefix", 9, {}, ""});
    page.objects.push_back({"sub5/dup/inner", 5, {}, ""});
  });
  connection_->setS3ClientFactory(plan->around(&platform::S3Client::makeApi));
  ASSERT_TRUE(eventually([&] {
    connection_->dropBucketConnections();
    auto adapter = connection_->bucketConnection(bucket);
    // The wrapper is no plain client of the service.
    return adapter && adapter.value()->s3Client() == nullptr;
  }));

  StderrCapture log;
  EXPECT_EQ(names(root + "/sub5"), (std::set<std::string>{"collide", "dup"}));
  const std::string told = log.finish();
  EXPECT_NE(told.find("Not listing 5 keys of vol/sub5/ that the volume cannot show as a path:"), std::string::npos)
      << told;
  struct stat st {};
  for (const std::string& name : {std::string("not-in-prefix"), std::string("inner"), cut}) {
    errno = 0;
    EXPECT_EQ(::stat((root + "/sub5/" + name).c_str(), &st), -1) << name;
    EXPECT_EQ(errno, ENOENT) << name;
  }
  EXPECT_EQ(fileContents(root + "/sub5/collide"), "plain");
  EXPECT_EQ(names(root + "/sub5/dup"), std::set<std::string>{"inner"});

  // Writing the name a hidden key would have shared touches only its own
  // object. (The test service's store cannot hold a new key of the cut
  // long name: its last segment would be over 233 bytes.)
  ASSERT_TRUE(writeFile(root + "/sub5/collide", "edited"));
  EXPECT_TRUE(uploaded("sub5/collide", "edited"));
  std::map<std::string, std::string> left;
  for (const auto& key : keys()) left[key] = TestService::shared().getObject(bucket, key).value_or("<unreadable>");
  auto expected = objects;
  expected["sub5/collide"] = "edited";
  EXPECT_EQ(left, expected);
}

// The service holds keys of up to 1024 bytes. A create, mkdir, symlink or
// rename whose key (decomposed, as stored; a folder's with its "/") would be
// longer answers ENAMETOOLONG and nothing reaches the service, also a folder
// rename that would push a key below it over the limit. The segments stay
// short enough for the test service's store, which also refuses file names
// of 234 to 255 bytes (names the service itself takes).
TEST_P(OddNamesMountTest, KeysLongerThanTheServiceHoldsAreRefused) {
  const std::string top(200, 'a');
  const std::string deep = top + "/" + std::string(200, 'b') + "/" + std::string(200, 'c') + "/" +
                           std::string(200, 'd');  // 803 bytes: 220 are left for a name below it
  const std::string other(200, 'z');
  const std::string otherDeep = other + deep.substr(top.size());
  putObject("/" + deep + "/kept.txt", "kept");
  putObject("/" + otherDeep + "/" + std::string(220, 'h'), "stored at the limit");
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  const std::string fileAtLimit(220, 'f');
  const std::string folderAtLimit(219, 'g');
  std::string decomposedOver = "xx";  // 148 bytes as typed, 221 once decomposed
  for (int i = 0; i < 73; ++i) decomposedOver += "\xc3\xa9";

  {
    FrozenClock frozen;  // short.txt and the file at the limit wait for their uploads
    ASSERT_TRUE(writeFile(root + "/short.txt", "short"));
    ASSERT_TRUE(writeFile(root + "/" + deep + "/" + fileAtLimit, "at the limit"));
    for (const std::string& name : {std::string(221, 'f'), decomposedOver}) {
      SCOPED_TRACE(name.size());
      const std::string path = root + "/" + deep + "/" + name;
      errno = 0;
      Descriptor made{::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)};
      EXPECT_EQ(made.fd, -1);
      EXPECT_EQ(errno, ENAMETOOLONG);
      errno = 0;
      EXPECT_EQ(::symlink("short.txt", path.c_str()), -1);
      EXPECT_EQ(errno, ENAMETOOLONG);
      errno = 0;
      EXPECT_EQ(::rename((root + "/short.txt").c_str(), path.c_str()), -1);
      EXPECT_EQ(errno, ENAMETOOLONG);
    }
    // A folder's key holds one byte more: its "/".
    errno = 0;
    EXPECT_EQ(::mkdir((root + "/" + deep + "/" + std::string(220, 'g')).c_str(), 0755), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // The file at the limit, not uploaded yet, would outgrow it.
    errno = 0;
    EXPECT_EQ(::rename((root + "/" + top).c_str(), (root + "/" + top + "A").c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
  }
  EXPECT_TRUE(uploaded(deep + "/" + fileAtLimit, "at the limit"));
  EXPECT_TRUE(uploaded("short.txt", "short"));
  ASSERT_EQ(::mkdir((root + "/" + deep + "/" + folderAtLimit).c_str(), 0755), 0) << std::strerror(errno);

  // A stored key at the limit below a folder: renaming the folder to a
  // longer name is refused before anything is copied; to a name as long
  // it moves.
  errno = 0;
  EXPECT_EQ(renameInRealTime(root + "/" + other, root + "/" + other + "Z"), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  const std::string renamed(200, 'y');
  ASSERT_EQ(::rename((root + "/" + other).c_str(), (root + "/" + renamed).c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(fileContents(root + "/" + renamed + deep.substr(top.size()) + "/" + std::string(220, 'h')),
            "stored at the limit");

  // The folder's move may go on after the rename answered.
  EXPECT_TRUE(eventually([&] { return MoveJournal::shared().movesOf(*connection_).empty(); }));
  EXPECT_EQ(keys(), (std::set<std::string>{deep + "/kept.txt", deep + "/" + fileAtLimit, deep + "/" + folderAtLimit + "/",
                                           renamed + deep.substr(top.size()) + "/" + std::string(220, 'h'),
                                           "short.txt"}));
  EXPECT_EQ(fileContents(root + "/short.txt"), "short");
}

// The volume shows the file of a name that is also a folder; renaming or
// removing it leaves the folder's objects alone.
TEST_P(OddNamesMountTest, AFileAndAFolderOfOneName) {
  for (const char* path : {"/x", "/x/y", "/w", "/w/v"}) putObject(path, std::string("bytes of ") + path);
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(names(root), (std::set<std::string>{"w", "x"}));
  EXPECT_EQ(fileContents(root + "/x"), "bytes of /x");

  ASSERT_EQ(::rename((root + "/x").c_str(), (root + "/z").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::unlink((root + "/w").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(keys(), (std::set<std::string>{"w/v", "x/y", "z"}));
  connection_->invalidateRemovedItem("/");
  EXPECT_EQ(names(root), (std::set<std::string>{"w", "x", "z"}));
  EXPECT_EQ(fileContents(root + "/x/y"), "bytes of /x/y");
  EXPECT_EQ(fileContents(root + "/w/v"), "bytes of /w/v");
}

// Keys that name no path of the volume ("../x", "/abs", "a/../zzz",
// "a//b", "./x", "f/.") are left out of every listing, with a log line that
// names them, and no other name reaches them; a marker with bytes
// ("dirkey/") is a folder, not a file. The folders that hold only such keys
// show empty and are not removed; those that can move take them along.
TEST_P(OddNamesMountTest, KeysThatNameNoPathAreNotShown) {
  const std::map<std::string, std::string> objects = {
      {"../x", "above the root"},  {"x", "the real x"},        {"a/../../x", "two up"},
      {"/abs", "absolute"},        {"a/../zzz", "back out"},    {"a//b", "empty segment"},
      {"./x", "dot first"},        {"dirkey/", "marker bytes"}, {"dot/./y", "dot segment"},
      {"dots/../y", "dot-dot"},    {"dir/", ""},                {"dir/.", "named dot"},
      {"dir/..", "named dot-dot"}, {"b//c", "empty segment"},   {"b/seen.txt", "seen"},
      {"empty/", ""},
  };
  // A hidden key of 1023 bytes: it would outgrow the service's 1024 bytes
  // were its folder renamed to a longer name.
  const std::string deep = "deep/./" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                           std::string(200, 'c') + "/" + std::string(200, 'd') + "/" + std::string(212, 'e');
  ASSERT_EQ(deep.size(), 1023u);
  ASSERT_TRUE(TestService::shared().putObject(bucket, deep, "deep"));
  for (const auto& [key, bytes] : objects) ASSERT_TRUE(TestService::shared().putObject(bucket, key, bytes)) << key;
  // The service keeps them as they are.
  for (const auto& [key, bytes] : objects) ASSERT_EQ(TestService::shared().getObject(bucket, key), bytes) << key;

  StderrCapture log;
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(names(root), (std::set<std::string>{"x", "a", "b", "deep", "dirkey", "dot", "dots", "dir", "empty"}));
  for (const char* folder : {"a", "dirkey", "dot", "dots", "dir"}) EXPECT_TRUE(names(root + "/" + folder).empty()) << folder;
  EXPECT_EQ(names(root + "/b"), std::set<std::string>{"seen.txt"});
  struct stat st {};
  ASSERT_EQ(::stat((root + "/dirkey").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  for (const char* path : {"/abs", "/zzz", "/a/zzz", "/a/b", "/dirkey/dirkey", "/dot/y", "/dots/y"}) {
    errno = 0;
    EXPECT_EQ(::stat((root + path).c_str(), &st), -1) << path;
    EXPECT_EQ(errno, ENOENT) << path;
  }

  // The real x is read, and written back, as itself; "../x" stays as it was.
  ASSERT_TRUE(TestService::shared().control("DELETE", "/requests"));
  EXPECT_EQ(fileContents(root + "/x"), "the real x");
  std::set<std::string> read;
  for (const auto& request : TestService::shared().recordedRequests()) {
    if (request.value("service", "") == "s3" && request.value("method", "") == "GET" &&
        request.value("query", "").empty()) {
      read.insert(request.value("path", ""));
    }
  }
  EXPECT_EQ(read, std::set<std::string>{std::string("/") + bucket + "/x"});
  ASSERT_TRUE(writeFile(root + "/x", "edited x"));
  EXPECT_TRUE(uploaded("x", "edited x"));
  EXPECT_EQ(TestService::shared().getObject(bucket, "../x"), "above the root");

  const std::string told = log.finish();
  EXPECT_NE(told.find("that the volume cannot show as a path: \"../\", \"./\", \"/\""), std::string::npos) << told;
  EXPECT_NE(told.find("Not listing 2 keys of vol/a/ that the volume cannot show as a path: \"a/../\", \"a//\""),
            std::string::npos)
      << told;
  EXPECT_NE(told.find("Not listing 2 keys of vol/dir/ that the volume cannot show as a path: \"dir/.\", \"dir/..\""),
            std::string::npos)
      << told;

  // Folders that look empty but are not on the service are not removed.
  for (const char* folder : {"a", "dirkey", "dot", "dots", "dir"}) {
    errno = 0;
    EXPECT_EQ(::rmdir((root + "/" + folder).c_str()), -1) << folder;
    EXPECT_EQ(errno, ENOTEMPTY) << folder;
  }
  // Its error says why, not the log alone: a notice shows the description.
  const Status notRemoved = connection_->removeDirectory(std::string("/a"));
  ASSERT_FALSE(notRemoved);
  EXPECT_EQ(notRemoved.error().code, ENOTEMPTY);
  EXPECT_NE(notRemoved.error().localizedDescription().find("objects the volume cannot show"), std::string::npos)
      << notRemoved.error().localizedDescription();
  ASSERT_EQ(::rmdir((root + "/empty").c_str()), 0) << std::strerror(errno);

  // A folder with keys of an empty name segment cannot move: refused before
  // anything moves. Other folders take their hidden keys along.
  for (const char* folder : {"a", "b"}) {
    errno = 0;
    EXPECT_EQ(renameInRealTime(root + "/" + folder, root + "/" + folder + "2"), -1) << folder;
    EXPECT_EQ(errno, EIO) << folder;
  }
  // A move recorded without versions goes child by child, and no child
  // names the hidden keys: it is refused before anything moves.
  RecordedMove unversioned;
  unversioned.rs = "/dots";
  unversioned.rd = "/dots3";
  unversioned.folder = true;
  MovePlan plan;
  plan.bucket = bucket;
  plan.sourceKey = "/dots";
  plan.destinationKey = "/dots3";
  plan.folder = true;
  unversioned.plan = plan;
  RunningMove attempt = RunningMove::unrecorded(unversioned);
  MoveAttemptResult refused = connection_->remoteMoveAsPlanned(attempt);
  ASSERT_FALSE(refused.isDone());
  EXPECT_EQ(refused.error.code, EIO);
  EXPECT_EQ(TestService::shared().getObject(bucket, "dots/../y"), "dot-dot");
  errno = 0;
  EXPECT_EQ(renameInRealTime(root + "/deep", root + "/deep12"), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  for (const char* folder : {"dirkey", "dot", "dots", "dir"}) {
    EXPECT_EQ(::rename((root + "/" + folder).c_str(), (root + "/" + folder + "2").c_str()), 0)
        << folder << ": " << std::strerror(errno);
  }
  // The folders' moves may go on after their renames answered.
  EXPECT_TRUE(eventually([&] { return MoveJournal::shared().movesOf(*connection_).empty(); }));

  std::map<std::string, std::string> left;
  for (const auto& key : keys()) left[key] = TestService::shared().getObject(bucket, key).value_or("<unreadable>");
  EXPECT_EQ(left, (std::map<std::string, std::string>{{"../x", "above the root"},
                                                      {"x", "edited x"},
                                                      {"a/../../x", "two up"},
                                                      {"/abs", "absolute"},
                                                      {"a/../zzz", "back out"},
                                                      {"a//b", "empty segment"},
                                                      {"./x", "dot first"},
                                                      {"dirkey2/", "marker bytes"},
                                                      {"dot2/./y", "dot segment"},
                                                      {"dots2/../y", "dot-dot"},
                                                      {"dir2/", ""},
                                                      {"dir2/.", "named dot"},
                                                      {"dir2/..", "named dot-dot"},
                                                      {"b//c", "empty segment"},
                                                      {"b/seen.txt", "seen"},
                                                      {deep, "deep"}}));
}

// A key that is not UTF-8 shows under the replacement name and is read as
// itself. The test service cannot take such a key (its control API and key
// list are text), so the bucket of the mounted service connection lives in
// the in-memory store here.
TEST_P(OddNamesMountTest, KeysThatAreNotUtf8) {
  const std::string root = mountAndWait();
  ASSERT_FALSE(root.empty());
  auto store = InMemoryS3::make();
  store->addBucket(bucket);
  store->putObject(bucket, "bad\xff.txt", "not UTF-8");
  store->putObject(bucket, "plain.txt", "plain");
  connection_->setS3ClientFactory(store->clients());
  // A request the mount began may file an adapter of the service after the
  // drop: drop again until the volume lists the store.
  ASSERT_TRUE(eventually([&] {
    connection_->dropBucketConnections();
    connection_->invalidateRemovedItem("/");
    return names(root).count("plain.txt") == 1;
  }));
  EXPECT_EQ(names(root), (std::set<std::string>{"plain.txt", std::string(unsupportedFileNameReplacement)}));
  EXPECT_EQ(fileContents(root + "/" + std::string(unsupportedFileNameReplacement)), "not UTF-8");
  ASSERT_EQ(::unlink((root + "/" + std::string(unsupportedFileNameReplacement)).c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(store->keys(bucket), std::vector<std::string>{"plain.txt"});
}

INSTANTIATE_TEST_SUITE_P(Routes, OddNamesMountTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

}  // namespace
}  // namespace korimo::test

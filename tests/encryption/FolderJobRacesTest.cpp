// Folder jobs meeting what happens around them: local changes still waiting
// to be uploaded, another client's version of a file while the job
// converts it, names that end in the encrypted suffixes, a missing or
// damaged marker, a marker that cannot be removed. Each ends with every file in exactly one
// form on the service with its newest bytes, checked through the mount.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "encryption/FolderJobsFixture.h"
#include "engine/crypt/CryptJobSupport.h"
#include "engine/cache/cacheObj.h"
#include "foundation/Clock.h"
#include "support/RecordingSyncServer.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;

enum class Job { encrypt, decrypt };

// A file's bytes as the folder stores them (or back): every 64 KiB block
// through its own cipher pass from the folder's vector.
std::string blockwise(CCrypto& crypto, const std::string& bytes, bool encrypt) {
  constexpr std::size_t block = 65536;
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += block) {
    const std::string piece = bytes.substr(at, block);
    auto done = encrypt ? crypto.encryptData(piece) : crypto.decryptData(piece);
    if (!done) return "<not convertible>";
    out += done.value();
  }
  return out;
}

std::string jobName(const ::testing::TestParamInfo<Job>& job) {
  return job.param == Job::encrypt ? "Encrypt" : "Decrypt";
}

class FolderJobRacesTest : public FolderJobsTest, public ::testing::WithParamInterface<Job> {
 protected:
  // The service's objects below `folder` (the marker aside), each in the
  // form it is stored in: plain files by name, encrypted ones by the name
  // and bytes they decrypt to.
  struct Forms {
    std::map<std::string, std::string> plain;
    std::map<std::string, std::string> encrypted;
  };
  Forms forms(const std::string& folder, CCrypto& crypto) {
    Forms found;
    for (const auto& [key, bytes] : stored(folder + "/")) {
      const std::string name = key.substr(folder.size() + 1);
      if (name == encryptedFolderMarkerName) continue;
      if (pathExtension(name) == encryptedFileExtension) {
        found.encrypted[deletingPathExtension(name)] = blockwise(crypto, bytes, false);
      } else {
        found.plain[name] = bytes;
      }
    }
    return found;
  }

  // Encrypts or decrypts /docs (password "pw", plain names) as the
  // parameter says; `progress` sees the job's progress. Answers whether the
  // job ended complete.
  // `beforeJob` runs right before the job.
  bool runJob(const CryptProgressBlock& progress = {}, const std::function<void()>& beforeJob = {}) {
    if (GetParam() == Job::encrypt) {
      return encrypt("/docs", EncryptionChoices{.password = "pw"}, "", -1, beforeJob, progress) == "job done";
    }
    if (beforeJob) beforeJob();
    CryptJobReport report = decrypt("/docs", "pw", progress);
    return report.left.empty() && report.unlisted.empty() && report.failure.empty();
  }

  // Puts `files` in docs/ and mounts; for a decryption the folder is
  // encrypted first.
  void prepare(const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) put({{"docs/" + name, bytes}});
    mountVault();
    if (GetParam() == Job::decrypt) {
      ASSERT_EQ(encrypt("/docs", EncryptionChoices{.password = "pw"}), "job done");
    }
  }

  // Every file is in the form the job leaves it in when `done` (else in the
  // form it had before), once, with the bytes of `files`; no file stands in
  // the other form; the mount shows `files`.
  void expectOneFormEach(const std::map<std::string, std::string>& files, bool done) {
    const bool encrypted = (GetParam() == Job::encrypt) == done;
    const Forms found = forms("docs", *key_);
    EXPECT_EQ(encrypted ? found.encrypted : found.plain, files);
    EXPECT_TRUE((encrypted ? found.plain : found.encrypted).empty());
    EXPECT_EQ(object("docs/.VQEncrypted").has_value(), encrypted);
    if (connection_->isInLockedFolder("/docs")) {
      EXPECT_TRUE(connection_->unlockFolder("/docs", std::string("pw")));
    }
    EXPECT_TRUE(mountShows("docs", files));
  }

  std::shared_ptr<CCrypto> key_ = CCrypto::withPassword("pw").value();
};

// A new file or folder in the folder while its job runs is refused as on a
// read-only file system (all a program can be told), and the user hears
// why, once for the whole job; once the job has ended the folder takes new
// files again.
TEST_P(FolderJobRacesTest, NewItemsDuringTheJobAreRefusedAndTheUserIsToldWhyOnce) {
  prepare({{"a.txt", "alpha"}});
  const std::string title = Localizer::localizedStringForKey("job_new_item_refused_title");
  std::vector<int> errors;
  const CryptProgressBlock tryNewItems = [&](auto, auto, auto, auto, const std::string&) {
    if (!errors.empty()) return true;
    for (int i = 0; i < 2; ++i) {
      const std::string file = root_ + "/docs/new" + std::to_string(i) + ".txt";
      const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0644);
      errors.push_back(fd < 0 ? errno : 0);
      if (fd >= 0) ::close(fd);
      errors.push_back(::mkdir((root_ + "/docs/sub" + std::to_string(i)).c_str(), 0755) == 0 ? 0 : errno);
    }
    return true;
  };
  const std::size_t before = notificationCount();
  EXPECT_TRUE(runJob(tryNewItems));
  EXPECT_EQ(errors, std::vector<int>(4, EROFS));
  const std::vector<std::string> titles = titlesSince(before);
  EXPECT_EQ(std::count(titles.begin(), titles.end(), title), 1);
  EXPECT_EQ(lastDetail("job_new_item_refused_title"),
            localizedFormat(GetParam() == Job::encrypt ? "job_new_item_refused_encrypting"
                                                       : "job_new_item_refused_decrypting",
                            {"docs"}));
  EXPECT_TRUE(writeWhole(fs::path(root_) / "docs" / "later.txt", "later"));
  EXPECT_TRUE(mountShows("docs", {{"a.txt", "alpha"}, {"later.txt", "later"}}));
}

// Local changes still waiting for their upload when the job starts go
// first, in the form the folder has then: the job converts them with the
// rest, and nothing arrives in the old form after it.
TEST_P(FolderJobRacesTest, ChangesWaitingToUploadGoBeforeTheJob) {
  prepare({{"a.txt", "old a"}, {"b.txt", "bravo"}});
  // The process clock nearly stands from the writes until the job starts,
  // so that their uploads are still waiting then.
  Clock::shared().setScale(0.01);
  ASSERT_TRUE(writeWhole(fs::path(root_) / "docs" / "a.txt", "NEW a, secret"));
  ASSERT_TRUE(writeWhole(fs::path(root_) / "docs" / "fresh.txt", "fresh"));
  // How many uploads still waited when the job began (its first report).
  std::optional<std::size_t> waiting;
  const CryptProgressBlock first = [&](auto, auto, auto, auto, const std::string&) {
    if (!waiting) waiting = connection_->waitingUploads.count();
    return true;
  };
  EXPECT_TRUE(runJob(first, [] { Clock::shared().setScale(5.0); }));
  EXPECT_EQ(waiting, 2u);
  const std::map<std::string, std::string> files{{"a.txt", "NEW a, secret"}, {"b.txt", "bravo"}, {"fresh.txt", "fresh"}};
  expectOneFormEach(files, true);
  // Nothing arrives later either.
  EXPECT_TRUE(eventually([&] {
    Clock::shared().advance(std::chrono::seconds(10));
    return connection_->uploadQueue->operationCount() == 0 && connection_->waitingUploads.count() == 0;
  }));
  expectOneFormEach(files, true);
}

// Another client's version of a file, stored while the job converts it
// (before its download, or while its new form uploads), is kept: the old
// form is removed only while it is the version read, and the file is left
// in its old form with the newest bytes.
TEST_P(FolderJobRacesTest, AnotherClientsVersionDuringTheJobIsKept) {
  const std::string v1 = randomBytes(300000, 21);
  const std::string v2 = randomBytes(200000, 22);
  const std::string v3 = randomBytes(250000, 23);
  prepare({{"a.txt", "alpha"}, {"big.bin", v1}, {"c.bin", v1}});
  const bool encrypting = GetParam() == Job::encrypt;
  auto storeVersion = [&](const std::string& name, const std::string& bytes) {
    put({{"docs/" + name + (encrypting ? "" : ".mountencr"), encrypting ? bytes : blockwise(*key_, bytes, true)}});
  };
  // c.bin changes before the job reads it (the listing the job walks is
  // the one held already); big.bin once its new form is on its way.
  ASSERT_TRUE(connection_->listedAttributes(encrypting ? "/docs/c.bin" : "/docs/c.bin.mountencr", true));
  storeVersion("c.bin", v3);
  std::int64_t before = -1;
  bool stored = false;
  const CryptProgressBlock progress = [&](std::int64_t done, auto, auto, auto, const std::string& name) {
    if (name != "big.bin" || stored) return true;
    if (before < 0) before = done;
    // Past its download: the upload of its new form runs.
    if (done > before + static_cast<std::int64_t>(v1.size())) {
      storeVersion("big.bin", v2);
      stored = true;
    }
    return true;
  };
  EXPECT_FALSE(runJob(progress));
  EXPECT_TRUE(stored);
  EXPECT_EQ(workingCopiesLeft(), 0u);
  // a.txt is converted and big.bin stays in its old form; every file is in
  // one form only, with its newest bytes (c.bin is left unless the job's
  // listing was read again after it changed).
  const Forms found = forms("docs", *key_);
  const auto& converted = encrypting ? found.encrypted : found.plain;
  const auto& old = encrypting ? found.plain : found.encrypted;
  EXPECT_EQ(converted.count("a.txt"), 1u);
  EXPECT_EQ(old.count("big.bin"), 1u);
  std::map<std::string, std::string> each = converted;
  for (const auto& [name, bytes] : old) EXPECT_TRUE(each.emplace(name, bytes).second) << name << " is held twice";
  EXPECT_EQ(each, (std::map<std::string, std::string>{{"a.txt", "alpha"}, {"big.bin", v2}, {"c.bin", v3}}));
  if (connection_->isInLockedFolder("/docs")) {
    EXPECT_TRUE(connection_->unlockFolder("/docs", std::string("pw")));
  }
  EXPECT_TRUE(mountShows("docs", {{"a.txt", "alpha"}, {"big.bin", v2}, {"c.bin", v3}}));

  // A second run completes the job with those bytes.
  EXPECT_TRUE(runJob());
  expectOneFormEach({{"a.txt", "alpha"}, {"big.bin", v2}, {"c.bin", v3}}, true);
}

// Runs `hook` once, on the job's thread, when a job takes the encrypting or
// decrypting badge of its folder away: the end of the job, once writes are
// let in again.
class JobEndHook : public RecordingSyncServer {
 public:
  explicit JobEndHook(std::function<void()> hook) : hook_(std::move(hook)) {}
  void delEncryptingPath(const MountPathRef& m, const std::string& p) override {
    RecordingSyncServer::delEncryptingPath(m, p);
    fire();
  }
  void delDecryptingPath(const MountPathRef& m, const std::string& p) override {
    RecordingSyncServer::delDecryptingPath(m, p);
    fire();
  }

 private:
  void fire() {
    if (!fired_.exchange(true)) hook_();
  }
  const std::function<void()> hook_;
  std::atomic<bool> fired_{false};
};

// Files held open across the job are stored in the form the folder has
// when their uploads are sent, never in the form it had when they were
// opened: one written the moment the job lets writes in again, one written
// before the job (its upload goes first) and again once it has ended.
TEST_P(FolderJobRacesTest, FilesHeldOpenAcrossTheJobTakeTheFolderFormOfTheirUploads) {
  prepare({{"a.txt", "old a"}, {"b.txt", "bravo"}, {"c.txt", "old c"}});
  const int a = ::open((fs::path(root_) / "docs" / "a.txt").c_str(), O_RDWR);
  const int c = ::open((fs::path(root_) / "docs" / "c.txt").c_str(), O_RDWR);
  ASSERT_GE(a, 0) << std::strerror(errno);
  ASSERT_GE(c, 0) << std::strerror(errno);
  char first[5] = {};
  EXPECT_EQ(::pread(a, first, sizeof first, 0), static_cast<ssize_t>(sizeof first));
  EXPECT_EQ(::pwrite(c, "early", 5, 0), 5);
  const std::string atEnd = "a, written as the job ends";
  const std::string after = "c, written after the job";
  ssize_t written = -1;
  VQFSyncServer::setSharedInstance(
      std::make_shared<JobEndHook>([&] { written = ::pwrite(a, atEnd.data(), atEnd.size(), 0); }));
  EXPECT_TRUE(runJob());
  EXPECT_EQ(written, static_cast<ssize_t>(atEnd.size())) << std::strerror(errno);
  EXPECT_EQ(::pwrite(c, after.data(), after.size(), 0), static_cast<ssize_t>(after.size()));
  EXPECT_EQ(::close(a), 0);
  EXPECT_EQ(::close(c), 0);
  EXPECT_TRUE(eventually([&] {
    Clock::shared().advance(std::chrono::seconds(10));
    return connection_->uploadQueue->operationCount() == 0 && connection_->waitingUploads.count() == 0 &&
           std::ranges::all_of(std::vector<std::string>{"/docs/a.txt", "/docs/c.txt"}, [&](const std::string& p) {
             auto entry = connection_->cachedFile(p);
             return !entry || entry->state() == cacheObjState::none;
           });
  }));
  expectOneFormEach({{"a.txt", atEnd}, {"b.txt", "bravo"}, {"c.txt", after}}, true);
}

INSTANTIATE_TEST_SUITE_P(Jobs, FolderJobRacesTest, ::testing::Values(Job::encrypt, Job::decrypt), jobName);

// A plain file whose name ends in an encrypted suffix cannot be told from
// an encrypted file once its folder is encrypted: a start finds it and
// refuses, changing nothing. In a folder being encrypted again, an object
// standing at the encrypted name of a file is never overwritten: the file
// stays plain unless that object is its encrypted form from an earlier run.
TEST_F(FolderJobsTest, NamesEndingInTheEncryptedSuffixAreNeverTakenOrOverwritten) {
  // "again" has the marker of "pw" (an earlier run): its b.mountencr holds
  // another file's bytes, and d.txt.mountencr is the encrypted form of d.txt.
  auto crypto = CCrypto::withPassword("pw").value();
  put({{"docs/notes.mountencr", "plain notes"}, {"docs/sub/list.mountencr2", "plain list"}, {"docs/c.txt", "c"},
       {"again/.VQEncrypted", *baseConnection::makeMarkerData("pw", false, "")},
       {"again/b", "b plain"},
       {"again/b.mountencr", "not the encryption of b"},
       {"again/d.txt", "delta"},
       {"again/d.txt.mountencr", crypto->encryptData("delta").value()}});
  mountVault();
  const auto before = stored("docs/");
  const std::string refused =
      "failed " + localizedFormat("encrypt_suffix_names", {"list.mountencr2, notes.mountencr"});
  EXPECT_EQ(encrypt("/docs", EncryptionChoices{.password = "pw"}), refused);
  EXPECT_EQ(encrypt("/docs", EncryptionChoices{.password = "pw", .encryptOnlyNew = true}), refused);
  EXPECT_EQ(stored("docs/"), before);
  EXPECT_FALSE(connection_->isInLockedFolder("/docs"));

  const std::string oneLeft = localizedCountFormat("encrypt_left_reason", 1, {"b"});
  EXPECT_TRUE(oneLeft.starts_with("1 file stays unencrypted (b).")) << oneLeft;
  EXPECT_EQ(encrypt("/again", EncryptionChoices{.password = "pw"}),
            "job failed " + localizedFormat("ecryption_failed_detail", {"again", oneLeft}));
  EXPECT_EQ(object("again/b"), "b plain");
  EXPECT_EQ(object("again/b.mountencr"), "not the encryption of b");
  EXPECT_FALSE(object("again/d.txt"));
  EXPECT_EQ(crypto->decryptData(object("again/d.txt.mountencr").value_or("")).valueOr(""), "delta");
}

// A marker gone from the service, emptied, cut short, or with a bit flipped
// in its verifier keeps the saved password from opening its folder: the
// next start shows the folder locked (nothing in it taken for plain files
// and written), tells the user why, and keeps the password, so that the
// folder opens with it once the marker is back, in the same run as after a
// restart.
TEST_F(FolderJobsTest, AMissingOrDamagedMarkerKeepsTheSavedPasswordAndTheFolderLocked) {
  KORIMO_REQUIRE_SECRET_STORE();
  struct Row {
    std::string folder;
    bool encryptNames;
    const char* detailKey;
    std::function<std::optional<std::string>(const std::string&)> damaged;  // none: deleted
  };
  const std::vector<Row> rows{
      {"missing", false, "unlock_marker_missing_detail", [](const std::string&) { return std::nullopt; }},
      {"missingnames", true, "unlock_marker_missing_detail", [](const std::string&) { return std::nullopt; }},
      {"truncated", true, "unlock_marker_damaged_detail", [](const std::string& m) { return m.substr(0, 40); }},
      {"empty", false, "unlock_marker_damaged_detail", [](const std::string&) { return std::string(); }},
      {"flipped", false, "unlock_saved_refused_detail",
       [](const std::string& m) {
         std::string flipped = m;
         flipped[20] = static_cast<char>(flipped[20] ^ 0x04);
         return flipped;
       }},
  };
  for (const Row& row : rows) put({{row.folder + "/a.txt", "alpha"}, {row.folder + "/sub/b.txt", "bravo"}});
  mountVault();
  std::map<std::string, std::string> markers;
  std::map<std::string, std::map<std::string, std::string>> before;
  for (const Row& row : rows) {
    ASSERT_EQ(encrypt("/" + row.folder, EncryptionChoices{.password = "pw", .encryptNames = row.encryptNames,
                                                           .saveToKeychain = true}),
              "job done");
    markers[row.folder] = object(row.folder + "/.VQEncrypted").value_or("");
    ASSERT_EQ(markers[row.folder].size(), 73u);
    if (auto damaged = row.damaged(markers[row.folder])) {
      put({{row.folder + "/.VQEncrypted", *damaged}});
    } else {
      ASSERT_TRUE(TestService::shared().control("DELETE", "/objects/" + std::string(bucket) + "/" + row.folder +
                                                              "/.VQEncrypted"));
    }
    before[row.folder] = stored(row.folder + "/");
  }

  // The next start unlocks with the saved passwords: none opens.
  ASSERT_FALSE(remount().empty());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    const std::string path = "/" + row.folder;
    const std::string told = localizedFormat(row.detailKey, {row.folder});
    EXPECT_TRUE(eventually([&] { return lastDetailFor(row.folder) == told; })) << lastDetailFor(row.folder);
    EXPECT_TRUE(connection_->isInLockedFolder(path));
    EXPECT_EQ(connection_->savedFolderPassword(path), "pw");
    // Looked at through the mount (the folder checks that a lookup queues
    // run meanwhile): every object shows as it is stored, under its stored
    // name with its stored bytes (nothing taken for a plain file), the
    // folder stays locked, and nothing in it is written.
    std::map<std::string, std::string> asStored;
    for (const auto& [key, bytes] : before[row.folder]) asStored[key.substr(row.folder.size() + 1)] = bytes;
    EXPECT_EQ(filesThroughMount(row.folder), asStored);
    ASSERT_TRUE(connection_->DetectEncrypt->waitUntilAllOperationsAreFinished(std::chrono::seconds(10)));
    EXPECT_TRUE(connection_->isInLockedFolder(path));
    const int fd = ::open((root_ + path + "/new.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_LT(fd, 0);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(stored(row.folder + "/"), before[row.folder]);
  }

  // The markers are back: the saved password opens every folder at once,
  // never the copy of the damaged marker read before; and so does the next
  // start.
  for (const Row& row : rows) put({{row.folder + "/.VQEncrypted", markers[row.folder]}});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    EXPECT_TRUE(connection_->unlockFolder("/" + row.folder, std::nullopt));
    EXPECT_TRUE(mountShows(row.folder, {{"a.txt", "alpha"}, {"sub/b.txt", "bravo"}}));
  }
  ASSERT_FALSE(remount().empty());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    const std::string path = "/" + row.folder;
    EXPECT_TRUE(eventually([&] {
      return connection_->isInEncryptedFolder(path) || connection_->isInNameEncryptedFolder(path);
    }));
    EXPECT_FALSE(connection_->isInLockedFolder(path));
    EXPECT_TRUE(mountShows(row.folder, {{"a.txt", "alpha"}, {"sub/b.txt", "bravo"}}));
  }
}

// Every file decrypted, but the marker cannot be removed: the job says it
// did not finish, the folder stays locked with its password, and a second
// run finishes it.
TEST_F(FolderJobsTest, AMarkerThatCannotBeRemovedKeepsTheDecryptionUnfinished) {
  KORIMO_REQUIRE_SECRET_STORE();
  put({{"docs/a.txt", "alpha"}, {"docs/b.txt", "bravo"}});
  mountVault();
  ASSERT_EQ(encrypt("/docs", EncryptionChoices{.password = "pw", .saveToKeychain = true}), "job done");
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", nlohmann::json::array({{{"method", "DELETE"}, {"keyPattern", "VQEncrypted$"}, {"status", 403},
                                            {"count", -1}}})));
  const std::size_t before = notificationCount();
  CryptJobReport report = decrypt("/docs", "pw");
  EXPECT_EQ(report.failure, localizedFormat("decrypt_marker_left_detail", {"docs"}));
  EXPECT_EQ(titlesSince(before), std::vector<std::string>{Localizer::localizedStringForKey("decrypt_left_title")});
  EXPECT_TRUE(connection_->isInLockedFolder("/docs"));
  EXPECT_EQ(connection_->savedFolderPassword("/docs"), "pw");
  EXPECT_EQ(stored("docs/").size(), 3u);
  EXPECT_EQ(object("docs/a.txt"), "alpha");

  ASSERT_TRUE(TestService::shared().setKnob("s3Failures", nullptr));
  report = decrypt("/docs", "pw");
  EXPECT_TRUE(report.failure.empty()) << report.failure;
  EXPECT_EQ(stored("docs/"), (std::map<std::string, std::string>{{"docs/a.txt", "alpha"}, {"docs/b.txt", "bravo"}}));
  EXPECT_FALSE(connection_->savedFolderPassword("/docs"));
  EXPECT_TRUE(mountShows("docs", {{"a.txt", "alpha"}, {"b.txt", "bravo"}}));
}

// A nested encrypted folder whose marker cannot be removed stays a folder
// of its own: the job leaves it out and says so, instead of forgetting its
// password; a second run takes it in.
TEST_F(FolderJobsTest, ANestedMarkerThatStaysKeepsItsFolderOutOfTheJob) {
  auto crypto = CCrypto::withPassword("pw").value();
  put({{"docs/a.txt", "alpha"}, {"docs/inner/.VQEncrypted", *baseConnection::makeMarkerData("pw", false, "")},
       {"docs/inner/x.mountencr", crypto->encryptData("secret x").value()}, {"docs/inner/y.txt", "plain y"}});
  mountVault();
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", nlohmann::json::array({{{"method", "DELETE"}, {"keyPattern", "inner/\\.VQEncrypted$"},
                                            {"status", 403}, {"count", -1}}})));
  const std::string answer = encrypt("/docs", EncryptionChoices{.password = "pw"});
  EXPECT_TRUE(answer.starts_with("job failed ")) << answer;
  EXPECT_NE(answer.find("(inner)"), std::string::npos) << answer;
  EXPECT_TRUE(object("docs/inner/.VQEncrypted"));
  EXPECT_EQ(object("docs/inner/y.txt"), "plain y");
  EXPECT_TRUE(object("docs/a.txt.mountencr"));

  ASSERT_TRUE(TestService::shared().setKnob("s3Failures", nullptr));
  EXPECT_EQ(encrypt("/docs", EncryptionChoices{.password = "pw"}), "job done");
  EXPECT_FALSE(object("docs/inner/.VQEncrypted"));
  EXPECT_FALSE(object("docs/inner/y.txt"));
  EXPECT_TRUE(mountShows("docs", {{"a.txt", "alpha"}, {"inner/x", "secret x"}, {"inner/y.txt", "plain y"}}));
}

}  // namespace
}  // namespace korimo::test

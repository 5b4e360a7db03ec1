// A folder job (names encrypted, or plain) killed at a table of points (in
// a child process, held on a chosen request of the test service, then
// SIGKILL): the next start removes the plain copies the job left on the
// local disk and carries on the folder move the kill cut short, so that
// every file shows once in one tree before the job runs again; a second run
// of the job ends with every file stored once, in the job's form, with its
// bytes, and shown whole through the mount (a decryption keeps the plain
// copy the killed run stored: no numbered variant beside it). A killed encryption is remembered: the
// next start finishes it when the folder's password is saved, and otherwise
// tells the user which folder it left unfinished.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "encryption/FolderJobsFixture.h"
#include "engine/crypt/CryptJobSupport.h"
#include "engine/crypt/UnfinishedEncryptions.h"
#include "engine/moves/MoveJournal.h"
#include "engine/uploads/CacheLeftovers.h"
#include "engine/uploads/UploadSweep.h"
#include "support/TestChild.h"

extern char** environ;

namespace korimo::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* jobPassword = "pw";

// Runs only in the child a kill test starts: the job named by
// KORIMO_TEST_JOB ("encrypt" or "decrypt") on /docs of the vault, whose
// marker (jobPassword; encrypted names unless KORIMO_TEST_NAMES is
// "plain") is there already, on a connection that mounts nothing. Its exit
// status says how far it came.
const bool folderJobRegistered = registerTestChild("folder-job", [] {
  const char* job = std::getenv("KORIMO_TEST_JOB");
  if (job == nullptr || !TestService::shared().available()) return 2;
  RecordingShell shell;
  synchronizedOn(availableBucketsLock(), [] {
    auto& c = sharedCredentials();
    c.AccessKeyId = "S3RVER";
    c.SecretAccessKey = "S3RVER";
    c.Expires = Clock::shared().now() + std::chrono::hours(1);
  });
  VQFSyncServer::setSharedInstance(std::make_shared<RecordingSyncServer>());
  baseConnectionClass().classSetup();
  auto c = encryptingServiceClass().connectionForOptions({{"remotePath", "/vault"}}, true);
  if (!c || !c->unlockFolder("/docs", std::string(jobPassword))) return 3;
  const char* names = std::getenv("KORIMO_TEST_NAMES");
  const bool encryptNames = names == nullptr || std::string(names) != "plain";
  if (std::string(job) == "encrypt") {
    return c->encryptFolder("/docs", encryptNames, {}).left.empty() ? 0 : 4;
  }
  FolderKey key = c->checkFolderPassword("/docs", jobPassword);
  if (!key) return 5;
  return c->decryptFolder("/docs", key.crypto, key.namesEncrypted, {}).left.empty() ? 0 : 4;
});

// Where the job is killed: the first `after` requests of `method` whose key
// matches `keyPattern` are answered, the next one is held until the kill.
struct KillPoint {
  std::string name;
  std::string job;  // "encrypt" or "decrypt"
  std::string method;
  std::string keyPattern;
  int after;
  // Killed once a file's new form was stored and checked, before its old
  // form went: that file is on the service twice until the job runs again.
  bool oneFileHeldTwice = false;
  // The folder's password is saved: the next start opens the folder and
  // finishes a killed encryption itself (else it tells the user).
  bool passwordSaved = false;
  bool namesEncrypted = true;
};

std::string pointName(const ::testing::TestParamInfo<KillPoint>& point) { return point.param.name; }

class KilledFolderJobTest : public FolderJobsTest, public ::testing::WithParamInterface<KillPoint> {
 protected:
  const std::map<std::string, std::string> files_{
      {"a.txt", "alpha"}, {"b.txt", "bravo"},      {"c.txt", "charlie"},   {"sub/d.txt", "delta"},
      {"sub/e.txt", "echo"}, {"sub/f.txt", "foxtrot"}, {"sub/deep/g.txt", "golf"}, {"sub/deep/h.txt", "hotel"},
      {"sub/deep/i.txt", "india"}, {"sub/j.txt", "juliet"}};
  // Stored with its content only encrypted, as a folder that does not
  // encrypt names keeps it: an encryption with names moves it to its
  // encrypted name.
  const std::string contentOnly_ = "sub/j.txt";

  // Runs the job in a child; with `hold`, kills it once the service holds
  // the request. Answers whether it was killed (else it ended with status
  // 0, its job done).
  bool runChild(const std::string& job, const std::optional<KillPoint>& hold, bool namesEncrypted) {
    if (hold) {
      EXPECT_TRUE(TestService::shared().setKnob(
          "s3Hold", {{"method", hold->method}, {"keyPattern", hold->keyPattern}, {"after", hold->after}}));
    }
    const std::string jobEnv = "KORIMO_TEST_JOB=" + job;
    const std::string domainEnv = "KORIMO_TEST_SERVICE_DOMAIN=" + TestService::shared().domain();
    const std::string namesEnv = std::string("KORIMO_TEST_NAMES=") + (namesEncrypted ? "encrypted" : "plain");
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>("KORIMO_TEST_CHILD=folder-job"));
    env.push_back(const_cast<char*>(jobEnv.c_str()));
    env.push_back(const_cast<char*>(domainEnv.c_str()));
    env.push_back(const_cast<char*>(namesEnv.c_str()));
    env.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    char* argv[] = {self.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()) != 0) {
      ADD_FAILURE() << "the child could not start";
      return false;
    }
    int status = 0;
    bool ended = false;
    auto held = [&] {
      auto knobs = TestService::shared().control("GET", "/knobs");
      return knobs && (*knobs)["s3Hold"].is_object() && (*knobs)["s3Hold"].value("held", 0) > 0;
    };
    const bool reached = eventually(
        [&] {
          ended = ::waitpid(pid, &status, WNOHANG) == pid;
          return ended || (hold && held());
        },
        std::chrono::seconds(90));
    if (!ended) {
      ::kill(pid, SIGKILL);
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    }
    EXPECT_TRUE(TestService::shared().setKnob("s3Hold", nullptr));
    EXPECT_TRUE(reached) << "the child neither ended nor reached the point";
    if (hold) {
      EXPECT_FALSE(ended) << "the job ended (status " << status << ") before the point";
    } else {
      EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    return !ended;
  }

  // The files in `folder`: the records of moves not finished (`records`),
  // or everything else.
  static std::size_t entriesIn(const std::string& folder, bool records = false) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (MoveJournal::isRecordName(it->path().filename().string()) == records) ++n;
    }
    return n;
  }

  // Whether every object below docs is the marker or stored encrypted
  // (under an encrypted name when names are encrypted).
  bool onlyEncryptedKeys(bool namesEncrypted) {
    bool only = true;
    for (const auto& [key, bytes] : stored("docs/")) {
      if (lastPathComponent(key) == encryptedFolderMarkerName) continue;
      if (namesEncrypted ? key.find(".mountencr2") != std::string::npos && !key.ends_with(".txt")
                         : key.ends_with(".txt.mountencr")) {
        continue;
      }
      ADD_FAILURE() << "plain key " << key;
      only = false;
    }
    return only;
  }

  // Whether the tree is whole on the service: no folder is stored under two
  // names (its plain one and its encrypted one), as a folder move cut short
  // leaves it.
  bool oneStoredNamePerFolder(const std::shared_ptr<CCrypto>& crypto, bool namesEncrypted) {
    std::map<std::string, std::set<std::string>> storedAs;
    for (const auto& [key, bytes] : stored("docs/")) {
      for (std::size_t end = key.find('/', 5); end != std::string::npos; end = key.find('/', end + 1)) {
        const std::string folder = "/" + key.substr(0, end);
        storedAs[connection_->localPathForRealPath(folder, crypto, namesEncrypted)].insert(folder);
      }
    }
    for (const auto& [shown, names] : storedAs) {
      if (names.size() > 1) {
        ADD_FAILURE() << shown << " is stored under " << names.size() << " names";
        return false;
      }
    }
    return true;
  }
};

TEST_P(KilledFolderJobTest, TheNextStartCleansUpAndASecondRunCompletesTheJob) {
  const KillPoint& point = GetParam();
  auto crypto = CCrypto::withPassword(jobPassword).value();
  const bool names = point.namesEncrypted;
  for (const auto& [name, bytes] : files_) {
    if (name == contentOnly_) {
      put({{"docs/" + name + ".mountencr", crypto->encryptData(bytes).value()}});
    } else {
      put({{"docs/" + name, bytes}});
    }
  }
  put({{"docs/.VQEncrypted", *baseConnection::makeMarkerData(jobPassword, names, "")}});
  if (point.job == "decrypt") {
    ASSERT_FALSE(runChild("encrypt", std::nullopt, names));
  }
  ASSERT_TRUE(runChild(point.job, point, names));

  // The next start: what the killed job left in the uploads and cache
  // folders goes before anything is mounted.
  const std::string uploads = appDelegate().uploadsFolderPath();
  const std::string cache = appDelegate().cacheFolderPath();
  (void)sweepStrayUploads(uploads, encryptingClassName);
  (void)sweepCacheLeftovers(cache, encryptingClassName);
  EXPECT_EQ(entriesIn(uploads), 0u);
  EXPECT_EQ(entriesIn(cache), 0u);

  if (point.passwordSaved) {
    KORIMO_REQUIRE_SECRET_STORE();
    ASSERT_TRUE(platform::SecretStore::set(std::string("/") + bucket, "/docs", jobPassword));
  }
  mountVault();
  if (point.passwordSaved) {
    // The start opens the folder with the saved password and runs the
    // killed encryption again to its end.
    EXPECT_TRUE(eventually([&] { return notified("encrypt_notif_title"); }, std::chrono::seconds(60)));
    EXPECT_TRUE(names ? connection_->isInNameEncryptedFolder("/docs") : connection_->isInEncryptedFolder("/docs"));
    EXPECT_TRUE(onlyEncryptedKeys(names));
    EXPECT_TRUE(unfinishedEncryptions(*connection_).empty());
  } else {
    ASSERT_TRUE(connection_->unlockFolder("/docs", std::string(jobPassword)));
    if (point.job == "encrypt") {
      // The start cannot open the folder: it says which one is unfinished.
      EXPECT_TRUE(eventually(
          [&] { return lastDetailFor("docs") == localizedFormat("encrypt_unfinished_detail", {"docs"}); }))
          << lastDetailFor("docs");
    }
  }
  std::multiset<std::string> everyFile;
  for (const auto& [name, bytes] : files_) everyFile.insert(bytes);
  // Before the second run already: the move the kill cut short (of a
  // folder or a file) is carried on, so that every file shows once, in one
  // tree, with its bytes, and nothing is left under the old name of a
  // folder it moved.
  EXPECT_TRUE(eventually([&] { return entriesIn(uploads, true) == 0; }, std::chrono::seconds(30)))
      << "a move of the job was not carried on";
  const std::multiset<std::string> before = contents("docs", *crypto);
  if (point.oneFileHeldTwice && !point.passwordSaved) {
    // Every file, one of them in both forms.
    EXPECT_EQ(before.size(), everyFile.size() + 1);
    EXPECT_EQ(std::set<std::string>(before.begin(), before.end()),
              std::set<std::string>(everyFile.begin(), everyFile.end()));
  } else {
    EXPECT_EQ(before, everyFile);
  }
  EXPECT_TRUE(oneStoredNamePerFolder(crypto, names));
  EXPECT_TRUE(mountShows("docs", files_));

  if (point.job == "encrypt") {
    ASSERT_EQ(encrypt("/docs", EncryptionChoices{.password = jobPassword, .encryptNames = names}), "job done");
    EXPECT_EQ(contents("docs", *crypto), everyFile);
    EXPECT_TRUE(onlyEncryptedKeys(names));
    EXPECT_TRUE(unfinishedEncryptions(*connection_).empty());
  } else {
    CryptJobReport report = decrypt("/docs", jobPassword);
    EXPECT_TRUE(report.left.empty() && report.unlisted.empty()) << report.failure;
    std::map<std::string, std::string> back;
    for (const auto& [key, bytes] : stored("docs/")) back[key.substr(5)] = bytes;
    EXPECT_EQ(back, files_);
  }
  EXPECT_TRUE(mountShows("docs", files_));
  EXPECT_EQ(workingCopiesLeft(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Points, KilledFolderJobTest,
    ::testing::Values(KillPoint{"EncryptAtTheFirstDeleteOfAFolderMove", "encrypt", "DELETE", "^docs/sub/", 0},
                      KillPoint{"EncryptAtTheFirstDeleteOfAFileMove", "encrypt", "DELETE",
                                "^docs/[^/]+\\.mountencr2/j\\.txt\\.mountencr$", 0},
                      KillPoint{"EncryptAtTheDeleteOfAPlainFile", "encrypt", "DELETE", "^docs/[^/]+\\.txt$", 0,
                                true},
                      KillPoint{"EncryptAtTheDeleteOfAPlainFileWithThePasswordSaved", "encrypt", "DELETE",
                                "^docs/[^/]+\\.txt$", 0, true, true},
                      // The look at the plain file's version right before
                      // its removal.
                      KillPoint{"EncryptAtTheHeadBeforeTheDeleteOfAPlainFile", "encrypt", "HEAD",
                                "^docs/[^/]+\\.txt$", 0, true},
                      KillPoint{"EncryptAtTheHeadBeforeTheDeleteOfAPlainFileWithThePasswordSaved", "encrypt", "HEAD",
                                "^docs/[^/]+\\.txt$", 0, true, true},
                      KillPoint{"EncryptAtTheDeleteOfAPlainFileWithPlainNames", "encrypt", "DELETE",
                                "^docs/[^/]+\\.txt$", 0, true, false, false},
                      KillPoint{"EncryptAtTheThirdNamedUpload", "encrypt", "PUT", "\\.mountencr2$", 2},
                      KillPoint{"EncryptAtTheSeventhNamedUpload", "encrypt", "PUT", "\\.mountencr2$", 6},
                      KillPoint{"DecryptAtTheFirstDeleteOfAFolderMove", "decrypt", "DELETE",
                                "^docs/[^/]+\\.mountencr2/", 0},
                      KillPoint{"DecryptInsideAMovedFolder", "decrypt", "DELETE", "^docs/sub/[^/]+\\.mountencr2/", 1},
                      KillPoint{"DecryptAtTheSecondPlainUpload", "decrypt", "PUT", "^docs/.*\\.txt$", 1},
                      // The DELETE of an encrypted original (not one of a
                      // folder move: its folder has its plain name).
                      KillPoint{"DecryptAtTheFirstDeleteOfAnOriginal", "decrypt", "DELETE",
                                "^docs/(sub/(deep/)?)?[^/]+\\.mountencr2$", 0, true},
                      KillPoint{"DecryptAtTheEighthDeleteOfAnOriginal", "decrypt", "DELETE",
                                "^docs/(sub/(deep/)?)?[^/]+\\.mountencr2$", 7, true},
                      KillPoint{"DecryptAtTheFirstDeleteOfAnOriginalWithPlainNames", "decrypt", "DELETE",
                                "^docs/(sub/(deep/)?)?[^/]+\\.txt\\.mountencr$", 0, true, false, false},
                      KillPoint{"DecryptAtTheEighthDeleteOfAnOriginalWithPlainNames", "decrypt", "DELETE",
                                "^docs/(sub/(deep/)?)?[^/]+\\.txt\\.mountencr$", 7, true, false, false}),
    pointName);

}  // namespace
}  // namespace korimo::test

// Encrypting and decrypting folders end to end: through the start sequence
// and the jobs on the service connection (switch forced on), against the
// test service, with the volume mounted (FUSE layer) and read through the
// mount as a user would.
#include <filesystem>
#include <set>
#include <thread>

#include "encryption/EncryptionStart.h"
#include "encryption/EncryptionTestSupport.h"
#include "encryption/FolderJobsFixture.h"
#include "encryption/RecordingStartClient.h"
#include "engine/AppDelegateServices.h"
#include "engine/CacheConstants.h"
#include "engine/crypt/UnfinishedEncryptions.h"
#include "foundation/Constants.h"
#include "foundation/Localizer.h"
#include "foundation/PathHelpers.h"
#include "platform/s3/S3Client.h"
#include "foundation/Unicode.h"
#include "support/Hex.h"
#include "support/TempDir.h"
#include "support/MountRoute.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;

// `cipherText` decrypted by the openssl command line as one AES-256-CFB
// pass from the folder's vector.
std::optional<std::string> opensslDecrypt(const std::string& cipherText, CCrypto& crypto) {
  TempDir dir;
  if (!writeWhole(dir / "in", cipherText)) return std::nullopt;
  const int status = runCommand({"openssl", "enc", "-d", "-aes-256-cfb", "-nopad", "-K", hex(*crypto.key()), "-iv",
                                 hex(*crypto.iv()), "-in", (dir / "in").string(), "-out", (dir / "out").string()});
  if (status != 0) return std::nullopt;
  return readWholeFile(dir / "out");
}

std::string nfd(const std::string& name) { return unicode::decomposed(name).value_or(name); }

TEST_F(FolderJobsTest, AFolderIsEncryptedReadLockedUnlockedAndDecryptedBack) {
  KORIMO_REQUIRE_SECRET_STORE();
  const std::string big = randomBytes((5u << 20) + 70001, 7);
  const std::map<std::string, std::string> files{
      {"empty.txt", ""},
      {"big.bin", big},
      {nfd("héllo wörld.txt"), "grüße\n"},
      {"sub/inner.txt", "inner"},
  };
  for (const auto& [name, bytes] : files) put({{"docs/" + name, bytes}});
  mountVault();

  EncryptionChoices choices{.password = "pä55", .encryptNames = false, .saveToKeychain = true};
  ASSERT_EQ(encrypt("/docs", choices, "my hint"), "job done");

  // On the service: ciphertext under "<name>.mountencr", in 65536-byte
  // blocks each encrypted alone from the folder's vector.
  auto crypto = CCrypto::withPassword(choices.password).value();
  std::set<std::string> expectedKeys{"docs/.VQEncrypted"};
  for (const auto& [name, bytes] : files) expectedKeys.insert("docs/" + name + ".mountencr");
  const auto objects = stored("docs/");
  std::set<std::string> got;
  for (const auto& [key, bytes] : objects) got.insert(nfd(key));
  EXPECT_EQ(got, expectedKeys);
  const std::string cipherBig = object("docs/big.bin.mountencr").value_or("");
  ASSERT_EQ(cipherBig.size(), big.size());
  EXPECT_NE(cipherBig.substr(0, 4096), big.substr(0, 4096));
  EXPECT_EQ(opensslDecrypt(cipherBig.substr(65536, 65536), *crypto), big.substr(65536, 65536));
  const std::size_t lastBlock = big.size() / 65536 * 65536;
  EXPECT_EQ(opensslDecrypt(cipherBig.substr(lastBlock), *crypto), big.substr(lastBlock));
  EXPECT_EQ(object("docs/empty.txt.mountencr"), "");
  // The marker: 73 bytes of verifier, then the hint as it was typed.
  const std::string marker = object("docs/.VQEncrypted").value_or("");
  ASSERT_EQ(marker.size(), 73u + 7u);
  EXPECT_TRUE(crypto->decryptData(marker.substr(0, 73)).value().ends_with(folderKeyTagPlainNames));
  EXPECT_EQ(marker.substr(73), "my hint");
  EXPECT_EQ(connection_->savedFolderPassword("/docs"), choices.password);
  EXPECT_EQ(workingCopiesLeft(), 0u);

  // After a restart the saved password unlocks the folder again.
  ASSERT_FALSE(remount().empty());
  EXPECT_TRUE(eventually([&] { return connection_->isInEncryptedFolder("/docs"); }));

  // Unlocked: the mount shows plain names and plain bytes, and a new file
  // written there is stored encrypted.
  EXPECT_TRUE(mountShows("docs", files));
  ASSERT_TRUE(writeWhole(fs::path(root_) / "docs" / "new.txt", "written while unlocked"));
  ASSERT_TRUE(uploadedAs("docs/new.txt.mountencr", crypto->encryptData("written while unlocked").value()));
  EXPECT_FALSE(object("docs/new.txt"));
  // A truncation that lengthens a file adds zeros, in cipher text.
  const fs::path grown = fs::path(root_) / "docs" / "grown.txt";
  ASSERT_TRUE(writeWhole(grown, "ab"));
  std::error_code resized;
  fs::resize_file(grown, 30, resized);
  EXPECT_FALSE(resized) << resized.message();
  const std::string grownPlain = "ab" + std::string(28, '\0');
  EXPECT_EQ(readWholeFile(grown), grownPlain);
  ASSERT_TRUE(uploadedAs("docs/grown.txt.mountencr", crypto->encryptData(grownPlain).value()));
  ASSERT_TRUE(fs::remove(grown));
  EXPECT_TRUE(eventually([&] { return !object("docs/grown.txt.mountencr"); }));

  // Locked: stored names and stored bytes; a wrong password opens nothing.
  connection_->lockFolder("/docs");
  EXPECT_TRUE(connection_->isInLockedFolder("/docs/big.bin"));
  EXPECT_EQ(connection_->savedFolderPassword("/docs"), choices.password);  // locking keeps it
  EXPECT_TRUE(eventually([&] { return fs::exists(fs::path(root_) / "docs" / "big.bin.mountencr"); }));
  EXPECT_EQ(readWholeFile(fs::path(root_) / "docs" / "big.bin.mountencr"), cipherBig);
  EXPECT_FALSE(connection_->unlockFolder("/docs", std::string("wrong")));
  EXPECT_EQ(connection_->savedFolderPassword("/docs"), choices.password);  // a wrong password keeps it
  EXPECT_TRUE(connection_->unlockFolder("/docs", choices.password));
  auto withNew = files;
  withNew["new.txt"] = "written while unlocked";
  EXPECT_TRUE(mountShows("docs", withNew));

  // Decrypted: plain objects byte for byte, no marker, no saved password,
  // and the folder is plain at once (a new file is stored plain).
  connection_->setSavedFolderPassword("/docs", choices.password);
  CryptJobReport report = decrypt("/docs", choices.password);
  EXPECT_TRUE(report.left.empty());
  EXPECT_EQ(report.converted, 5);
  std::map<std::string, std::string> plainObjects;
  for (const auto& [key, bytes] : stored("docs/")) plainObjects[nfd(key.substr(5))] = bytes;
  EXPECT_EQ(plainObjects, withNew);
  EXPECT_FALSE(connection_->savedFolderPassword("/docs"));
  EXPECT_FALSE(connection_->isInEncryptedFolder("/docs"));
  EXPECT_EQ(workingCopiesLeft(), 0u);
  ASSERT_TRUE(writeWhole(fs::path(root_) / "docs" / "after.txt", "plain again"));
  EXPECT_TRUE(uploadedAs("docs/after.txt", "plain again"));
}

TEST_F(FolderJobsTest, NamesAreEncryptedWhenAskedAndComeBackPlain) {
  const std::map<std::string, std::string> files{{"a.txt", "alpha"}, {"sub/b.txt", "bravo"}, {"sub/deep/c", "c"}};
  for (const auto& [name, bytes] : files) put({{"docs/" + name, bytes}});
  mountVault();
  EncryptionChoices choices{.password = "names", .encryptNames = true};
  ASSERT_EQ(encrypt("/docs", choices), "job done");

  auto key = connection_->encryptorForPath("/docs");
  ASSERT_TRUE(key);
  auto E = [&](const std::string& name) { return connection_->encodedFileName(name, key).value(); };
  const std::set<std::string> expected{"docs/.VQEncrypted", "docs/" + E("a.txt"),
                                       "docs/" + E("sub") + "/" + E("b.txt"),
                                       "docs/" + E("sub") + "/" + E("deep") + "/" + E("c")};
  const auto objects = stored("docs/");
  std::set<std::string> got;
  for (const auto& [k, bytes] : objects) got.insert(k);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(key->decryptData(object("docs/" + E("a.txt")).value_or("")).value(), "alpha");
  EXPECT_TRUE(mountShows("docs", files));

  CryptJobReport report = decrypt("/docs", "names");
  EXPECT_TRUE(report.left.empty());
  std::map<std::string, std::string> back;
  for (const auto& [k, bytes] : stored("docs/")) back[k.substr(5)] = bytes;
  EXPECT_EQ(back, files);
}

// A refused upload in the middle of the encryption loses nothing: the file
// stays plain and readable, the others are encrypted and readable, and a
// second run completes the job.
TEST_F(FolderJobsTest, AnInterruptedEncryptionLosesNothingAndARerunCompletes) {
  const std::map<std::string, std::string> files{{"1.txt", "one"}, {"2.txt", "two"}, {"3.txt", "three"}};
  for (const auto& [name, bytes] : files) put({{"docs/" + name, bytes}});
  mountVault();
  // The new object of 2.txt is refused; the old object of 3.txt cannot be
  // removed after its new one was stored.
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", nlohmann::json::array({{{"method", "PUT"}, {"keyPattern", "2\\.txt\\.mountencr$"},
                                            {"status", 403}, {"count", -1}},
                                           {{"method", "DELETE"}, {"keyPattern", "3\\.txt$"},
                                            {"status", 403}, {"count", -1}}})));
  EncryptionChoices choices{.password = "again"};
  const std::size_t before = notificationCount();
  // The job says once, in the window and in its closing notification, that
  // it did not finish; no "finished" beside it.
  EXPECT_EQ(encrypt("/docs", choices),
            "job failed “docs” could not be encrypted: 2 files stay unencrypted (2.txt, 3.txt). Encrypt it again "
            "with the same password to finish.");
  const std::string failedTitle = Localizer::localizedStringForKey("ecryption_failed_title");
  const std::string fileTitle = Localizer::localizedStringForKey("encrypt_error_title");
  EXPECT_EQ(titlesSince(before), (std::vector<std::string>{fileTitle, failedTitle}));
  EXPECT_EQ(object("docs/2.txt"), "two");
  EXPECT_FALSE(object("docs/2.txt.mountencr"));
  EXPECT_FALSE(object("docs/1.txt"));
  EXPECT_EQ(object("docs/3.txt"), "three");
  EXPECT_TRUE(object("docs/3.txt.mountencr"));
  EXPECT_TRUE(notified("encrypt_error_title"));
  EXPECT_TRUE(mountShows("docs", files));
  EXPECT_EQ(workingCopiesLeft(), 0u);

  // Cancelled after the first file of the second run: still nothing lost.
  ASSERT_TRUE(TestService::shared().setKnob("s3Failures", nullptr));
  connection_->lockFolder("/docs");
  EXPECT_EQ(encrypt("/docs", choices, "", 0), "job done");
  EXPECT_EQ(object("docs/2.txt"), "two");
  EXPECT_TRUE(mountShows("docs", files));

  // The same password on the same folder completes it.
  ASSERT_EQ(encrypt("/docs", choices), "job done");
  std::set<std::string> got;
  for (const auto& [k, bytes] : stored("docs/")) got.insert(k);
  EXPECT_EQ(got, (std::set<std::string>{"docs/.VQEncrypted", "docs/1.txt.mountencr", "docs/2.txt.mountencr",
                                        "docs/3.txt.mountencr"}));
  EXPECT_TRUE(mountShows("docs", files));

  // Another password would leave those files without a marker that opens
  // them: refused before anything is uploaded.
  const std::string markerBefore = object("docs/.VQEncrypted").value_or("");
  EXPECT_EQ(encrypt("/docs", EncryptionChoices{.password = "other"}), "refused " + root_ + "/docs");
  EXPECT_EQ(object("docs/.VQEncrypted"), markerBefore);
}

TEST_F(FolderJobsTest, AnEncryptedSubfolderOfAnotherPasswordStopsTheStart) {
  put({{"docs/a.txt", "a"}, {"docs/inner/.VQEncrypted", *baseConnection::makeMarkerData("inner", false, "")},
       {"docs/inner/x.mountencr", CCrypto::withPassword("inner").value()->encryptData("secret x").value()}});
  mountVault();
  EXPECT_EQ(encrypt("/docs", EncryptionChoices{.password = "outer"}), "refused " + root_ + "/docs/inner");
  EXPECT_FALSE(object("docs/.VQEncrypted"));
  EXPECT_EQ(workingCopiesLeft(), 0u);
  // The same password takes the inner folder over: it becomes part of the
  // outer one.
  ASSERT_EQ(encrypt("/docs", EncryptionChoices{.password = "inner"}), "job done");
  EXPECT_FALSE(object("docs/inner/.VQEncrypted"));
  EXPECT_TRUE(object("docs/a.txt.mountencr"));
  EXPECT_TRUE(mountShows("docs", {{"a.txt", "a"}, {"inner/x", "secret x"}}));
}

// Only new files: the folder gets its marker and is unlocked, its files stay
// as they are, and what is written from now on is stored encrypted.
TEST_F(FolderJobsTest, OnlyNewFilesAreEncryptedWhenAsked) {
  put({{"docs/old.txt", "old"}});
  mountVault();
  ASSERT_EQ(encrypt("/docs", EncryptionChoices{.password = "pw", .encryptOnlyNew = true}), "closed");
  EXPECT_TRUE(object("docs/.VQEncrypted"));
  EXPECT_EQ(object("docs/old.txt"), "old");
  ASSERT_TRUE(writeWhole(fs::path(root_) / "docs" / "new.txt", "new"));
  auto key = CCrypto::withPassword("pw").value();
  EXPECT_TRUE(uploadedAs("docs/new.txt.mountencr", key->encryptData("new").value()));
  EXPECT_TRUE(mountShows("docs", {{"old.txt", "old"}, {"new.txt", "new"}}));
}

// A decryption that cannot finish keeps the marker (and the saved
// password), locks the folder again and says what is left; a rerun
// completes it, and ends the record of an encryption a kill cut short.
TEST_F(FolderJobsTest, AnInterruptedDecryptionKeepsTheMarkerAndARerunCompletes) {
  KORIMO_REQUIRE_SECRET_STORE();
  const std::map<std::string, std::string> files{{"1.txt", "one"}, {"2.txt", "two"}, {"3.txt", "three"}};
  for (const auto& [name, bytes] : files) put({{"docs/" + name, bytes}});
  mountVault();
  ASSERT_EQ(encrypt("/docs", EncryptionChoices{.password = "pw", .saveToKeychain = true}), "job done");
  // As a later encryption of the folder that a kill cut short leaves it.
  ASSERT_TRUE(recordEncryptionStart(*connection_, "/docs"));

  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures",
      nlohmann::json::array({{{"method", "PUT"}, {"keyPattern", "docs/2\\.txt$"}, {"status", 500}, {"count", -1}}})));
  CryptJobReport report = decrypt("/docs", "pw");
  EXPECT_EQ(report.left, std::vector<std::string>{"/docs/2.txt.mountencr"});
  EXPECT_TRUE(object("docs/.VQEncrypted"));
  EXPECT_TRUE(object("docs/2.txt.mountencr"));
  EXPECT_EQ(object("docs/1.txt"), "one");
  EXPECT_EQ(connection_->savedFolderPassword("/docs"), "pw");
  EXPECT_TRUE(connection_->isInLockedFolder("/docs"));
  EXPECT_TRUE(notified("decrypt_left_title"));
  EXPECT_EQ(workingCopiesLeft(), 0u);

  // Cancelled at once: nothing changes, the folder stays locked.
  ASSERT_TRUE(TestService::shared().setKnob("s3Failures", nullptr));
  report = decrypt("/docs", "pw", [](auto, auto total, auto, auto, const std::string&) { return total == 0; });
  EXPECT_TRUE(report.cancelled);
  EXPECT_TRUE(object("docs/2.txt.mountencr"));
  EXPECT_TRUE(connection_->isInLockedFolder("/docs"));

  report = decrypt("/docs", "pw");
  EXPECT_TRUE(report.left.empty());
  std::map<std::string, std::string> back;
  for (const auto& [k, bytes] : stored("docs/")) back[k.substr(5)] = bytes;
  EXPECT_EQ(back, files);
  EXPECT_FALSE(connection_->savedFolderPassword("/docs"));
  // The folder is plain: no start tells of an unfinished encryption of it.
  EXPECT_TRUE(unfinishedEncryptions(*connection_).empty());
  EXPECT_TRUE(mountShows("docs", files));
}

// A folder whose listing fails while a folder is decrypted (the folder
// itself, then a subfolder) keeps the job from finishing: every object is
// either plain with its bytes or still encrypted, the marker and the saved
// password stay, the folder is locked again and the user is told which
// folder could not be read. Once the service answers, a second run
// completes the job. With plain and with encrypted names.
TEST_F(FolderJobsTest, AnUnreadableFolderKeepsTheDecryptionUnfinished) {
  KORIMO_REQUIRE_SECRET_STORE();
  putNestedFilesAndMount();
  const auto& files = nestedFiles;
  const std::multiset<std::string> everyFile{"alpha", "bravo", "charlie"};
  for (const bool names : {false, true}) {
    const std::string folder = names ? "named" : "docs";
    SCOPED_TRACE(folder);
    ASSERT_EQ(encrypt("/" + folder, EncryptionChoices{.password = "pw", .encryptNames = names,
                                                      .saveToKeychain = true}),
              "job done");
    FolderKey key = connection_->checkFolderPassword("/" + folder, "pw");
    ASSERT_TRUE(key);
    ASSERT_EQ(key.namesEncrypted, names);

    const struct {
      std::string failing;
      std::vector<std::string> unlisted;
      std::string named;
      int converted;
    } faults[] = {
        {"^" + folder + "/$", {"/" + folder}, folder, 0},
        {"^" + folder + "/sub/$", {"/" + folder + "/sub"}, "sub", 1},
    };
    for (const auto& fault : faults) {
      SCOPED_TRACE(fault.failing);
      failListings(fault.failing.c_str());
      const std::size_t before = notificationCount();
      CryptJobReport report = connection_->decryptFolder("/" + folder, key.crypto, names, {});
      // One closing notification: no "finished" beside the failure.
      EXPECT_EQ(titlesSince(before), std::vector<std::string>{Localizer::localizedStringForKey("decrypt_left_title")});
      EXPECT_EQ(report.unlisted, fault.unlisted);
      EXPECT_EQ(report.converted, fault.converted);
      failListings(nullptr);
      EXPECT_TRUE(object(folder + "/.VQEncrypted"));
      EXPECT_EQ(contents(folder, *key.crypto), everyFile);
      EXPECT_EQ(connection_->savedFolderPassword("/" + folder), "pw");
      EXPECT_TRUE(connection_->isInLockedFolder("/" + folder));
      EXPECT_EQ(lastDetail("decrypt_left_title"),
                "“" + folder + "” stays encrypted and locked: some of its folders could not be read (" + fault.named +
                    "). The folder keeps its password; decrypt it again to finish.");
    }
    EXPECT_EQ(object(folder + "/a.txt"), "alpha");

    CryptJobReport report = decrypt("/" + folder, "pw");
    EXPECT_TRUE(report.left.empty());
    EXPECT_TRUE(report.unlisted.empty());
    std::map<std::string, std::string> back;
    for (const auto& [k, bytes] : stored(folder + "/")) back[k.substr(folder.size() + 1)] = bytes;
    EXPECT_EQ(back, files);
    EXPECT_FALSE(connection_->savedFolderPassword("/" + folder));
    EXPECT_TRUE(mountShows(folder, files));
  }
}

// A plain copy that an earlier, stopped run of the decryption stored (under
// the plain name or, that being another file's, a numbered variant) is
// taken for the file's decryption: the run keeps it and removes the
// encrypted original instead of storing the file a second time. A plain
// file with other bytes is never taken.
TEST_F(FolderJobsTest, ADecryptionKeepsThePlainCopyAStoppedRunStored) {
  struct Row {
    std::string folder;
    bool encryptNames;
    std::map<std::string, std::string> leftPlain;  // stored beside the encrypted g.txt
    std::map<std::string, std::string> after;
  };
  const std::vector<Row> rows{
      {"kept", false, {{"g.txt", "golf"}}, {{"g.txt", "golf"}}},
      {"keptnames", true, {{"g.txt", "golf"}}, {{"g.txt", "golf"}}},
      {"variant", false, {{"g.txt", "gulf"}, {"g 1.txt", "golf"}}, {{"g.txt", "gulf"}, {"g 1.txt", "golf"}}},
      {"other", false, {{"g.txt", "gulf"}}, {{"g.txt", "gulf"}, {"g 1.txt", "golf"}}},
  };
  for (const Row& row : rows) put({{row.folder + "/g.txt", "golf"}});
  mountVault();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    ASSERT_EQ(encrypt("/" + row.folder, EncryptionChoices{.password = "pw", .encryptNames = row.encryptNames}),
              "job done");
    for (const auto& [name, bytes] : row.leftPlain) put({{row.folder + "/" + name, bytes}});
    CryptJobReport report = decrypt("/" + row.folder, "pw");
    EXPECT_TRUE(report.left.empty() && report.failure.empty()) << report.failure;
    std::map<std::string, std::string> back;
    for (const auto& [key, bytes] : stored(row.folder + "/")) back[key.substr(row.folder.size() + 1)] = bytes;
    EXPECT_EQ(back, row.after);
  }
}

// The plain name a decrypted file takes is checked against its folder's
// listing: when that listing fails, the file stays encrypted rather than
// replace a plain file of the same name; later it takes the next free name.
TEST_F(FolderJobsTest, APlainNameThatCannotBeCheckedIsNotTaken) {
  auto crypto = CCrypto::withPassword("pw").value();
  put({{"docs/.VQEncrypted", *baseConnection::makeMarkerData("pw", false, "")},
       {"docs/a.txt.mountencr", crypto->encryptData("first").value()},
       {"docs/b.txt.mountencr", crypto->encryptData("secret").value()},
       {"docs/b.txt", "mine"}});
  mountVault();
  FolderKey key = connection_->checkFolderPassword("/docs", "pw");
  ASSERT_TRUE(key);
  const auto before = stored("docs/");
  // From the second file on, the folder can no longer be listed.
  std::atomic<bool> failing{false};
  CryptJobReport report =
      connection_->decryptFolder("/docs", key.crypto, false, [&](auto, auto, auto number, auto, const std::string&) {
        if (number == 2 && !failing.exchange(true)) failListings("^docs/$");
        return true;
      });
  failListings(nullptr);
  EXPECT_EQ(report.left, std::vector<std::string>{"/docs/b.txt.mountencr"});
  auto expected = before;
  expected.erase("docs/a.txt.mountencr");
  expected["docs/a.txt"] = "first";
  EXPECT_EQ(stored("docs/"), expected);

  report = decrypt("/docs", "pw");
  EXPECT_TRUE(report.left.empty());
  EXPECT_EQ(stored("docs/"), (std::map<std::string, std::string>{
                                 {"docs/a.txt", "first"}, {"docs/b 1.txt", "secret"}, {"docs/b.txt", "mine"}}));
}

// A subfolder whose listing fails while a folder is encrypted keeps its
// files as they are, plain and readable; the job ends as failed and names
// it. Meanwhile a start with another password cannot replace the marker
// when the folder cannot be listed, and a second run with the same
// password completes the folder. With plain and with encrypted names.
TEST_F(FolderJobsTest, AnUnreadableSubfolderFailsTheEncryptionAndLosesNothing) {
  putNestedFilesAndMount();
  const auto& files = nestedFiles;
  const std::multiset<std::string> everyFile{"alpha", "bravo", "charlie"};
  auto crypto = CCrypto::withPassword("pw").value();
  for (const bool names : {false, true}) {
    const std::string folder = names ? "named" : "docs";
    SCOPED_TRACE(folder);
    const EncryptionChoices choices{.password = "pw", .encryptNames = names};
    // The listing fails for the job's walk only (the start's own checks
    // list the folder through the mount). With encrypted names the
    // subfolder has its new name when it is listed.
    const std::string failure = "“" + folder +
                                "” could not be encrypted: some of its folders could not be read (sub); their files "
                                "stay unencrypted. Encrypt it again with the same password to finish.";
    const std::size_t before = notificationCount();
    ASSERT_EQ(encrypt("/" + folder, choices, "", -1,
                      [&] { failListings(names ? "^named/[^/]+\\.mountencr2/$" : "^docs/sub/$"); }),
              "job failed " + failure);
    failListings(nullptr);
    EXPECT_EQ(lastDetail("ecryption_failed_title"), failure);
    EXPECT_EQ(titlesSince(before), std::vector<std::string>{Localizer::localizedStringForKey("ecryption_failed_title")});
    EXPECT_EQ(contents(folder, *crypto), everyFile);
    EXPECT_FALSE(object(folder + "/a.txt"));
    std::size_t plain = 0;
    for (const auto& [k, bytes] : stored(folder + "/")) plain += (bytes == "bravo" || bytes == "charlie") ? 1 : 0;
    EXPECT_EQ(plain, 2u);
    EXPECT_TRUE(mountShows(folder, files));

    // Another password, while the folder cannot be listed: refused, the
    // marker stays the one that opens the files.
    const std::string marker = object(folder + "/.VQEncrypted").value_or("");
    failListings(("^" + folder + "/$").c_str());
    EXPECT_EQ(encrypt("/" + folder, EncryptionChoices{.password = "other", .encryptNames = names}),
              "failed the folder could not be read; nothing was changed. Try again later.");
    failListings(nullptr);
    EXPECT_EQ(object(folder + "/.VQEncrypted"), marker);
    EXPECT_EQ(workingCopiesLeft(), 0u);

    ASSERT_EQ(encrypt("/" + folder, choices), "job done");
    for (const auto& [k, bytes] : stored(folder + "/")) {
      const std::string ext = pathExtension(k);
      EXPECT_TRUE(lastPathComponent(k) == encryptedFolderMarkerName || ext == encryptedFileExtension ||
                  ext == encryptedNameFileExtension)
          << k;
    }
    EXPECT_EQ(contents(folder, *crypto), everyFile);
    EXPECT_TRUE(mountShows(folder, files));
  }
}

// An object shorter than its listing says (changed by another client after
// the listing) fails its entry instead of looping forever, and leaves no
// working copy behind.
TEST_F(FolderJobsTest, AShortLocalCopyFailsItsEntry) {
  put({{"docs/a.txt", "aaaa"}, {"docs/b.txt", std::string(100000, 'b')}});
  mountVault();
  ASSERT_EQ(encrypt("/docs", EncryptionChoices{.password = "pw"}), "job done");
  FolderKey key = connection_->checkFolderPassword("/docs", "pw");
  ASSERT_TRUE(key);
  ASSERT_TRUE(connection_->listedAttributes("/docs/b.txt.mountencr", true));
  put({{"docs/b.txt.mountencr", object("docs/b.txt.mountencr")->substr(0, 70000)}});
  CryptJobReport report = connection_->decryptFolder("/docs", key.crypto, false, {});
  EXPECT_EQ(report.left, std::vector<std::string>{"/docs/b.txt.mountencr"});
  EXPECT_EQ(object("docs/a.txt"), "aaaa");
  EXPECT_FALSE(object("docs/b.txt"));
  EXPECT_TRUE(object("docs/.VQEncrypted"));
  EXPECT_EQ(workingCopiesLeft(), 0u);
}

// A job whose volume is unmounted while it runs stops: nothing more reaches
// the bucket once the volume is gone (a job left running used to go on
// storing into it). An encryption or a decryption stops before its next
// file; a walk that moves folders to their encrypted names moves no folder
// more. A stopped encryption keeps its record, so that the next start
// carries it on; a stopped decryption keeps the marker.
TEST_F(FolderJobsTest, AJobStopsWhenItsVolumeIsUnmounted) {
  struct Row {
    std::string folder;
    bool decryption;
    bool encryptNames;
    // The volume goes while the job is at this file (0: right before the
    // job, so that its walk meets it).
    int atFile;
  };
  const std::vector<Row> rows{
      {"encrypted", false, false, 3},
      {"decrypted", true, false, 3},
      {"walked", false, true, 0},  // its folders moved to their encrypted names
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    const std::string path = "/" + row.folder;
    std::map<std::string, std::string> files;
    for (int i = 0; i < 30; ++i) {
      // In folders of their own for the walk: each is moved on its own.
      const std::string folder = row.folder + (row.atFile == 0 ? "/s" + std::to_string(100 + i) + "/" : "/");
      files[folder + "f" + std::to_string(100 + i) + ".txt"] = "file " + std::to_string(i);
    }
    put(files);
    mountVault();
    const EncryptionChoices choices{.password = "pw", .encryptNames = row.encryptNames};
    if (row.decryption) {
      ASSERT_EQ(encrypt(path, choices), "job done");
    }

    std::thread closer;
    const auto unmount = [&] {
      if (closer.joinable()) return;
      closer = std::thread([this] { connection_->close(); });
      EXPECT_TRUE(eventually([&] { return connection_->stopDownloads.load(); }, std::chrono::seconds(10)));
    };
    const CryptProgressBlock atFile = [&](auto, auto, std::int64_t fileNumber, auto, const std::string&) {
      if (fileNumber == row.atFile) unmount();
      return true;
    };
    if (row.decryption) {
      (void)decrypt(path, "pw", atFile);
    } else {
      (void)encrypt(path, choices, "", -1, row.atFile == 0 ? std::function<void()>(unmount) : nullptr, atFile);
    }
    if (closer.joinable()) closer.join();
    const std::vector<std::string> after = keys(row.folder + "/");
    std::size_t converted = 0;
    for (const std::string& key : after) {
      const bool plain = !key.ends_with(".mountencr") && key.find(".mountencr2") == std::string::npos;
      converted += lastPathComponent(key) != encryptedFolderMarkerName && plain == row.decryption ? 1 : 0;
    }
    EXPECT_LE(converted, row.atFile == 0 ? 0u : 4u) << "the job went on after its volume was unmounted";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(keys(row.folder + "/"), after) << "something reached the bucket after the job ended";
    EXPECT_TRUE(object(row.folder + "/.VQEncrypted"));
    if (!row.decryption) {
      EXPECT_EQ(unfinishedEncryptions(*connection_), std::vector<std::string>{path});
    }
    removeEncryptionRecord(*connection_, path);
    synchronizedOn(registryLock(), [] {
      mountedConnectionList().clear();
      knownConnectionList().clear();
    });
  }
}

// Folder jobs never overlap, whatever the route of the request: while one
// start or job holds a folder, a start, a decryption or a job on a folder
// inside it or around it is refused before anything reaches the service;
// and a folder inside an encrypted one (registered, or only marked on the
// service, as after a restart) is never given a marker of its own.
TEST_F(FolderJobsTest, NoFolderJobStartsInOrAroundAnother) {
  put({{"nest/a.txt", "alpha"}, {"nest/sub/b.txt", "bravo"}, {"free/c.txt", "charlie"}});
  mountVault();
  const std::string busy = "failed " + Localizer::localizedStringForKey("encrypt_folder_busy");
  std::map<std::string, std::string> during;
  std::map<std::string, bool> reservable;
  CryptJobReport innerJob;
  ASSERT_EQ(encrypt("/nest", EncryptionChoices{.password = "one"}, "", -1,
                    [&] {
                      // The outer start holds /nest until its job has ended.
                      during["/nest/sub"] = encrypt("/nest/sub", EncryptionChoices{.password = "two"});
                      during["/"] = encrypt("/", EncryptionChoices{.password = "two"});
                      for (const char* folder : {"/nest", "/nest/sub", "/", "/free"}) {
                        reservable[folder] = connection_->reserveCryptJob(folder);
                        if (reservable[folder]) connection_->releaseCryptJob(folder);
                      }
                      innerJob = connection_->decryptFolder(
                          "/nest/sub", CCrypto::withPassword("two").value(), false, {});
                    }),
            "job done");
  EXPECT_EQ(during["/nest/sub"], busy);
  EXPECT_EQ(during["/"], busy);
  EXPECT_EQ(reservable, (std::map<std::string, bool>{
                            {"/", false}, {"/free", true}, {"/nest", false}, {"/nest/sub", false}}));
  EXPECT_TRUE(innerJob.refused);
  EXPECT_EQ(keys("nest/"), (std::vector<std::string>{"nest/.VQEncrypted", "nest/a.txt.mountencr",
                                                       "nest/sub/b.txt.mountencr"}));
  EXPECT_TRUE(mountShows("nest", {{"a.txt", "alpha"}, {"sub/b.txt", "bravo"}}));
  EXPECT_TRUE(connection_->reserveCryptJob("/nest/sub"));
  connection_->releaseCryptJob("/nest/sub");

  // Once done, /nest is encrypted: its subfolder takes no marker of another
  // password, now and after a restart (nothing registered yet then).
  const std::string inside = "failed " + Localizer::localizedStringForKey("encrypt_inside_encrypted_folder");
  EXPECT_EQ(encrypt("/nest/sub", EncryptionChoices{.password = "two"}), inside);
  ASSERT_FALSE(remount().empty());
  EXPECT_EQ(encrypt("/nest/sub", EncryptionChoices{.password = "two"}), inside);
  // Nor does a folder inside one that another client has just encrypted.
  put({{"free/.VQEncrypted", *baseConnection::makeMarkerData("three", false, "")}});
  EXPECT_EQ(encrypt("/free", EncryptionChoices{.password = "two"}), "refused " + root_ + "/free");
  put({{"free/deeper/d.txt", "delta"}});
  EXPECT_EQ(encrypt("/free/deeper", EncryptionChoices{.password = "three"}), inside);
  EXPECT_EQ(keys("nest/sub/"), std::vector<std::string>{"nest/sub/b.txt.mountencr"});
  EXPECT_EQ(keys("free/deeper/"), std::vector<std::string>{"free/deeper/d.txt"});
  EXPECT_EQ(workingCopiesLeft(), 0u);

  // The files of /nest still open with the first password only.
  EXPECT_TRUE(connection_->unlockFolder("/nest", std::string("one")));
  EXPECT_TRUE(mountShows("nest", {{"a.txt", "alpha"}, {"sub/b.txt", "bravo"}}));
}

// A start that fails once its marker was uploaded takes the marker back:
// nothing of it stays on the service, and the folder is not left locked.
// A marker upload that fails says why.
TEST_F(FolderJobsTest, AFailedStartLeavesNoMarkerBehind) {
  put({{"docs/a.txt", "alpha"}});
  mountVault();
  // The new marker cannot be read back: the unlock with the new password
  // fails after the upload.
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", nlohmann::json::array({{{"method", "GET"}, {"keyPattern", "VQEncrypted$"}, {"status", 500},
                                            {"count", -1}}})));
  EXPECT_EQ(encrypt("/docs", EncryptionChoices{.password = "pw"}),
            "failed " + Localizer::localizedStringForKey("dropbox-unknown-error"));
  EXPECT_EQ(stored("docs/"), (std::map<std::string, std::string>{{"docs/a.txt", "alpha"}}));
  EXPECT_FALSE(connection_->isInLockedFolder("/docs"));
  EXPECT_TRUE(connection_->registeredCryptFolders().empty());
  EXPECT_TRUE(mountShows("docs", {{"a.txt", "alpha"}}));

  // The upload refused: the reason given is the service's, not a guess.
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3Failures", nlohmann::json::array({{{"method", "PUT"}, {"keyPattern", "VQEncrypted$"}, {"status", 403},
                                            {"count", -1}}})));
  const std::string answer = encrypt("/docs", EncryptionChoices{.password = "pw"});
  EXPECT_TRUE(answer.starts_with("failed its key file could not be stored (")) << answer;
  EXPECT_EQ(answer.find("file not found"), std::string::npos) << answer;
  EXPECT_EQ(stored("docs/"), (std::map<std::string, std::string>{{"docs/a.txt", "alpha"}}));
  ASSERT_TRUE(TestService::shared().setKnob("s3Failures", nullptr));

  // A folder below that cannot be read on the volume: the start says so.
  put({{"docs/sub/b.txt", "bravo"}});
  failListings("^docs/sub/$");
  EXPECT_EQ(encrypt("/docs", EncryptionChoices{.password = "pw"}),
            "failed " + Localizer::localizedStringForKey("encrypt_scan_failed"));
  failListings(nullptr);
  EXPECT_FALSE(object("docs/.VQEncrypted"));
  EXPECT_EQ(workingCopiesLeft(), 0u);

  // Another client's marker arrives between the check and the upload: it
  // stays, and the start says that its own could not be stored.
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3PutFindsObject", {{"keyPattern", R"(^docs/\.VQEncrypted$)"}, {"body", "their marker"}}));
  const std::string taken = encrypt("/docs", EncryptionChoices{.password = "pw"});
  EXPECT_TRUE(taken.starts_with("failed its key file could not be stored (")) << taken;
  EXPECT_EQ(stored("docs/"), (std::map<std::string, std::string>{{"docs/.VQEncrypted", "their marker"},
                                                                  {"docs/a.txt", "alpha"},
                                                                  {"docs/sub/b.txt", "bravo"}}));
  EXPECT_FALSE(connection_->isInLockedFolder("/docs"));
  ASSERT_TRUE(TestService::shared().control("DELETE", std::string("/objects/") + bucket + "/docs/.VQEncrypted"));

  // Nothing in the way any more: the folder is encrypted.
  EXPECT_EQ(encrypt("/docs", EncryptionChoices{.password = "pw"}), "job done");
  EXPECT_TRUE(object("docs/a.txt.mountencr"));
}

class FolderJobsRouteTest : public FolderJobsTest, public ::testing::WithParamInterface<Route> {
 protected:
  void SetUp() override {
    FolderJobsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    standardUserDefaults().setBool(GetParam() == Route::hvd, forceHVDMountKey);
    setOsxfuseUsable(GetParam() == Route::fuse);
  }
};

// The plain name a decrypted file takes is checked on the service right
// before its upload, not in a listing the connection still holds: a file
// another client stored there meanwhile keeps its bytes, and the decrypted
// file takes the next free name.
TEST_P(FolderJobsRouteTest, APlainNameStoredMeanwhileByAnotherClientIsKept) {
  const std::string c = randomBytes(100000, 11);
  put({{"pn5/c.txt", c}});
  mountVault();
  ASSERT_EQ(encrypt("/pn5", EncryptionChoices{.password = "pw"}), "job done");
  ASSERT_TRUE(mountShows("pn5", {{"c.txt", c}}));
  // Another client, while this one's listing of the folder is still fresh.
  put({{"pn5/c.txt", "mine"}});
  CryptJobReport report = decrypt("/pn5", "pw");
  EXPECT_TRUE(report.left.empty());
  EXPECT_EQ(stored("pn5/"), (std::map<std::string, std::string>{{"pn5/c 1.txt", c}, {"pn5/c.txt", "mine"}}));
}

// A file another client stores under the free name after the check, while
// the decrypted file is on its way (one PUT, or a multipart upload), keeps
// its bytes: the upload stores nothing there, and the decrypted file takes
// the next free name; its encrypted original goes only once it is stored.
TEST_P(FolderJobsRouteTest, APlainNameTakenDuringTheUploadIsKept) {
  const std::string c = randomBytes(100000, 12);
  const std::string big = randomBytes((5u << 20) + 3, 13);
  put({{"pn6/c.txt", c}, {"pn6/big.bin", big}});
  mountVault();
  ASSERT_EQ(encrypt("/pn6", EncryptionChoices{.password = "pw"}), "job done");
  ASSERT_TRUE(TestService::shared().setKnob(
      "s3PutFindsObject", {{"keyPattern", R"(^pn6/(c\.txt|big\.bin|big 1\.bin)$)"}, {"body", "mine"}, {"count", 3}}));
  CryptJobReport report = decrypt("/pn6", "pw");
  EXPECT_TRUE(report.left.empty());
  EXPECT_TRUE(report.failure.empty()) << report.failure;
  // Each object by what it holds.
  std::map<std::string, std::string> held;
  for (const auto& [key, bytes] : stored("pn6/")) {
    held[key] = bytes == c ? "c" : bytes == big ? "big" : bytes.size() <= 16 ? bytes : "other bytes";
  }
  EXPECT_EQ(held, (std::map<std::string, std::string>{{"pn6/big 1.bin", "mine"},
                                                      {"pn6/big 2.bin", "big"},
                                                      {"pn6/big.bin", "mine"},
                                                      {"pn6/c 1.txt", "c"},
                                                      {"pn6/c.txt", "mine"}}));
  // The refused multipart upload was given up on the service.
  auto uploads = TestService::shared().control("GET", std::string("/uploads/") + bucket);
  ASSERT_TRUE(uploads);
  EXPECT_TRUE(uploads->empty()) << uploads->dump();
  EXPECT_EQ(workingCopiesLeft(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Routes, FolderJobsRouteTest, ::testing::Values(Route::fuse, Route::hvd), routeName);

// The real service connection: folders encrypted by another client stay
// exactly what they are on the service, and no encryption path is taken.
TEST_F(FolderJobsTest, WithTheSwitchOffNothingIsReachable) {
  const std::string marker = *baseConnection::makeMarkerData("pw", false, "");
  put({{"docs/.VQEncrypted", marker}, {"docs/a.txt.mountencr", "cipher"}, {"docs/plain.txt", "plain"}});
  ASSERT_FALSE(mount(korimoConnectionClass()).empty());
  EXPECT_FALSE(connection_->encryptionEnabled());
  EXPECT_TRUE(mountShows("docs", {{"a.txt.mountencr", "cipher"}, {"plain.txt", "plain"}, {".VQEncrypted", marker}}));
  EXPECT_EQ(connection_->encryptFolder("/docs", false, {}).refused, true);
  EXPECT_FALSE(connection_->encryptorForPath("/docs/a.txt"));
  EXPECT_EQ(connection_->realPathForLocalPath("/docs/a.txt", true, false).value(), "/docs/a.txt");
  ASSERT_TRUE(writeWhole(fs::path(root_) / "docs" / "new.txt", "new"));
  EXPECT_TRUE(uploadedAs("docs/new.txt", "new"));
  // No folder was locked or badged.
  EXPECT_TRUE(connection_->registeredCryptFolders().empty());
  for (const auto& call : server_->calls()) EXPECT_EQ(call.find("Locked"), std::string::npos) << call;
}

}  // namespace
}  // namespace korimo::test

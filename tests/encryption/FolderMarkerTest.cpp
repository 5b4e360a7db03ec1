// The encrypted-folder marker and the saved folder passwords, on the
// service connection with encryption switched on, against the test service.
#include <regex>

#include "encryption/EncryptionTestSupport.h"
#include "engine/CacheConstants.h"

namespace korimo::test {
namespace {

class FolderMarkerTest : public ServiceVolumeTest {
 protected:
  void SetUp() override {
    ServiceVolumeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    c_ = std::dynamic_pointer_cast<KorimoConnection>(encryptingServiceClass().makeConnection(options()));
    ASSERT_TRUE(c_);
    cleanup_.add(c_);
  }
  std::shared_ptr<KorimoConnection> c_;
};

TEST_F(FolderMarkerTest, MarkersAreLaidOutAndOpenedAsStored) {
  struct Row {
    std::string password;
    bool encryptNames;
    std::string hint;
  };
  const std::vector<Row> rows{
      {"correct horse", false, ""},
      {"pässwörd", true, "the cat's name"},
      {"p", false, "日本語のヒント"},
  };
  // An upper-case version-4 UUID, "-" and the tag.
  const std::regex verifierForm("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}-(.{36})");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.password);
    auto marker = baseConnection::makeMarkerData(row.password, row.encryptNames, row.hint);
    ASSERT_TRUE(marker);
    ASSERT_EQ(marker->size(), 73 + row.hint.size());
    EXPECT_EQ(marker->substr(73), row.hint);
    auto crypto = CCrypto::withPassword(row.password);
    ASSERT_TRUE(crypto);
    auto verifier = crypto.value()->decryptData(marker->substr(0, 73));
    ASSERT_TRUE(verifier);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(verifier.value(), m, verifierForm)) << verifier.value();
    EXPECT_EQ(m[1].str(), row.encryptNames ? folderKeyTagEncryptedNames : folderKeyTagPlainNames);
    // What the marker gives away without the password (as README's Limits
    // say): its bytes 8, 13 and 14 are known ("-", "-", "4"), so they are
    // the key stream's, and with them those bytes of every name (and
    // block) encrypted with that password.
    const std::string name = "0123456789abcdef.txt";
    const std::string storedName = crypto.value()->encryptData(name).value();
    for (const auto& [at, known] : std::vector<std::pair<std::size_t, char>>{{8, '-'}, {13, '-'}, {14, '4'}}) {
      EXPECT_EQ(static_cast<char>((*marker)[at] ^ known ^ storedName[at]), name[at]) << "byte " << at;
    }
    // A fresh UUID each time: two markers differ, both open.
    auto again = baseConnection::makeMarkerData(row.password, row.encryptNames, row.hint);
    EXPECT_NE(marker->substr(0, 73), again->substr(0, 73));

    const std::string folder = "f" + std::to_string(i);
    put({{folder + "/.VQEncrypted", *marker}, {folder + "/file.txt", "x"}});
    FolderKey key = c_->checkFolderPassword("/" + folder, row.password);
    ASSERT_TRUE(key);
    EXPECT_EQ(key.namesEncrypted, row.encryptNames);
    EXPECT_EQ(key.crypto->key(), crypto.value()->key());
    EXPECT_EQ(c_->readPasswordHint("/" + folder), row.hint);
    EXPECT_FALSE(c_->checkFolderPassword("/" + folder, row.password + "x"));
  }
  EXPECT_FALSE(baseConnection::makeMarkerData("", false, "hint"));
}

// The hint is kept whole in the marker but read back as at most 128 bytes,
// always ending on a whole character.
TEST_F(FolderMarkerTest, LongHintsAreReadBackAtACharacterBoundary) {
  std::string twoByteChars;
  for (int i = 0; i < 100; ++i) twoByteChars += "é";  // 200 bytes
  const std::vector<std::pair<std::string, std::string>> rows{
      {twoByteChars, twoByteChars.substr(0, 128)},
      {"a" + twoByteChars, "a" + twoByteChars.substr(0, 126)},  // byte 128 would split a character
      {std::string(128, 'h'), std::string(128, 'h')},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    put({{"h" + std::to_string(i) + "/.VQEncrypted", *baseConnection::makeMarkerData("pw", false, rows[i].first)}});
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(c_->readPasswordHint("/h" + std::to_string(i)), rows[i].second) << i;
  }
  EXPECT_EQ(c_->readPasswordHint("/nowhere"), "");
}

TEST_F(FolderMarkerTest, OnlyAFolderLeftWithNothingEncryptedForgetsTheSavedPassword) {
  KORIMO_REQUIRE_SECRET_STORE();
  put({{"enc/.VQEncrypted", *baseConnection::makeMarkerData("right", false, "")},
       {"short/.VQEncrypted", std::string(50, 'x')},
       {"plain/file.txt", "no marker here"}});
  auto saved = [&](const std::string& folder) { return c_->savedFolderPassword(folder); };

  // A listing that fails proves nothing.
  c_->setSavedFolderPassword("/enc", "right");
  ASSERT_EQ(saved("/enc"), "right");
  ASSERT_TRUE(TestService::shared().setKnob("failStatus", {{"s3", {{"status", 500}, {"count", -1}, {"method", "GET"}}}}));
  EXPECT_FALSE(c_->checkFolderPassword("/enc", "right"));
  ASSERT_TRUE(TestService::shared().setKnob("failStatus", nullptr));
  EXPECT_EQ(saved("/enc"), "right");

  // A marker that cannot be read keeps it too.
  c_->setSavedFolderPassword("/short", "whatever");
  EXPECT_EQ(c_->checkFolderPassword("/short", "whatever").markerFault, FolderKey::MarkerFault::damaged);
  EXPECT_EQ(saved("/short"), "whatever");

  // The right password keeps it, and so does a wrong one (a damaged
  // marker refuses the right one too); a folder whose listing shows no
  // marker forgets it.
  EXPECT_TRUE(c_->checkFolderPassword("/enc", "right"));
  EXPECT_EQ(saved("/enc"), "right");
  FolderKey wrong = c_->checkFolderPassword("/enc", "wrong");
  EXPECT_FALSE(wrong);
  EXPECT_TRUE(wrong.refused);
  EXPECT_EQ(saved("/enc"), "right");
  // A folder that shows no marker keeps it through the check alone; the
  // unlock with the saved password forgets it only where nothing encrypted
  // is left (no marker, no stored form, no subfolder).
  c_->setSavedFolderPassword("/plain", "old");
  FolderKey none = c_->checkFolderPassword("/plain", "old");
  EXPECT_FALSE(none);
  EXPECT_EQ(none.markerFault, FolderKey::MarkerFault::plainFolder);
  EXPECT_EQ(saved("/plain"), "old");
  EXPECT_FALSE(c_->unlockFolder("/plain", std::nullopt));
  EXPECT_FALSE(saved("/plain"));
  // Deleting what is not there changes nothing.
  c_->setSavedFolderPassword("/plain", std::nullopt);
  EXPECT_FALSE(saved("/plain"));
}

// A marker garbled on the service and then mended (the same size, as a
// flipped bit is) opens at the next check: the copy of the garbled one read
// before is not taken for the marker the fresh listing names.
TEST_F(FolderMarkerTest, AMendedMarkerOpensAtTheNextCheck) {
  const std::string good = *baseConnection::makeMarkerData("right", false, "");
  std::string garbled = good;
  garbled[20] = static_cast<char>(garbled[20] ^ 0x01);
  put({{"enc/.VQEncrypted", garbled}});
  EXPECT_FALSE(c_->checkFolderPassword("/enc", "right"));
  put({{"enc/.VQEncrypted", good}});
  EXPECT_TRUE(c_->checkFolderPassword("/enc", "right")) << "the garbled marker's copy was read again";
}

}  // namespace
}  // namespace korimo::test

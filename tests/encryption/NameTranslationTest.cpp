// The translation between shown and stored paths inside encrypted folders,
// as tables, on the service connection against the test service: with the
// switch on, and the same registrations with the switch off (the real
// service connection), where every translation is the identity.
#include "encryption/EncryptionTestSupport.h"
#include "foundation/Base256.h"
#include "foundation/Unicode.h"

namespace korimo::test {
namespace {

// Checks how a connection turns the paths it shows into the paths kept on the service, and back.
// make() registers one folder that hides only file contents and one that hides names too, both
// under the same cipher. Expected stored names come from E(), which repeats the encoding by hand,
// so the comparisons rely on the cipher giving equal output for equal input. The first test runs
// an encrypting and a plain connection over the same rows; the second sends single names through
// encoding and decoding.
class NameTranslationTest : public ServiceVolumeTest {
 protected:
  void SetUp() override {
    ServiceVolumeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    key_ = CCrypto::withPassword("names").value();
  }
  std::shared_ptr<KorimoConnection> make(const KorimoConnectionClass& cls) {
    auto c = std::dynamic_pointer_cast<KorimoConnection>(cls.makeConnection(options()));
    cleanup_.add(c);
    // Both registrations go in under the path map's lock. The flag tells the folders apart: false
    // leaves names readable with .mountencr added, true encrypts the names as well.
    synchronizedOn(c->encryptorPathMap, [&] {
      c->registerUnlockedFolder("/enc", false, key_);
      c->registerUnlockedFolder("/nenc", true, key_);
    });
    return c;
  }
  // The stored form of one name under key_.
  std::string E(const std::string& name) {
    // Names are encrypted in decomposed Unicode form, so the composed and decomposed spellings of
    // a name share one stored name. Where decomposing fails, the bytes are taken as they are.
    auto cipher = key_->encryptData(unicode::decomposed(name).value_or(name));
    return base256Encoded(cipher.value()) + ".mountencr2";
  }
  std::shared_ptr<CCrypto> key_;
};

TEST_F(NameTranslationTest, LocalAndStoredPaths) {
  put({{"enc/.VQEncrypted", "m"},
       {"enc/old.txt", "not encrypted yet"},
       {"enc/report.pdf.mountencr", "c"},
       {"enc/sub/x.txt.mountencr", "c"},
       {"nenc/.VQEncrypted", "m"},
       {"nenc/" + E("a") + "/" + E("b"), "c"},
       {"nenc/plain.txt", "not encrypted yet"},
       {"other/file", "plain"}});
  auto on = make(encryptingServiceClass());
  auto off = make(korimoConnectionClass());

  struct Row {
    std::string local;
    bool newItem;
    std::optional<bool> isFolder;
    std::optional<std::string> real;  // none: ENOENT
  };
  // With newItem set, a name not yet on the service gets the form it would be created under:
  // /enc/new.doc becomes /enc/new.doc.mountencr. Without it the item must exist, stored or plain,
  // so /enc/old.txt stays itself and /enc/missing is ENOENT. A name that already ends in the
  // suffix gets no second one.
  const std::vector<Row> rows{
      {"/", false, std::nullopt, "/"},
      {"/enc", false, true, "/enc"},
      {"/enc/.VQEncrypted", false, std::nullopt, "/enc/.VQEncrypted"},
      {"/enc/report.pdf", false, false, "/enc/report.pdf.mountencr"},
      {"/enc/new.doc", true, false, "/enc/new.doc.mountencr"},
      {"/enc/old.txt", false, false, "/enc/old.txt"},
      {"/enc/sub", false, true, "/enc/sub"},
      {"/enc/sub", false, std::nullopt, "/enc/sub"},
      {"/enc/sub/x.txt", false, std::nullopt, "/enc/sub/x.txt.mountencr"},
      {"/enc/x.mountencr", true, false, "/enc/x.mountencr"},
      {"/enc/missing", false, false, std::nullopt},
      {"/nenc", false, true, "/nenc"},
      {"/nenc/a/b", false, std::nullopt, "/nenc/" + E("a") + "/" + E("b")},
      {"/nenc/a/b", false, std::nullopt, "/nenc/" + E("a") + "/" + E("b")},  // now from the map
      {"/nenc/new folder/c", true, false, "/nenc/" + E("new folder") + "/" + E("c")},
      {"/nenc/plain.txt", false, false, "/nenc/plain.txt"},
      {"/nenc/x.mountencr2", true, false, "/nenc/x.mountencr2"},
      {"/nenc/none", false, false, std::nullopt},
      {"/other/file", false, false, "/other/file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.local);
    auto real = on->realPathForLocalPath(row.local, row.newItem, row.isFolder);
    if (row.real) {
      ASSERT_TRUE(real) << real.error();
      EXPECT_EQ(real.value(), *row.real);
    } else {
      ASSERT_FALSE(real);
      EXPECT_EQ(real.error(), posixError(ENOENT));
    }
    // The plain connection answers the path itself even for the ENOENT rows, such as /enc/missing.
    auto identity = off->realPathForLocalPath(row.local, row.newItem, row.isFolder);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity.value(), row.local);
  }

  const std::vector<std::pair<std::string, std::string>> back{
      {"/enc/report.pdf.mountencr", "/enc/report.pdf"},
      {"/enc/old.txt", "/enc/old.txt"},
      {"/nenc/" + E("x y"), "/nenc/x y"},
      {"/nenc/.VQEncrypted", "/nenc/.VQEncrypted"},
      {"/other/f.mountencr", "/other/f.mountencr"},
  };
  // The way back needs no stored item: E("x y") was not put on the service and still decodes.
  // Outside the registered folders the suffix is part of the name, so /other/f.mountencr keeps it.
  for (const auto& [real, local] : back) {
    EXPECT_EQ(on->localPathForRealPath(real), local) << real;
    EXPECT_EQ(off->localPathForRealPath(real), real) << real;
  }
  // A change of attributes of a name with no stored name fails as the
  // translation does.
  FileAttributeDict touch;
  touch.modificationDate = Clock::shared().now();
  for (const char* missing : {"/enc/missing", "/nenc/none"}) {
    Status set = on->setAttributes(touch, std::string(missing), nullptr);
    ASSERT_FALSE(set) << missing;
    EXPECT_EQ(set.error(), posixError(ENOENT)) << missing;
  }
  // /x is not a registered folder, so the cipher is handed in rather than found by path.
  EXPECT_EQ(on->localPathForRealPath("/x/a.txt.mountencr", key_, false), "/x/a.txt");
  EXPECT_TRUE(on->encryptorForPath("/nenc/a/b"));
  EXPECT_FALSE(off->encryptorForPath("/nenc/a/b"));
  EXPECT_FALSE(off->isInEncryptedFolder("/enc/x") || off->isInNameEncryptedFolder("/nenc/x"));

  // The volume shows plain names inside, and nothing of the marker.
  auto names = on->contentsOfDirectory(std::string("/nenc"));
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(std::set<std::string>(names->begin(), names->end()), (std::set<std::string>{"a", "plain.txt"}));
  auto shownOff = off->contentsOfDirectory(std::string("/nenc"));
  ASSERT_TRUE(shownOff);
  EXPECT_EQ(std::count(shownOff->begin(), shownOff->end(), E("a")), 1);
}

// A stored name is outside input: decoding must never produce a name that
// is no single path component.
TEST_F(NameTranslationTest, DecodedNamesAreCheckedBeforeUse) {
  auto on = make(encryptingServiceClass());
  const std::vector<std::string> usable{"report.pdf", "héllo wörld", "日本", "a b"};
  for (const auto& name : usable) {
    auto encoded = on->encodedFileName(name, key_);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded.value(), E(name));
    // One alphabet character per byte of the stored (decomposed) name.
    const std::string stem = encoded.value().substr(0, encoded.value().size() - std::string(".mountencr2").size());
    // The cipher adds no bytes. In "héllo wörld" nine characters take 1 byte each and the two
    // accented ones 3 each once decomposed, so both sides are 15.
    EXPECT_EQ(dataWithBase256EncodedString(stem).size(), unicode::decomposed(name)->size());
    EXPECT_EQ(on->decodedFileName(encoded.value(), key_), unicode::decomposed(name)) << name;
  }
  // The explicit length keeps the NUL inside its string, which would otherwise end at "a". The
  // last entry is not valid UTF-8.
  const std::vector<std::string> refused{"/", ".", "..", "a/b", std::string("a\0b", 3), "\xff\xfe"};
  std::set<std::string> stored;
  for (const auto& bad : refused) {
    // Encrypted directly, not through encodedFileName, so the decoder meets exactly these bytes.
    auto cipher = key_->encryptData(bad);
    const std::string name = base256Encoded(cipher.value()) + ".mountencr2";
    EXPECT_EQ(on->decodedFileName(name, key_), name) << "refused name shown as stored";
    stored.insert(name);
    put({{"nenc/" + name, "c"}});
  }
  put({{"nenc/.VQEncrypted", "m"}});
  auto names = on->contentsOfDirectory(std::string("/nenc"));
  ASSERT_TRUE(names) << names.error();
  // All six refused names are listed in stored form, none is dropped, and the marker stays hidden.
  EXPECT_EQ(std::set<std::string>(names->begin(), names->end()), stored);
  EXPECT_FALSE(on->encodedFileName("", key_));
}

}  // namespace
}  // namespace korimo::test

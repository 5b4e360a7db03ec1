// The service connection without the network: settings, namespace, root
// entries, the class's tables, and the refusals that need no request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "backend/BackendState.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "foundation/Localizer.h"
#include "foundation/PathHelpers.h"
#include "foundation/StderrCapture.h"
#include "foundation/UserDefaults.h"
#include "support/RemoteOptions.h"
#include "support/TempDir.h"

namespace korimo {
namespace {

using test::remote;

// Checks the connection class and its helpers with no server behind them: options turned into
// connections, the entries at their roots, the rules for names, domains and errors, and refusals
// given without a request. Tests that need a logged-out client first drop the keys, the expiry and
// the bucket list under their lock; e-mail and password stay. Connections made here are closed by
// the test that made them. The last test drives the set-up that runs once per process and then
// works on the shared settings, login state and shell hooks, so it clears the hooks and logs out
// at its end.
void logOut() {
  synchronizedOn(availableBucketsLock(), [] {
    auto& c = sharedCredentials();
    c.AccessKeyId.reset();
    c.SecretAccessKey.reset();
    c.Expires.reset();
    availableBuckets().clear();
  });
}

TEST(KorimoConnectionTest, OptionsEqualTable) {
  // Only remotePath decides, and only between dictionaries whose values are all strings: an extra
  // "x" is ignored, but an extra number makes the options unequal. Options without a remotePath,
  // and null, are not even equal to themselves.
  const auto& cls = korimoConnectionClass();
  struct Case {
    ConnectionOptions a, b;
    bool equal;
  } cases[] = {
      {remote("/a"), remote("/a"), true},
      {remote("/a"), {{"remotePath", "/a"}, {"x", "y"}}, true},
      {remote("/a"), remote("/b"), false},
      {{{"x", "y"}}, {{"x", "y"}}, false},
      {remote("/a"), {{"remotePath", "/a"}, {"n", 1}}, false},  // not a string dictionary
      {nullptr, nullptr, false},
      {remote("/a"), nlohmann::json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(cls.optionsEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(KorimoConnectionTest, InitFromSettings) {
  auto root = KorimoConnection::make(remote("/"));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->basePath, "/");
  EXPECT_TRUE(synchronizedOn(root->bucketsLock, [&] { return root->buckets.empty(); }));
  // Read and enter, but no write, for anyone: the top level is the list of buckets.
  EXPECT_EQ(root->rootAttribute->attributes().posixPermissions, 0555u);
  // At "/" this connection shows the bucket list, which lies in no bucket; "/b" is a bucket and
  // can be encrypted. For the "/photos" connection below, "/" is itself the bucket, so the answer
  // there is true.
  EXPECT_FALSE(root->canEncryptPath("/"));
  EXPECT_TRUE(root->canEncryptPath("/b"));
  EXPECT_EQ(root->options(), remote("/"));

  auto photos = KorimoConnection::make({{"remotePath", "/photos"}, {"other", "x"}});
  ASSERT_TRUE(photos);
  EXPECT_EQ(photos->buckets, std::set<std::string>{"photos"});
  EXPECT_EQ(photos->volumeName(), "photos");
  EXPECT_EQ(photos->keychainServiceName(), "/photos");
  // Only remotePath comes back; the extra "other" key is dropped.
  EXPECT_EQ(photos->options(), remote("/photos"));
  EXPECT_TRUE(photos->canEncryptPath("/"));
  EXPECT_EQ(photos->remotePathFor("/a/b"), "/photos/a/b");

  auto folder = KorimoConnection::make(remote("/photos/2019"));
  ASSERT_TRUE(folder);
  // The bucket is the first part of the path alone; "2019" is a folder within it.
  EXPECT_EQ(folder->buckets, std::set<std::string>{"photos"});

  // A path has to start with a slash and must have a name after it unless it is just "/". In "//x"
  // the first part is empty.
  for (const char* bad : {"photos", "", "//x"}) EXPECT_FALSE(KorimoConnection::make(remote(bad))) << bad;

  // Missing options give the same base path as "/", but unlike the explicit "/" they set no
  // permissions on the root.
  auto plain = KorimoConnection::make(nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->basePath, "/");
  EXPECT_FALSE(plain->rootAttribute->attributes().posixPermissions.has_value());
  for (auto& c : {root, photos, folder, plain}) c->close();
}

TEST(KorimoConnectionTest, RootEntries) {
  struct Case {
    // remotePath is cut after its first part: "/photos/2019/raw" gives the bucket "photos" and the
    // path "/2019/raw". With nothing after the bucket, or only a slash, the path is "/".
    std::string remotePath, bucket, realPath;
  } cases[] = {
      {"/", "", "/"},
      {"/photos", "photos", "/"},
      {"/photos/", "photos", "/"},
      {"/photos/2019/raw", "photos", "/2019/raw"},
  };
  for (const auto& c : cases) {
    auto connection = KorimoConnection::make(remote(c.remotePath));
    ASSERT_TRUE(connection) << c.remotePath;
    auto entry = connection->entryForPath("/");
    ASSERT_TRUE(entry) << c.remotePath;
    EXPECT_EQ((*entry)->bucket, c.bucket) << c.remotePath;
    EXPECT_EQ((*entry)->realPath, c.realPath) << c.remotePath;
    EXPECT_TRUE((*entry)->isDirectory);
    EXPECT_EQ((*entry)->fileSize, 0u);
    // Nothing has been listed on this connection, so a path below the root is answered as not
    // found.
    EXPECT_EQ(connection->entryStub("/x").error(), posixError(ENOENT));
    connection->close();
  }
}

TEST(KorimoConnectionTest, AttributesOfEntries) {
  const Time when = Clock::shared().now();
  KorimoFileAttributes folder(std::make_shared<S3FileObject>("b", "/a", when, true, 0));
  // A folder reports its date as the creation date only; its size and modification date stay
  // unset, although the object holds a size of 0.
  auto d = folder.attributes();
  EXPECT_EQ(d.type, FileType::directory);
  EXPECT_FALSE(d.modificationDate);
  EXPECT_FALSE(d.size);
  EXPECT_EQ(d.creationDate, when);

  KorimoFileAttributes file(std::make_shared<S3FileObject>("b", "/a/f", when, false, 10));
  d = file.attributes();
  EXPECT_EQ(d.type, FileType::regular);
  EXPECT_EQ(d.size, 10u);
  // The object carries a single date, which serves a file for both dates.
  EXPECT_EQ(d.modificationDate, when);
  EXPECT_EQ(d.creationDate, when);

  KorimoDirectoryContent listing(FolderEntries{});
  EXPECT_EQ(listing.lifetime(), 120.0);
  S3FileObject plain;
  EXPECT_TRUE(plain.bucket.empty());
  EXPECT_TRUE(plain.realPath.empty());
}

TEST(KorimoConnectionTest, LoggedOutRefusesWithoutRequests) {
  // The credentials are shared by the whole process, so a key left by an earlier test would turn
  // these refusals into requests.
  logOut();
  auto root = KorimoConnection::make(remote("/"));
  // The answer depends on the call: listing, opening a bucket and fetching the buckets give EIO,
  // while checking the path and mounting report a cancel by the user.
  EXPECT_EQ(root->listDirectory("/").error().code, EIO);
  EXPECT_EQ(root->checkRemotePath().error(), canceledByUserError());
  auto photos = KorimoConnection::make(remote("/photos"));
  EXPECT_EQ(photos->bucketConnection("photos").error().code, EIO);
  EXPECT_EQ(korimoConnectionClass().mountChecked(remote("/photos")).error(), canceledByUserError());
  EXPECT_FALSE(korimoConnectionClass().mountChecked(remote("photos")));
  // Without its leading slash the path makes no connection, so this error differs from the cancel
  // that a well-formed path gets while logged out.
  EXPECT_EQ(korimoConnectionClass().mountChecked(remote("photos")).error().code, -1);
  EXPECT_EQ(korimoConnectionClass().fetchAvailableBuckets().error(), posixError(EIO));
  EXPECT_TRUE(korimoConnectionClass().connectionItems().empty());
  root->close();
  photos->close();
}

TEST(KorimoConnectionTest, RootAndBucketsAreNeverRemovedOrMoved) {
  logOut();
  // Connected at "/", so "/b" and "/c" in the calls below name whole buckets, not objects in a
  // bucket.
  auto root = KorimoConnection::make(remote("/"));
  // Here "/" is the folder the connection was opened on, its own root, so it can be neither
  // removed nor moved.
  auto photos = KorimoConnection::make(remote("/photos/2019"));
  EXPECT_EQ(root->remoteRemoveItem("/b").error().code, EIO);
  EXPECT_EQ(root->remoteRemoveDirectory("/b").error().code, EIO);
  EXPECT_EQ(root->remoteMoveItem("/b", "/c").error().code, EIO);
  EXPECT_EQ(root->remoteCreateDirectory("/b", std::nullopt).error().code, EIO);
  EXPECT_EQ(photos->remoteRemoveItem("/").error().code, EIO);
  EXPECT_EQ(root->bucketConnection("").error().code, EIO);
  EXPECT_EQ(photos->remoteMoveItem("/", "/x").error().code, EIO);
  root->close();
  photos->close();
}

TEST(KorimoConnectionTest, SpecialBucketNames) {
  const std::string uuid = "0123abcd-4567-89ab-cdef-0123456789ab";
  struct Case {
    std::string name;
    // The text between "korimo-" and "-cloud-". It may be empty, and "" still means a special
    // bucket; only no value means an ordinary one.
    std::optional<std::string> kind;
  } cases[] = {
      {"korimo--cloud-" + uuid, ""},
      {"korimo-immutable-cloud-" + uuid, "immutable"},
      {"korimo-immutable-cloud-0123abcd456789abcdef0123456789ab", "immutable"},
      {"korimo--cloud-0123ABCD-4567-89ab-cdef-0123456789ab", std::nullopt},
      {"korimo-other-cloud-" + uuid, "other"},
      {"photos", std::nullopt},
      {"korimo--cloud-" + uuid + "x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBucketSpecial(c.name), c.kind) << c.name;

  const auto& cls = korimoConnectionClass();
  // These two kinds are shown under a translated name instead of their long bucket name.
  EXPECT_EQ(cls.bucketDisplayName("korimo--cloud-" + uuid), Localizer::localizedStringForKey("backet1"));
  EXPECT_EQ(cls.bucketDisplayName("korimo-immutable-cloud-" + uuid), Localizer::localizedStringForKey("backet2"));
  const std::string short41(41, 'a');
  EXPECT_EQ(cls.bucketDisplayName(short41), short41);
  // A translated name needs the hyphens in the id: with the same 32 digits run together the bucket
  // name is shown as it stands.
  EXPECT_EQ(cls.bucketDisplayName("korimo--cloud-0123abcd456789abcdef0123456789ab"),
            "korimo--cloud-0123abcd456789abcdef0123456789ab");
  // The id at the end is not enough; the beginning of the name has to fit as well.
  EXPECT_EQ(cls.bucketDisplayName("photos-archive-" + uuid), "photos-archive-" + uuid);
}

TEST(KorimoConnectionTest, ServiceDomainFromPropertyList) {
  struct Case {
    std::string domain;
    bool valid;
  } cases[] = {
      {"korimo.cloud", true},     {"korimo.localhost:8443", true}, {"a-b.example.org", true},
      {"", false},                {"-a.org", false},               {"a-.org", false},
      {"a..org", false},          {"a.org:0", false},              {"a.org:65536", false},
      {"a.org:", false},          {"a.org/evil", false},           {"a.org@b", false},
      {"a org", false},           {"a.org:80x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidServiceDomain(c.domain), c.valid) << c.domain;

  test::TempDir dir;
  // Wraps the given value in a complete property list, so a row can change the value's type as
  // well as its text.
  auto write = [&](const std::string& name, const std::string& value) {
    auto path = (dir.path() / name).string();
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                        << "<key>serviceDomain</key>" << value << "</dict></plist>\n";
    return path;
  };
  EXPECT_EQ(serviceDomainFromPropertyList(write("ok.plist", "<string>s.example.org:444</string>")),
            "s.example.org:444");
  // A value of another type is not turned into text.
  EXPECT_EQ(serviceDomainFromPropertyList(write("num.plist", "<integer>5</integer>")), std::nullopt);
  // A domain from the file has to pass the same rules as the table above.
  EXPECT_EQ(serviceDomainFromPropertyList(write("bad.plist", "<string>evil.org/x?</string>")), std::nullopt);
  EXPECT_EQ(serviceDomainFromPropertyList((dir.path() / "missing.plist").string()), std::nullopt);
  std::ofstream(dir.path() / "junk.plist") << "not a plist";
  EXPECT_EQ(serviceDomainFromPropertyList((dir.path() / "junk.plist").string()), std::nullopt);
}

TEST(KorimoConnectionTest, UnusablePropertyListIsLoggedWithTheDomainUsedInstead) {
  test::TempDir dir;
  const std::string builtIn = builtInServiceDomain() + " (built in)";
  struct Case {
    std::string name, contents;
    // Null means the variable is unset for this row, so the built-in domain is expected.
    const char* environment;
    std::string reason, used;
  } cases[] = {
      {"junk.plist", "not a plist", nullptr, "it is not a property list", builtIn},
      {"cut.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>serviceDomain</key><str",
       "env.example.org:8443", "it is not a property list", "env.example.org:8443 (from the environment)"},
      {"empty.plist", "", nullptr, "it is empty", builtIn},
      {"array.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", nullptr,
       "it is not a dictionary", builtIn},
      {"number.plist",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>serviceDomain</key><integer>5</integer></dict>"
       "</plist>",
       nullptr, "it holds no \"serviceDomain\" text", builtIn},
  };
  for (const auto& c : cases) {
    const std::string path = (dir.path() / c.name).string();
    // The unnamed stream is destroyed at the end of the statement, which writes out and closes the
    // file before it is read below.
    std::ofstream(path) << c.contents;
    // Set or cleared for each row, so neither the row before nor the shell that started the tests
    // can decide the result.
    if (c.environment) {
      ::setenv("KORIMO_SERVICE_DOMAIN", c.environment, 1);
    } else {
      ::unsetenv("KORIMO_SERVICE_DOMAIN");
    }
    test::StderrCapture log;
    const std::string domain = chooseServiceDomain(path);
    const std::string lines = log.finish();
    EXPECT_EQ(domain, c.environment ? std::string(c.environment) : builtInServiceDomain());
    // The log line must name the file, the reason it was passed over and the domain used with its
    // source, for example "env.example.org:8443 (from the environment)".
    EXPECT_NE(lines.find(path + " is ignored (" + c.reason + "): using the service domain " + c.used), std::string::npos)
        << c.name << ": " << lines;
  }
  // No file at all is the usual case: nothing is logged.
  ::unsetenv("KORIMO_SERVICE_DOMAIN");
  test::StderrCapture log;
  EXPECT_EQ(chooseServiceDomain((dir.path() / "missing.plist").string()), builtInServiceDomain());
  EXPECT_EQ(log.finish(), "");
}

TEST(KorimoConnectionTest, RefusedKeyErrorsAndMimeTypes) {
  // An error counts as a refused key by its message or by the "Code" in its details. "Access
  // Denied" does not: there the key was accepted but lacks the right, so a new key would not help.
  EXPECT_TRUE(isRefusedKeyError(Error{"The provided token has expired.", -1, {}}));
  EXPECT_TRUE(isRefusedKeyError(Error{"x", 403, {{"Code", "ExpiredToken"}}}));
  EXPECT_TRUE(isRefusedKeyError(Error{"The AWS Access Key Id you provided does not exist in our records.", -1, {}}));
  EXPECT_FALSE(isRefusedKeyError(Error{"Access Denied", -1, {}}));
  EXPECT_FALSE(isRefusedKeyError(posixError(EIO)));
  EXPECT_FALSE(isRefusedKeyError(canceledByUserError()));

  // The two results are compared with each other, so the test holds whatever type the system gives
  // for png; only the case of the extension must not matter.
  EXPECT_EQ(mimeTypeForPath("/a/picture.PNG"), mimeTypeForPath("/a/picture.png"));
  EXPECT_EQ(mimeTypeForPath("/a/noextension"), "application/octet-stream");
  EXPECT_EQ(mimeTypeForPath("/a/x.unknownextension"), "application/octet-stream");
}

}  // namespace
}  // namespace korimo

namespace korimo {
namespace {

TEST(KorimoClassTest, SetUpReadsDomainAndSettingsThenAsksForSignUpOnce) {
  // Without a login the start of the class fails, which is what brings up the sign-up window
  // counted below.
  logOut();
  {
    // The file and the saved settings must be in place before classSetup(), because it reads them
    // on its first call only.
    std::ofstream(expandingTildeInPath("~/korimo-client.plist"))
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        << "<key>serviceDomain</key><string>service.example.org:8443</string></dict></plist>\n";
  }
  standardUserDefaults().setObject(nlohmann::json::array({remote("/b1"), remote("/b2")}), bucketSettingsDefaultsKey);
  int signups = 0;
  int logins = 0;
  // By their use here the three hooks are the lookup of a saved label, the request for the sign-up
  // window and the request for the login window.
  setKorimoShellHooks({{}, [&] { ++signups; }, [&] { ++logins; }});
  korimoConnectionClass().classSetup();
  EXPECT_EQ(serviceDomain(), "service.example.org:8443");
  EXPECT_EQ(synchronizedOn(bucketSettingsLock(), [] { return savedBucketSettings(); }),
            nlohmann::json::array({remote("/b1"), remote("/b2")}));
  // No stored account: the first failed start shows the sign-up window.
  EXPECT_EQ(signups, 1);
  EXPECT_EQ(logins, 0);
  // Remembered in the stored settings, so that it outlives the process.
  EXPECT_TRUE(standardUserDefaults().boolForKey(hasSeenSignUpKey));
  korimoConnectionClass().classSetup();  // once per process
  EXPECT_EQ(signups, 1);

  // Items only while logged in and the special buckets are known.
  EXPECT_TRUE(korimoConnectionClass().connectionItems().empty());
  const std::string special = "korimo--cloud-0123abcd-4567-89ab-cdef-0123456789ab";
  synchronizedOn(availableBucketsLock(), [&] {
    // A key and a bucket list are enough to count as logged in here; no request is made.
    sharedCredentials().AccessKeyId = "key";
    availableBuckets() = {special};
  });
  // This changes only the list in memory. The stored copy still has two entries until a removal
  // rewrites it.
  synchronizedOn(bucketSettingsLock(), [&] { savedBucketSettings().push_back(remote("/" + special)); });
  // Replaces all three hooks at once. Only "/b2" has a saved label, so the other items fall back
  // to the display name of their bucket.
  setKorimoShellHooks({[](const ConnectionOptions& o, const std::string&) -> std::optional<std::string> {
                         if (o == remote("/b2")) return std::string("Saved label");
                         return std::nullopt;
                       },
                       {}, {}});
  auto items = korimoConnectionClass().connectionItems();
  ASSERT_EQ(items.size(), 3u);
  // The three ways to a label in turn: the plain bucket name, the label from the hook, and the
  // translated name of a special bucket.
  EXPECT_EQ(items[0]["MountFSLabel"], "b1");
  EXPECT_EQ(items[1]["MountFSLabel"], "Saved label");
  EXPECT_EQ(items[2]["MountFSLabel"], Localizer::localizedStringForKey("backet1"));
  EXPECT_EQ(items[2]["MountFSClassName"], "KorimoConnection");
  EXPECT_EQ(items[2]["MountFSOptions"], remote("/" + special));

  // Removing a saved connection rewrites the stored list.
  korimoConnectionClass().removeConnection(remote("/b1"));
  // The list is written from memory, so the special bucket added above now appears in the stored
  // copy as well.
  EXPECT_EQ(standardUserDefaults().objectForKey(bucketSettingsDefaultsKey),
            nlohmann::json::array({remote("/b2"), remote("/" + special)}));
  // Options that match no saved connection leave the list as it was.
  korimoConnectionClass().removeConnection(remote("/not-saved"));
  EXPECT_EQ(standardUserDefaults().objectForKey(bucketSettingsDefaultsKey),
            nlohmann::json::array({remote("/b2"), remote("/" + special)}));
  // The hooks hold references to the counters of this test, and hooks and login are shared by the
  // process, so both are cleared before it ends.
  setKorimoShellHooks({});
  logOut();
}

}  // namespace
}  // namespace korimo

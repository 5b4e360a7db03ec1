// What a connection class without a backend answers, the refusals of the
// file operations that are not built yet, and the folder-encryption answers
// while encryption is off.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "engine/baseConnection.h"
#include "support/StatusAssertions.h"
#include "support/TestRemoteConnection.h"

namespace korimo {
namespace {

using test::errnoOf;

TEST(RemotePrimitives, BaseAnswers) {
  auto c = baseConnectionClass().makeConnection(nullptr);
  EXPECT_EQ(errnoOf(c->remoteFileSystemAttributes("/")), EPERM);
  EXPECT_EQ(errnoOf(c->remoteContentsOfDirectory("/")), ENOENT);
  EXPECT_EQ(errnoOf(c->remoteRemoveItem("/a")), EPERM);
  EXPECT_EQ(errnoOf(c->remoteRemoveDirectory("/a")), EPERM);
  EXPECT_EQ(errnoOf(c->remoteMoveItem("/a", "/b")), EPERM);
  EXPECT_EQ(errnoOf(c->remoteCreateDirectory("/a", std::nullopt)), EPERM);
  EXPECT_EQ(errnoOf(c->remoteDestinationOfSymbolicLink("/a")), ENOTSUP);
  EXPECT_EQ(errnoOf(c->remoteCreateSymbolicLink(std::string("/a"), std::string("/b"))), ENOTSUP);
  auto upload = c->remoteUpload("/tmp/none", "/a", nullptr);
  ASSERT_TRUE(upload);
  EXPECT_FALSE(upload.value());
  EXPECT_TRUE(c->remoteDownload("/a", "/tmp/none", nullptr));
  auto set = c->remoteSetAttributes(std::nullopt, "/a");
  ASSERT_TRUE(set);
  EXPECT_FALSE(set.value());

  // Every folder is missing, so nothing can be listed.
  EXPECT_EQ(errnoOf(c->contentsOfDirectory(std::string("/"))), ENOENT);
}

TEST(RemotePrimitives, FolderRemovalKeepsTheBaseAnswerWhenOnlyItemRemovalIsReplaced) {
  // The base folder removal answers the base item removal, not the
  // subclass's replacement of it.
  auto c = test::TestRemoteConnection::make();
  c->addFolder("/empty");
  EXPECT_EQ(errnoOf(c->remoteRemoveItem("/empty")), 0);
  c->addFolder("/empty");
  EXPECT_EQ(errnoOf(c->baseConnection::remoteRemoveDirectory("/empty")), EPERM);
  EXPECT_TRUE(c->exists("/empty"));
}

TEST(EntryPoints, SymbolicLinksAreRefusedAndDatesStayLocal) {
  auto c = test::TestRemoteConnection::make();
  c->addFile("/f", "x");
  const OptionalPath f = std::string("/f");
  EXPECT_EQ(errnoOf(c->createSymbolicLink(f, std::string("/h"))), ENOTSUP);
  EXPECT_EQ(errnoOf(c->destinationOfSymbolicLink(f)), ENOTSUP);

  // Dates and modes stay local.
  FileAttributeDict touch;
  touch.modificationDate = Clock::shared().now();
  EXPECT_EQ(errnoOf(c->setAttributes(touch, f, nullptr)), 0);
  EXPECT_EQ(c->fileContents("/f"), "x");
  c->releaseFile(f, nullptr);
  c->releaseFile(std::nullopt, nullptr);
}

TEST(EncryptionServices, AnswersWhileEncryptionIsOff) {
  auto c = test::TestRemoteConnection::make();
  ASSERT_FALSE(c->encryptionEnabled());
  // Even with entries in the maps, the tests that depend on encryption
  // answer false and no cipher is found.
  c->encryptorPathMap.set("/enc", nullptr);
  synchronizedOn(c->encryptorPathMap, [&] { c->lockedPaths.insert("/locked"); });
  EXPECT_FALSE(c->isInLockedFolder("/locked/x"));
  EXPECT_FALSE(c->isInEncryptedFolder("/enc"));
  EXPECT_FALSE(c->isInNameEncryptedFolder("/enc"));
  EXPECT_FALSE(c->encryptorForPath("/enc/x"));
  EXPECT_EQ(c->realPathForLocalPath("/a/b", true, true).value(), "/a/b");
  EXPECT_EQ(c->localPathForRealPath("/a/b"), "/a/b");
  EXPECT_EQ(c->decodedFileName("x.mountencr2", nullptr), "x.mountencr2");

  // A folder being encrypted or decrypted is busy, itself and below.
  EXPECT_FALSE(c->isBeingEncryptedOrDecrypted("/busy"));
  synchronizedOn(c->encryptorPathMap, [&] { c->encryptingPaths.insert("/busy"); });
  EXPECT_TRUE(c->isBeingEncryptedOrDecrypted("/busy/file"));
  EXPECT_FALSE(c->isBeingEncryptedOrDecrypted("/busy/file", true));
  EXPECT_FALSE(c->isBeingEncryptedOrDecrypted("/busybody"));
  c->addFile("/busy/file", "x");
  auto a = c->attributesOfItem(std::string("/busy/file"), nullptr);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->posixPermissions, 0444u);
}

TEST(EncryptionServices, RecordRealPathKeepsTheFirstPair) {
  auto c = test::TestRemoteConnection::make();
  EXPECT_FALSE(c->recordRealPath("/same", "/same"));
  EXPECT_EQ(c->recordRealPath("/shown", "/stored"), "/stored");
  EXPECT_EQ(c->recordRealPath("/shown", "/other"), "/stored");
  EXPECT_EQ(c->real2localNamesMap.get("/stored"), "/shown");
  EXPECT_EQ(c->local2realNamesMap.get("/shown"), "/stored");
}

}  // namespace
}  // namespace korimo

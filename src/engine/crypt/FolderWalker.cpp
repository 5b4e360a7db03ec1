// The folder walker of the encryption jobs: lists, depth first, every file
// a job has to convert, and on the way brings the tree into the shape the
// job expects. An encryption walk removes the markers of encrypted folders
// nested inside (the tree becomes one encrypted folder) and, when names are
// to be encrypted, moves subfolders and content-only encrypted files to
// their encrypted names; a decryption walk of a names-encrypted folder
// moves subfolders back to their plain names. Each folder move is recorded
// like a rename before any object moves, so that one a kill cut short is
// carried on at the next start. A subfolder whose new name a folder holds
// already (a move an earlier run did not finish) is merged into it.
//
// Runs on the job's thread and blocks it while listings load and objects
// move; stops once the job's volume is unmounted. Never fails as a whole:
// a failure is logged and leaves at most the affected entry or subtree
// out. A folder left out (its listing failed, or
// it could not be given its new name) is answered among the unlisted
// folders, so that the job knows its files were never seen and does not
// take itself for complete. dropFolderCryptState runs under the
// encryptorPathMap lock; no other lock is held.
#include <cerrno>
#include <set>

#include "engine/crypt/CryptJobSupport.h"
#include "engine/crypt/CryptNames.h"
#include "engine/PathBadges.h"
#include "engine/baseConnection.h"
#include "engine/CacheConstants.h"
#include "foundation/Constants.h"
#include "foundation/FileAttributes.h"
#include "foundation/FolderContent.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"

namespace korimo {

namespace {

std::shared_ptr<fileAttributes> folderAttributes() {
  FileAttributeDict d;
  d.type = FileType::directory;
  return std::make_shared<abstractFileAttributes>(d);
}

// Forgets what the connection knows of a nested encrypted folder: state,
// badges and saved password.
void forgetNestedFolder(baseConnection& c, const std::string& folder) {
  synchronizedOn(c.encryptorPathMap, [&] { c.dropFolderCryptState(folder); });
  auto& server = pathBadges();
  server.delEncryptedPath(c.mountPath(), folder);
  server.delLockedPath(c.mountPath(), folder);
  c.setSavedFolderPassword(folder, std::nullopt);
}

// Removes the marker of a nested folder; answers whether it went.
bool removeNestedMarker(baseConnection& c, const std::string& folder) {
  const std::string marker = appendingPathComponent(folder, encryptedFolderMarkerName);
  Status removed = c.remoteRemoveItem(marker);
  if (!removed) {
    writeLog("failed remove " + marker + " with error " + removed.error().localizedDescription());
    return false;
  }
  c.invalidateRemovedItem(marker);
  return true;
}

// The encrypted name a subfolder moves to: its own encrypted name when that
// is free, else that of the first numbered variant whose plain and
// encrypted forms are both free.
Result<std::string> freeEncryptedFolderName(baseConnection& c, const std::string& itemPath,
                                            const std::shared_ptr<CCrypto>& crypto) {
  auto first = c.realPathForLocalPath(itemPath, true, true, crypto);
  if (!first) return first;
  if (!c.listedAttributes(first.value(), true)) return first;
  for (int n = 1;; ++n) {
    const std::string plain = numberedVariant(itemPath, n);
    if (c.listedAttributes(plain, true)) continue;
    auto encrypted = c.realPathForLocalPath(plain, true, true, crypto);
    if (!encrypted) return encrypted;
    if (!c.listedAttributes(encrypted.value(), true)) return encrypted;
  }
}

std::string freePlainFolderName(baseConnection& c, const std::string& plain) {
  std::string candidate = plain;
  for (int n = 1; c.listedAttributes(candidate, true); ++n) candidate = numberedVariant(plain, n);
  return candidate;
}

// Whether the service holds a folder at `realPath` now (a fresh listing of
// its parent, never a cached one).
bool folderOnService(baseConnection& c, const std::string& realPath) {
  auto listing = freshFolderListing(c, deletingLastPathComponent(realPath));
  if (!listing) return false;
  auto entry = listing.value()->entry(lastPathComponent(realPath));
  return entry && entry->isDirectory();
}

bool sameVersion(const std::shared_ptr<fileAttributes>& a, const std::shared_ptr<fileAttributes>& b) {
  const FileAttributeDict x = a->attributes();
  const FileAttributeDict y = b->attributes();
  return x.etag && y.etag && !x.etag->empty() && *x.etag == *y.etag && x.size == y.size;
}

// Moves one item of a folder being merged; answers whether it left `from`.
bool mergeItem(baseConnection& c, const std::string& from, const std::string& into,
               const std::shared_ptr<fileAttributes>& source, const std::shared_ptr<fileAttributes>& there);

// Brings what the folder `from` holds into the folder `into`: the rest of a
// move from one name to the other that an earlier run did not finish (it
// was stopped, or the process killed). A file `into` lacks moves there; one
// it holds as the same version was copied already and goes from `from`; a
// subfolder is merged in turn. A file held there in another version stays
// where it is (logged). Answers whether everything left `from`, which then
// goes too.
bool mergeFolderInto(baseConnection& c, const std::string& from, const std::string& into) {
  auto source = freshFolderListing(c, from);
  auto target = freshFolderListing(c, into);
  if (!source || !target) return false;
  writeLog("merging " + from + " into " + into + ", left by an earlier run");
  bool emptied = true;
  for (const std::string& name : source.value()->names()) {
    std::shared_ptr<fileAttributes> attrs = source.value()->entry(name);
    if (!attrs || !attrs->isValid()) continue;
    emptied = mergeItem(c, appendingPathComponent(from, name), appendingPathComponent(into, name), attrs,
                        target.value()->entry(name)) &&
              emptied;
  }
  if (!emptied) return false;
  // A folder that only its objects' keys made is gone with them.
  if (Status gone = c.remoteRemoveDirectory(from); !gone && !(gone.error().isPosix() && gone.error().code == ENOENT)) {
    writeLog("failed remove " + from + " with error " + gone.error().localizedDescription());
    return false;
  }
  c.invalidateRemovedItem(from);
  return true;
}

bool mergeItem(baseConnection& c, const std::string& from, const std::string& into,
               const std::shared_ptr<fileAttributes>& source, const std::shared_ptr<fileAttributes>& there) {
  if (source->isDirectory()) {
    if (there && there->isDirectory()) return mergeFolderInto(c, from, into);
    if (there) return false;
  } else if (there) {
    if (there->isDirectory() || !sameVersion(source, there)) {
      writeLog(into + " holds another version than " + from + ": both stay");
      return false;
    }
    Status removed = c.remoteRemoveItemIfVersion(from, *source->attributes().etag);
    if (!removed) writeLog("failed remove " + from + " with error " + removed.error().localizedDescription());
    if (removed) c.invalidateRemovedItem(from);
    return removed.ok();
  }
  auto moved = c.remoteMoveItem(from, into);
  if (!moved) {
    writeLog("failed rename " + from + " to " + into + " with error : " + moved.error().localizedDescription());
    return false;
  }
  c.invalidateChangedItem(into, moved.value() ? moved.value() : source);
  c.invalidateRemovedItem(from);
  return true;
}

// Moves a subfolder to `newPath`, recorded like a rename so that a kill
// midway leaves a move the next start carries on (the folder is never left
// split between both names). Answers where it is now: there, or where it
// was when the move moved nothing (logged); none when the move did not end
// and is carried on in the background: its files are on their way to the
// new name and the walk leaves it out.
std::optional<std::string> moveSubfolder(baseConnection& c, const std::string& itemPath, const std::string& newPath,
                                         const std::shared_ptr<CCrypto>& crypto, bool namesEncrypted) {
  auto moved = c.moveItemForJob(itemPath, newPath, c.localPathForRealPath(itemPath, crypto, namesEncrypted),
                                c.localPathForRealPath(newPath, crypto, namesEncrypted), true);
  if (!moved) {
    writeLog("failed rename " + itemPath + " to " + newPath + " with error : " + moved.error().localizedDescription());
    if (moved.error().isPosix() && moved.error().code == EINPROGRESS) return std::nullopt;
    return itemPath;
  }
  c.invalidateChangedItem(newPath, moved.value() ? moved.value() : folderAttributes());
  c.invalidateRemovedItem(itemPath);
  return newPath;
}

// Where a subfolder is walked: an encryption walk that encrypts names first
// moves it to a free encrypted name (when it is an encrypted folder itself,
// its marker and state go before), a decryption walk of a names-encrypted
// folder back to a free plain name. None when no encrypted name could be
// made for it or its marker could not be removed (logged): the walk leaves
// it out.
std::optional<std::string> subfolderToWalk(baseConnection& c, const std::string& itemPath, const std::string& ext,
                                           bool forEncrypt, bool forDecrypt, const std::shared_ptr<CCrypto>& crypto,
                                           bool encryptNames) {
  std::optional<std::string> newPath;
  if (encryptNames && forEncrypt && ext != encryptedNameFileExtension) {
    // The connection's state names folders by their plain paths.
    const std::string plainPath = c.localPathForRealPath(itemPath, crypto, encryptNames);
    if (c.isInLockedFolder(plainPath, true) || c.isInEncryptedFolder(plainPath, true) ||
        c.isInNameEncryptedFolder(plainPath, true)) {
      // A folder that keeps its marker stays an encrypted folder of its
      // own, with its state and password: it is left out of the walk.
      if (!removeNestedMarker(c, itemPath)) return std::nullopt;
      forgetNestedFolder(c, plainPath);
    }
    // Its own encrypted name taken by a folder: an earlier run moved it
    // there in part. The rest follows; the walk goes on there.
    auto own = c.realPathForLocalPath(itemPath, true, true, crypto);
    if (own && own.value() != itemPath && folderOnService(c, own.value())) {
      return mergeFolderInto(c, itemPath, own.value()) ? std::optional<std::string>(own.value()) : std::nullopt;
    }
    auto target = freeEncryptedFolderName(c, itemPath, crypto);
    if (!target) {
      writeLog("failed get attribute for " + itemPath + " with error : " + target.error().localizedDescription());
      return std::nullopt;
    }
    newPath = target.value();
  } else if (encryptNames && forDecrypt && ext == encryptedNameFileExtension) {
    const std::string plain = c.localPathForRealPath(itemPath, crypto, true);
    // Its plain name taken by a folder: an earlier run moved it there in
    // part (see above).
    if (plain != itemPath && folderOnService(c, plain)) {
      return mergeFolderInto(c, itemPath, plain) ? std::optional<std::string>(plain) : std::nullopt;
    }
    newPath = plain == itemPath ? plain : freePlainFolderName(c, plain);
  }
  if (newPath && *newPath != itemPath) return moveSubfolder(c, itemPath, *newPath, crypto, encryptNames);
  return itemPath;
}

// Gives a file whose content only is encrypted the encrypted name it has in
// a names-encrypted folder. A failure is logged and the file stays as it
// is.
void moveToEncryptedName(baseConnection& c, const std::string& itemPath, fileAttributes& attrs,
                         const std::shared_ptr<CCrypto>& crypto) {
  auto target = c.realPathForLocalPath(deletingPathExtension(itemPath), true, false, crypto);
  if (!target) {
    writeLog("failed get attribute for " + itemPath + " with error : " + target.error().localizedDescription());
    return;
  }
  if (target.value() == itemPath) return;
  // Recorded like a rename: a kill midway leaves a move the next start
  // carries on, not the file under both names.
  auto moved = c.moveItemForJob(itemPath, target.value(), c.localPathForRealPath(itemPath, crypto, true),
                                c.localPathForRealPath(target.value(), crypto, true), false);
  if (!moved) {
    writeLog("failed rename " + itemPath + " to " + target.value() + " with error : " +
             moved.error().localizedDescription());
    return;
  }
  std::shared_ptr<fileAttributes> at = moved.value();
  if (!at) at = regularFileAttributes(attrs.attributes().size.value_or(0));
  c.invalidateChangedItem(target.value(), at);
  c.invalidateRemovedItem(itemPath);
}

// A folder merged into one the walk had passed already is walked again:
// what it held before is listed once only.
void dropRepeatedEntries(CryptWalk& walk) {
  std::set<std::string> seen;
  std::erase_if(walk.records, [&](const CryptFileRecord& record) { return !seen.insert(record.path).second; });
  seen.clear();
  std::erase_if(walk.unlisted, [&](const std::string& folder) { return !seen.insert(folder).second; });
}

}  // namespace

CryptWalk baseConnection::listFolderForCrypt(const std::string& rootPath, const std::string& folderPath,
                                             bool forEncrypt, bool forDecrypt, const std::shared_ptr<CCrypto>& crypto,
                                             bool encryptNames) {
  CryptWalk walk;
  auto loaded = loadFolderContentWithTimeout(folderPath);
  if (!loaded) {
    writeLog("failed load list for " + folderPath + " with error : " + loaded.error().localizedDescription());
    walk.unlisted.push_back(folderPath);
    return walk;
  }
  const std::shared_ptr<folderContent> content = loaded.value();

  // A nested encrypted folder becomes part of the job's folder; one whose
  // marker stays is left out, with its state and saved password.
  if (forEncrypt && folderPath != rootPath && content->entry(encryptedFolderMarkerName)) {
    if (!removeNestedMarker(*this, folderPath)) {
      walk.unlisted.push_back(folderPath);
      return walk;
    }
    forgetNestedFolder(*this, localPathForRealPath(folderPath, crypto, encryptNames));
  }

  for (const std::string& name : content->names()) {
    // The volume was unmounted: no more folder moves or listings. What is
    // left is answered unlisted, so that the job does not take itself for
    // complete.
    if (cryptVolumeGone(*this)) {
      walk.unlisted.push_back(folderPath);
      break;
    }
    const std::string itemPath = appendingPathComponent(folderPath, name);
    const std::string ext = pathExtension(name);
    std::shared_ptr<fileAttributes> attrs = listedAttributes(itemPath, false);
    if (!attrs || !attrs->isValid() || name == encryptedFolderMarkerName) continue;

    if (attrs->isDirectory()) {
      const std::optional<std::string> descend =
          subfolderToWalk(*this, itemPath, ext, forEncrypt, forDecrypt, crypto, encryptNames);
      if (!descend) {
        walk.unlisted.push_back(itemPath);
        continue;
      }
      CryptWalk below = listFolderForCrypt(rootPath, *descend, forEncrypt, forDecrypt, crypto, encryptNames);
      walk.records.insert(walk.records.end(), std::make_move_iterator(below.records.begin()),
                          std::make_move_iterator(below.records.end()));
      walk.unlisted.insert(walk.unlisted.end(), below.unlisted.begin(), below.unlisted.end());
      continue;
    }

    const bool encryptedExt = ext == encryptedFileExtension || ext == encryptedNameFileExtension;
    if (forEncrypt && encryptedExt) {
      if (encryptNames && ext == encryptedFileExtension) moveToEncryptedName(*this, itemPath, *attrs, crypto);
      continue;
    }
    if (forDecrypt && !encryptedExt) continue;
    walk.records.push_back(CryptFileRecord{itemPath, attrs->attributes()});
  }
  if (folderPath == rootPath) dropRepeatedEntries(walk);
  return walk;
}

}  // namespace korimo

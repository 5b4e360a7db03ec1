// The encrypted-folder marker ".VQEncrypted" and the saved folder passwords.
//
// The marker sits directly inside an encrypted folder: 73 bytes of verifier
// (a fresh UUID, "-", and the names-mode tag, encrypted in one cipher pass
// from the folder's vector), then the password hint as plain UTF-8 up to
// the end of the file. A password opens the folder when the decrypted
// verifier ends with one of the two tags.
//
// Saved passwords live in the secret store, one item per folder, under the
// connection's keychainServiceName() and the folder path.
//
// No locks of its own; runs on the caller's thread. Marker reads go through
// the read operation (each may wait for a download); the secret store is
// one D-Bus exchange with a deadline.
#include <cerrno>

#include "engine/baseConnection.h"
#include "engine/crypt/CCrypto.h"
#include "engine/CacheConstants.h"
#include "foundation/Constants.h"
#include "foundation/FileNameHelpers.h"
#include "foundation/FolderContent.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"
#include "platform/keychain/SecretStore.h"
#include "foundation/Unicode.h"

namespace korimo {

namespace {

// Attempts made to read the verifier, one after the other.
constexpr int verifierReadAttempts = 6;

std::string markerPathOf(const std::string& folder) {
  return appendingPathComponent(folder, encryptedFolderMarkerName);
}

// The longest prefix of `bytes` that is whole UTF-8 characters; none when
// the bytes are not UTF-8 before that point either.
std::optional<std::string> wholeCharacters(std::string bytes) {
  for (int cut = 0; cut < 4 && !bytes.empty(); ++cut) {
    if (unicode::isValidUtf8(bytes)) return bytes;
    bytes.pop_back();
  }
  if (bytes.empty() || unicode::isValidUtf8(bytes)) return bytes;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> baseConnection::makeMarkerData(const std::string& password, bool encryptNames,
                                                          const std::string& hint) {
  auto crypto = CCrypto::withPassword(password);
  if (!crypto) return std::nullopt;
  const std::string verifier =
      newUUIDString() + "-" + (encryptNames ? folderKeyTagEncryptedNames : folderKeyTagPlainNames);
  auto encrypted = crypto.value()->encryptData(verifier);
  if (!encrypted || encrypted->size() != static_cast<std::size_t>(markerVerifierLength)) return std::nullopt;
  return encrypted.value() + hint;
}

std::string baseConnection::readPasswordHint(const std::string& path) {
  const std::string marker = markerPathOf(path);
  if (!listedAttributes(marker, true)) return "";
  std::string buffer(static_cast<std::size_t>(maxHintLength), '\0');
  Error error;
  const long n = readFile(marker, nullptr, buffer.data(), buffer.size(), markerVerifierLength, &error);
  if (n <= 0) return "";
  buffer.resize(static_cast<std::size_t>(n));
  // A hint longer than the limit (written by another client) is cut at the
  // last whole character rather than dropped.
  return wholeCharacters(std::move(buffer)).value_or("");
}

namespace {

enum class MarkerOutcome { opened, notListed, listingFailed, unreadable, decryptionError, wrongPassword };

struct MarkerTest {
  MarkerOutcome outcome;
  FolderKey key;
};

FolderKey faultyMarker(FolderKey::MarkerFault fault) {
  FolderKey key;
  key.markerFault = fault;
  return key;
}

// Whether a folder listing without a marker still shows what a password
// would open: a name with one of the encrypted suffixes, or a subfolder
// (its files may be stored encrypted under plain folder names).
bool mayHoldEncryptedItems(folderContent& listing) {
  for (const std::string& name : listing.names()) {
    const std::string ext = pathExtension(name);
    if (ext == encryptedFileExtension || ext == encryptedNameFileExtension) return true;
    auto entry = listing.entry(name);
    if (entry && entry->isDirectory()) return true;
  }
  return false;
}

// Opens the folder's marker with the password, logging why it did not.
MarkerTest openMarker(baseConnection& c, const std::string& path, const std::string& password) {
  const std::string marker = markerPathOf(path);
  // Only a listing that loaded tells that the marker is gone, or which
  // version it is now: the one held here is not taken for it.
  if (std::shared_ptr<folderContent> held = c.cachedFolderContent(path)) held->expire();
  auto listing = c.loadFolderContentWithTimeout(path);
  if (!listing) {
    writeLog("Unlock " + path + " failed, cant find required file. " + marker + " (" +
             listing.error().localizedDescription() + ")");
    return {MarkerOutcome::listingFailed, {}};
  }
  std::shared_ptr<fileAttributes> listed = listing.value()->entry(encryptedFolderMarkerName);
  if (!listed) {
    writeLog("Unlock " + path + " failed, cant find required file. " + marker);
    return {MarkerOutcome::notListed,
            faultyMarker(mayHoldEncryptedItems(*listing.value()) ? FolderKey::MarkerFault::missing
                                                                 : FolderKey::MarkerFault::plainFolder)};
  }
  // A copy of another version of the marker (one read before it was
  // mended or replaced) goes: the marker is read as the listing names it.
  c.checkCacheFileChange(marker, listed->attributes());

  std::string verifier(static_cast<std::size_t>(markerVerifierLength), '\0');
  bool read = false;
  bool cutShort = false;
  for (int attempt = 0; attempt < verifierReadAttempts && !read; ++attempt) {
    Error error;
    const long n = c.readFile(marker, nullptr, verifier.data(), verifier.size(), 0, &error);
    const bool failed = !error.domain.empty() || error.code != 0;
    if (failed && n < 0) break;
    read = !failed && n == markerVerifierLength;
    // Read without an error and ended early: the stored marker is shorter
    // than its verifier (emptied or cut short).
    cutShort = !failed && n >= 0 && n < markerVerifierLength;
  }
  if (!read) {
    writeLog("Unlock " + path + " failed, cant read required file.");
    return {MarkerOutcome::unreadable, cutShort ? faultyMarker(FolderKey::MarkerFault::damaged) : FolderKey{}};
  }

  auto crypto = CCrypto::withPassword(password);
  auto plain = crypto ? crypto.value()->decryptData(verifier) : Result<std::string>(crypto.error());
  if (!plain) {
    writeLog("Unlock " + path + " failed, decryption error.");
    return {MarkerOutcome::decryptionError, {}};
  }
  const std::string& text = plain.value();
  const bool utf8 = unicode::isValidUtf8(text);
  if (utf8 && text.ends_with(folderKeyTagPlainNames)) return {MarkerOutcome::opened, {crypto.value(), false}};
  if (utf8 && text.ends_with(folderKeyTagEncryptedNames)) return {MarkerOutcome::opened, {crypto.value(), true}};
  writeLog("Unlock " + path + " failed, bad password.");
  FolderKey refused;
  refused.refused = true;
  return {MarkerOutcome::wrongPassword, refused};
}

}  // namespace

FolderKey baseConnection::testFolderPassword(const std::string& path, const std::string& password) {
  return openMarker(*this, path, password).key;
}

FolderKey baseConnection::checkFolderPassword(const std::string& path, const std::string& password) {
  return openMarker(*this, path, password).key;
}

std::optional<std::string> baseConnection::savedFolderPassword(const std::string& path) {
  const std::string service = keychainServiceName();
  if (service.empty()) return std::nullopt;
  auto saved = platform::SecretStore::get(service, path);
  if (!saved) return std::nullopt;
  return saved.value();
}

void baseConnection::setSavedFolderPassword(const std::string& path, const std::optional<std::string>& password) {
  const std::string service = keychainServiceName();
  if (service.empty()) return;
  Status done = password ? platform::SecretStore::set(service, path, *password)
                         : platform::SecretStore::remove(service, path);
  if (!done) writeLog("the saved password of " + path + " could not be changed: " + done.error().localizedDescription());
}

}  // namespace korimo

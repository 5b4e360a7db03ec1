/*
 * Keeps one small JSON file on disk per running folder encryption, and at a later start uses what
 * is left there to resume the job or tell the user. Writing and removing never look a record up:
 * both rebuild the same JSON from connection and folder and hash it into the file name, so the two
 * must see identical class, options and folder. The search goes the other way, reading every
 * record and comparing its fields. The folder on disk is the only state these functions share.
 */
#include "engine/crypt/UnfinishedEncryptions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/AppDelegateServices.h"
#include "engine/baseConnection.h"
#include "engine/crypt/CryptJobSupport.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/OwnFile.h"
#include "foundation/PathHelpers.h"
#include "platform/settings/AtomicFile.h"
#include "platform/xdg/PrivateFolder.h"

namespace korimo {

namespace {

using json = nlohmann::json;

// Ends each record's name and is also the filter of the search, which skips other files in the
// folder.
constexpr const char* recordSuffix = ".encrypt";

// The records' folder, made private when missing; "" when it cannot be had
// (then no record is written, and none is found).
std::string recordsFolder() {
  // Only an absolute uploads path is taken, so the records never land relative to the working
  // directory; "/d/uploads" gives "/d/.folder-jobs".
  const std::string uploads = appDelegate().uploadsFolderPath();
  if (uploads.empty() || uploads.front() != '/') return {};
  const std::filesystem::path folder = std::filesystem::path(uploads).parent_path() / ".folder-jobs";
  if (Status made = platform::makePrivateFolder(folder, 1); !made) {
    writeLog("the folder of the folder-job records cannot be used: " + made.error().localizedDescription());
    return {};
  }
  return folder.string();
}

// The JSON library keeps object keys sorted, so equal values dump to equal bytes, on which the
// hashed name relies.
json recordOf(const baseConnection& connection, const std::string& folder) {
  return json{{"className", connection.className()}, {"options", connection.options()}, {"folder", folder}};
}

// The record's file name: a hash of what it holds (FNV-1a, 64 bits), the
// same in every run.
std::string recordName(const json& record) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char byte : record.dump()) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  // Sixteen hex digits and the closing NUL; zero padding keeps the length fixed, so a hash of 0x1f
  // gives "000000000000001f.encrypt".
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(hex) + recordSuffix;
}

// Flushes the directory entry itself: without it, a crash after the unlink could bring the removed
// record back. Best effort, as a failure is ignored.
void syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Status recordEncryptionStart(const baseConnection& connection, const std::string& folder) {
  const std::string records = recordsFolder();
  if (records.empty()) return posixError(EACCES);
  const json record = recordOf(connection, folder);
  std::string bytes;
  // Dumped here first because recordName dumps the same value outside any try block.
  try {
    bytes = record.dump();
  } catch (const json::exception&) {
    return posixError(EILSEQ);  // a name that is not UTF-8 has no JSON form
  }
  // The same job always hashes to the same name, so a repeated start replaces its record instead
  // of adding a second.
  Status written = platform::replaceFileAtomically(fileInFolder(records, recordName(record)), bytes, 0600);
  if (!written) writeLog("the record of the encryption of " + folder + " could not be written: " +
                         written.error().localizedDescription());
  return written;
}

void removeEncryptionRecord(const baseConnection& connection, const std::string& folder) {
  const std::string records = recordsFolder();
  if (records.empty()) return;
  const std::string file = fileInFolder(records, recordName(recordOf(connection, folder)));
  if (file.empty()) return;
  if (::unlink(file.c_str()) != 0) {
    // An already absent record is the wanted result and is not logged.
    if (errno != ENOENT) writeLog("the record of the ended encryption of " + folder + " could not be removed");
    return;
  }
  syncFolder(records);
}

std::vector<std::string> unfinishedEncryptions(const baseConnection& connection) {
  std::vector<std::string> folders;
  const std::string records = recordsFolder();
  if (records.empty()) return folders;
  const std::string className = connection.className();
  const json options = connection.options();
  namespace fs = std::filesystem;
  std::error_code ec;
  // An error on opening or stepping ends the loop without throwing; the folders found so far are
  // still returned.
  for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(recordSuffix)) continue;
    const std::optional<std::string> bytes = readOwnRegularFile(it->path().string());
    // Parsing without exceptions yields a discarded value for bad JSON, and an unreadable file
    // becomes null; neither is an object, so one check catches both.
    const json record = bytes ? json::parse(*bytes, nullptr, false) : json();
    if (!record.is_object() || !record.value("folder", json()).is_string()) {
      writeLog("the folder-job record " + name + " cannot be read; it is left alone");
      continue;
    }
    if (record.value("className", "") == className && record.value("options", json()) == options) {
      folders.push_back(record["folder"].get<std::string>());
    }
  }
  return folders;
}

void baseConnection::finishUnfinishedEncryptions() {
  if (!encryptionEnabled()) return;
  for (const std::string& folder : unfinishedEncryptions(*this)) {
    // Opened at this start with its saved password: the job runs again and
    // finishes (its own notification says how it ended, its record goes).
    const bool namesEncrypted = isInNameEncryptedFolder(folder, true);
    if ((namesEncrypted || isInEncryptedFolder(folder, true)) && savedFolderPassword(folder)) {
      writeLog("the encryption of " + folder + " was stopped before it ended; it runs again");
      // A refused job falls through to the notification, so the user still hears of the folder.
      if (!encryptFolder(folder, namesEncrypted, {}).refused) continue;
    }
    // Otherwise the user finishes it: only the password opens the folder.
    writeLog("the encryption of " + folder + " was stopped before it ended");
    appDelegate().showNotification(Localizer::localizedStringForKey("encrypt_unfinished_title"),
                                   localizedFormat("encrypt_unfinished_detail", {folderDisplayName(*this, folder)}));
  }
}

}  // namespace korimo

// Values shared by the folder-encryption services, the folder jobs and their
// windows: the key a folder password opens, one file listed for a job, what
// the walker found, the progress callback of a job, and what a job reports
// when it returns.
//
// Plain values; no locks of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/FileAttributeDictionary.h"

namespace korimo {

class CCrypto;

// The cipher of a folder whose marker a password opened, with its names
// mode; an empty key (no cipher) when the password did not open it.
struct FolderKey {
  // Why no key came from a marker that was not read: a loaded listing of
  // the folder shows no marker but something stored encrypted (a name with
  // one of the encrypted suffixes) or a subfolder that may hold some
  // (missing); shows no marker and nothing of either (plainFolder: nothing
  // is left for a password to open); or the marker is there but ends
  // before its verifier does (damaged).
  enum class MarkerFault { none, missing, plainFolder, damaged };

  std::shared_ptr<CCrypto> crypto;
  bool namesEncrypted = false;
  // No key: the marker was read, and the password does not open it (a
  // wrong password, or a damaged marker: the two look the same).
  bool refused = false;
  MarkerFault markerFault = MarkerFault::none;
  explicit operator bool() const { return crypto != nullptr; }
};

// One file a folder job converts: its attributes as the folder listing holds
// them and its path on the service (mount-relative, stored names).
struct CryptFileRecord {
  std::string path;
  FileAttributeDict attributes;
};

// What the folder walker found: the files to convert, in walk order, and
// the folders it could not list (their listing failed, or no new name could
// be made for them), whose files are therefore missing from `records`.
struct CryptWalk {
  std::vector<CryptFileRecord> records;
  std::vector<std::string> unlisted;  // stored paths, in walk order
};

// The progress of a folder job: (bytes done, bytes in all, file number,
// file count, file name) -> go on. Every file counts twice in the byte total
// (download and upload). Called on the job's thread and on the threads of
// its transfers.
using CryptProgressBlock = std::function<bool(std::int64_t bytesDone, std::int64_t bytesTotal,
                                              std::int64_t fileNumber, std::int64_t fileCount,
                                              const std::string& fileName)>;

// What a folder job did.
struct CryptJobReport {
  bool refused = false;    // no marker or no cipher: nothing was touched
  bool cancelled = false;  // the progress callback or a transfer stopped it
  int converted = 0;       // files stored in their new form, old form removed
  // Stored paths of the objects still in their old form (or held twice)
  // when the job ended; empty after a complete run.
  std::vector<std::string> left;
  // Stored paths of the folders the walk could not list: their files were
  // not converted, and the job is not complete.
  std::vector<std::string> unlisted;
  // How a job that did not complete (a cancel included) ended, as its one
  // closing notification says it; empty after a complete run.
  std::string failure;
};

// The four path sets of a connection's folder-encryption state.
enum class CryptPathSet { locked, encrypting, decrypting, processing };

}  // namespace korimo

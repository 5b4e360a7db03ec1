// What the encryption and decryption jobs share: streaming one file through
// the folder cipher, the progress relay of their transfers, the check that
// a new object really is on the service before the old one goes, and the
// texts of their notifications.
//
// No locks of their own: the cipher pass of each chunk runs under the
// cipher's monitor (CCrypto.h); everything else runs on the caller's
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/CryptTypes.h"
#include "engine/baseConnection.h"
#include "engine/crypt/CCrypto.h"
#include "foundation/Result.h"

namespace korimo {

// Streams the first `size` bytes of `source` through the cipher into
// `destination` (made or emptied) in cryptoBlockSize() chunks, each one
// pass of its own from the folder's vector. A source that ends before
// `size` bytes (a short local copy) fails with EIO instead of looping;
// read, write and cipher failures answer their error. On any failure the
// destination file is removed.
Status streamThroughCipher(const std::string& source, const std::string& destination, CCrypto& crypto,
                           std::uint64_t size, CCryptOperation operation);

// The counters a job shares with the progress relay of its transfers:
// written by the job's thread, read by the transfers' threads.
struct CryptJobCounters {
  std::atomic<std::int64_t> bytesDone{0};
  std::atomic<std::int64_t> fileNumber{0};
  std::int64_t bytesTotal = 0;
  std::int64_t fileCount = 0;
};

// The counters of a job over `records`: the file count, and every file's
// size twice (once downloaded, once stored).
std::shared_ptr<CryptJobCounters> cryptJobCounters(const std::vector<CryptFileRecord>& records);

// Reports the job's progress before `fileName`; false when the user cancels.
bool cryptJobGoesOn(const CryptProgressBlock& progress, const CryptJobCounters& counters,
                    const std::string& fileName);

// The progress callback of one file's transfers: reports (bytes moved by
// the transfer + bytes done, ...) and answers the job's progress block.
TransferProgress cryptProgressRelay(const CryptProgressBlock& progress, const std::shared_ptr<CryptJobCounters>& counters,
                                    const std::string& fileName);

// Whether the object at `realPath` is on the service with `size` bytes: the
// attributes the upload answered when they carry a size, else a fresh
// listing of its folder. EIO when it is missing or of another size.
Status verifyStoredObject(baseConnection& connection, const std::string& realPath, std::uint64_t size,
                          const std::shared_ptr<fileAttributes>& answered);

// The listing of a folder (stored path) as the service holds it now, never
// a cached one: what a name taken for free is checked against, since
// another client may have stored an object under it since the last
// listing.
Result<std::shared_ptr<folderContent>> freshFolderListing(baseConnection& connection, const std::string& realPath);

// The size of a local file; none when it cannot be read.
std::optional<std::uint64_t> localFileSize(const std::string& path);

// How a folder is named to the user: its last path component, the volume's
// name for "/".
std::string folderDisplayName(baseConnection& connection, const std::string& folder);

// How a folder met in a job over `root` is named to the user: its path
// inside `root` (plain paths), or the name of `root` itself.
std::string folderNameInJob(baseConnection& connection, const std::string& root, const std::string& folder);

// The names a notification lists: the first three, joined with ", ", and
// "…" when there are more.
std::string notificationNameList(const std::vector<std::string>& names);

// The localised text of `key` with its directives (%@, %s, %d, %i, %ld,
// %lu, %zd and the "%n$" forms of them) filled in order from `args`.
std::string localizedFormat(const char* key, const std::vector<std::string>& args);

}  // namespace korimo

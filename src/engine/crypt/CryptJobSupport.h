// What the encryption and decryption jobs share: the loop over the files a
// job converts, the steps of one file (download, cipher pass, upload and
// its check, removal of the old form), the progress relay of their
// transfers, and the texts of their notifications.
//
// No locks of their own: the cipher pass of each chunk runs under the
// cipher's monitor (CCrypto.h); everything else runs on the caller's
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/CryptTypes.h"
#include "engine/baseConnection.h"
#include "engine/crypt/CCrypto.h"
#include "engine/cache/VersionPin.h"
#include "foundation/Result.h"

namespace korimo {

class cacheObj;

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

// Whether the job's volume was unmounted (its transfers told to stop): the
// job stops before its next file, so that nothing more reaches the
// storage for a volume that is gone.
bool cryptVolumeGone(const baseConnection& connection);

// The progress callback of one file's transfers: reports (bytes moved by
// the transfer + bytes done, ...) and answers the job's progress block.
TransferProgress cryptProgressRelay(const CryptProgressBlock& progress, const std::shared_ptr<CryptJobCounters>& counters,
                                    const std::string& fileName);

// What every file of a job is converted with. The references are the
// job's own arguments and outlive it.
struct CryptFileJob {
  baseConnection& connection;
  std::shared_ptr<baseConnection> self;  // owner of the job's cache entries
  const std::shared_ptr<CCrypto>& crypto;
  const CryptProgressBlock& progress;
  std::shared_ptr<CryptJobCounters> counters;
};

// How one file of a job ended.
enum class CryptFileOutcome {
  converted,  // stored in its new form and checked, the old form removed
  left,       // still in its old form (or held twice)
  skipped,    // not counted anywhere
  cancelled,  // the user stopped the job before it was done; it is left
};

// Converts `records` in order with `convertFile` until all are done or one
// is cancelled, counting each outcome into `report` (the file number goes
// up before each file). After a cancel, logs `cancelLog` and adds every
// file not reached to `report.left`.
void convertEachFile(const std::vector<CryptFileRecord>& records, CryptJobCounters& counters, CryptJobReport& report,
                     const char* cancelLog, const std::function<CryptFileOutcome(const CryptFileRecord&)>& convertFile);

// Downloads the object at `realPath` into `localFile`, tied to one version:
// `version` holds the ETag of the bytes read once it succeeded, so that the
// old form is removed only while it is still that version. A failure other
// than a cancel, and a copy of another size than `size` (the object changed
// since it was listed), are shown to the user (the job's `titleKey`, and
// `detailKey` with the file name) and logged; the latter answers EIO.
Status downloadForCrypt(baseConnection& connection, const std::string& realPath, const std::string& localFile,
                        std::uint64_t size, VersionPin& version, const TransferProgress& relay,
                        const char* titleKey, const char* detailKey, const std::string& fileName);

// The download step of one file of a job: the object at `realPath` into
// a new cache copy, tied to one version (downloadForCrypt, with the job's
// `titleKey` and `detailKey`), its bytes counted into the job's progress.
// `ended` says how the file ended when it was not read (left, its bytes
// counted twice) or the user cancelled, before or after it.
struct CryptDownload {
  std::shared_ptr<cacheObj> copy;
  VersionPin version;
  std::optional<CryptFileOutcome> ended;
};
void downloadJobFile(const CryptFileJob& job, const std::string& realPath, std::uint64_t size,
                     const TransferProgress& relay, const char* titleKey, const char* detailKey,
                     const std::string& fileName, CryptDownload& download);

// Where the upload of a converted file stored it, and what it answered.
struct StoredObject {
  std::string realPath;
  std::shared_ptr<fileAttributes> answered;
};

// A job's upload of its working copy.
using CryptUpload = std::function<Result<StoredObject>(const std::string& workingCopy)>;

// The outcome of storing one converted file. `stored` fails when the cipher
// pass, the upload or its check failed; `uploaded` says whether an object
// was stored at `target` all the same (one that must not stay then).
struct ConvertedUpload {
  Status stored;
  bool uploaded = false;
  std::string target;
  std::shared_ptr<fileAttributes> answered;
};

// Streams `source` through the cipher into `workingCopy`, uploads it with
// `upload` and checks the object on the service (verifyStoredObject). The
// working copy is removed whatever the outcome.
ConvertedUpload storeConvertedCopy(baseConnection& connection, const std::string& source,
                                   const std::string& workingCopy, CCrypto& crypto, std::uint64_t size,
                                   CCryptOperation operation, const CryptUpload& upload);

// The attributes of a regular file of `size` bytes: what a stored object is
// taken for when its upload answered none.
std::shared_ptr<fileAttributes> regularFileAttributes(std::uint64_t size);

// Ends the conversion of a file whose new form is stored and checked at
// `newPath`: its old form at `oldPath` is removed only while it is still
// the version `etag` that was read (converted). When another client stored
// a newer version there meanwhile, that one stays and the new form, made
// from the older bytes, goes again: the file is left in its old form with
// its newest bytes. A removal that fails is logged (the `failureLog` text,
// the path and the error); the file is left, held twice.
// The version of a file that a job read: the one its download pinned, or,
// when the download named none (an empty object needs no body), the one
// its listing names.
std::string versionRead(const VersionPin& version, const CryptFileRecord& record);

CryptFileOutcome settleOldForm(baseConnection& connection, const std::string& oldPath, const std::string& etag,
                               const std::string& newPath, const std::string& failureLog);

// Whether the object at `realPath`, of `size` bytes, is `plainCopy` (a
// local file of `size` bytes) once encrypted with `crypto`: an earlier run
// of the job stored it from the same bytes. Downloads and decrypts it into
// the cache folder for the comparison; a failure answers its error.
Result<bool> storedAsEncryptionOf(const CryptFileJob& job, const std::string& realPath, std::uint64_t size,
                                  const std::string& plainCopy);

// Whether the object at `realPath`, of `size` bytes, holds the bytes of
// `localCopy` (a local file of `size` bytes): an earlier run of the
// decryption stored it from the same file. Downloads it into the cache
// folder for the comparison; a failure answers its error.
Result<bool> storedAsCopyOf(const CryptFileJob& job, const std::string& realPath, std::uint64_t size,
                            const std::string& localCopy);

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

// The same for a text about `count` things: the text of `key` for that
// count (Localizer::localizedCountFormat: "1 file", "2 files"), the count
// filling its first directive and `args` the ones after it.
std::string localizedCountFormat(const char* key, std::size_t count, const std::vector<std::string>& args);

}  // namespace korimo

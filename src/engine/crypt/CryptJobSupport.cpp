/*
 * Shared steps of the jobs that encrypt or decrypt a remote folder file by file. convertEachFile
 * drives the records and sorts their outcomes into the report. For one file, downloadJobFile
 * fetches a local copy, storeConvertedCopy streams it through the cipher, uploads it and checks
 * the stored length, and settleOldForm then removes the old object if it is still the version that
 * was read. The counters are shared by all steps and feed the progress block, whose false answer
 * cancels the job. The storedAs functions compare a remote object with a local file, and the last
 * helpers build texts for messages.
 */
#include "engine/crypt/CryptJobSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/AppDelegateServices.h"
#include "engine/CacheConstants.h"
#include "engine/cache/cacheObj.h"
#include "foundation/FileAttributes.h"
#include "foundation/FolderContent.h"
#include "foundation/FormatDirectives.h"
#include "foundation/Localizer.h"
#include "foundation/Log.h"
#include "foundation/OwnFile.h"
#include "foundation/PathHelpers.h"

namespace korimo {

namespace {

// Owns one file descriptor. A negative value, such as the negative errno of a failed open, may be
// held and is not closed. Copying is deleted because two owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now; the errno of a failed close, else 0.
  int close() {
    const int fd = fd_;
    // Cleared before the close, whatever its result, so the destructor does not close the number
    // again after another thread may have been given it.
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Reads up to `count` bytes, stopping early only at the end of the file.
Result<std::size_t> readFully(int fd, std::uint8_t* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::read(fd, buffer + done, count - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return posixError(errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// Repeats after short writes and signals until everything is out. A write that moves nothing ends
// with EIO, since the loop would otherwise spin.
Status writeFully(int fd, const std::uint8_t* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t put = ::write(fd, bytes + done, count - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return posixError(errno);
    }
    if (put == 0) return posixError(EIO);
    done += static_cast<std::size_t>(put);
  }
  return {};
}

Status streamChunks(int in, int out, CCrypto& crypto, std::uint64_t size, CCryptOperation operation) {
  // Read once, so the block length cannot change within a file. Each block starts again from the
  // vector, so decrypting needs the same cuts as encrypting did. With 65536-byte blocks, 150000
  // bytes go as 65536, 65536 and 18928.
  const auto chunkLength = static_cast<std::size_t>(cryptoBlockSize().load());
  std::vector<std::uint8_t> chunk(chunkLength);
  std::uint64_t written = 0;
  while (written < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunkLength, size - written));
    auto got = readFully(in, chunk.data(), want);
    if (!got) return got.error();
    // The local copy ends before the size the object was listed with: the
    // file cannot be converted (and the loop must not wait for bytes that
    // will never come).
    if (got.value() != want) return posixError(EIO);
    // The monitor is held for the cipher pass alone, not while the disk is read or written, so
    // other users of the cipher wait for one block at most.
    auto transformed = synchronizedOn(crypto, [&] {
      return crypto.crypt(operation, std::span<const std::uint8_t>(chunk.data(), want));
    });
    if (!transformed) return transformed.error();
    if (auto put = writeFully(out, transformed->data(), transformed->size()); !put) return put;
    written += transformed->size();
  }
  return {};
}

}  // namespace

// Converts `size` bytes of source into destination. On success the destination is complete and
// closed; once it has been opened, any failure removes it, so no half-converted file is left
// behind.
Status streamThroughCipher(const std::string& source, const std::string& destination, CCrypto& crypto,
                           std::uint64_t size, CCryptOperation operation) {
  // Both are the program's own data files: never read or written through
  // a link, nor as another user's file.
  const auto failed = [](int negativeErrno) {
    // A refused link (ELOOP) or foreign owner (EPERM) is reported as EIO; other errors keep their
    // number, so -ENOENT becomes ENOENT.
    return posixError(negativeErrno == -ELOOP || negativeErrno == -EPERM ? EIO : -negativeErrno);
  };
  Descriptor in(openOwnRegularFile(source, O_RDONLY));
  if (in.get() < 0) return failed(in.get());
  // O_TRUNC empties an existing file at once, so destination must not name the source.
  Descriptor out(openOwnRegularFile(destination, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (out.get() < 0) return failed(out.get());
  Status streamed = streamChunks(in.get(), out.get(), crypto, size, operation);
  if (streamed) {
    // Closed by hand because a delayed write error may show only here, and the destructor would
    // drop it.
    if (const int e = out.close()) streamed = posixError(e);
  }
  if (!streamed) ::unlink(destination.c_str());
  return streamed;
}

// Every file counts twice, once for its download and once for its way back. A 1000-byte file adds
// 2000 to the total; a record without a size adds 0.
std::shared_ptr<CryptJobCounters> cryptJobCounters(const std::vector<CryptFileRecord>& records) {
  auto counters = std::make_shared<CryptJobCounters>();
  counters->fileCount = static_cast<std::int64_t>(records.size());
  for (const auto& record : records) counters->bytesTotal += 2 * static_cast<std::int64_t>(record.attributes.size.value_or(0));
  return counters;
}

bool cryptJobGoesOn(const CryptProgressBlock& progress, const CryptJobCounters& counters,
                    const std::string& fileName) {
  // Without a progress block nobody can cancel, so the job goes on.
  return !progress || progress(counters.bytesDone.load(), counters.bytesTotal, counters.fileNumber.load(),
                               counters.fileCount, fileName);
}

bool cryptVolumeGone(const baseConnection& connection) {
  if (!connection.stopDownloads.load()) return false;
  writeLog("the volume is unmounted: the folder job stops");
  return true;
}

// The relay adds the bytes of the running transfer to bytesDone without storing them. bytesDone
// must therefore grow only after the transfer has ended, or those bytes would be shown twice. The
// captures are copies, so the relay may outlive its caller's variables.
TransferProgress cryptProgressRelay(const CryptProgressBlock& progress, const std::shared_ptr<CryptJobCounters>& counters,
                                    const std::string& fileName) {
  return [progress, counters, fileName](std::int64_t moved, std::int64_t /*expected*/) {
    if (!progress) return true;
    return progress(moved + counters->bytesDone.load(), counters->bytesTotal, counters->fileNumber.load(),
                    counters->fileCount, fileName);
  };
}

void convertEachFile(const std::vector<CryptFileRecord>& records, CryptJobCounters& counters, CryptJobReport& report,
                     const char* cancelLog, const std::function<CryptFileOutcome(const CryptFileRecord&)>& convertFile) {
  for (std::size_t index = 0; index < records.size() && !report.cancelled; ++index) {
    const CryptFileRecord& record = records[index];
    // Raised before the conversion, so progress counts files from 1. It must be 0 when the loop
    // starts, because the cancel path below uses it as an index.
    ++counters.fileNumber;
    switch (convertFile(record)) {
      case CryptFileOutcome::converted:
        ++report.converted;
        break;
      case CryptFileOutcome::left:
        report.left.push_back(record.path);
        break;
      // A skipped file appears neither in the converted count nor among those left.
      case CryptFileOutcome::skipped:
        break;
      case CryptFileOutcome::cancelled:
        report.cancelled = true;
        report.left.push_back(record.path);
        break;
    }
  }
  if (report.cancelled) {
    writeLog(cancelLog);
    // fileNumber is now the index of the first record not tried. With 5 records and a cancel at
    // index 1 it is 2: the switch has already listed record 1, and this loop adds 2, 3 and 4.
    for (std::size_t rest = counters.fileNumber.load(); rest < records.size(); ++rest) {
      report.left.push_back(records[rest].path);
    }
  }
}

namespace {

// Another client changed the object at `realPath` since it was listed: the
// listing that the next run walks takes its new attributes.
void takeNewVersion(baseConnection& connection, const std::string& realPath) {
  // Best effort: if the folder cannot be listed or no longer holds the name, nothing is changed
  // and the caller's own error stands.
  auto listing = freshFolderListing(connection, deletingLastPathComponent(realPath));
  if (!listing) return;
  if (auto entry = listing.value()->entry(lastPathComponent(realPath))) connection.invalidateChangedItem(realPath, entry);
}

}  // namespace

// Fetches the object and succeeds only if the local copy has the listed size and was checked for
// more than its length. Each failure but the user's cancel is logged and shown in one
// notification; a cancel is returned silently so that the caller can tell it apart.
Status downloadForCrypt(baseConnection& connection, const std::string& realPath, const std::string& localFile,
                        std::uint64_t size, VersionPin& version, const TransferProgress& relay,
                        const char* titleKey, const char* detailKey, const std::string& fileName) {
  Status fetched = connection.remoteDownload(realPath, localFile, relay, &version);
  if (fetched && localFileSize(localFile) != size) {
    // Another client changed the object since it was listed: what was read
    // is not the file the job counted on.
    writeLog("the download of " + realPath + " is not of its listed size " + std::to_string(size));
    takeNewVersion(connection, realPath);
    fetched = posixError(EIO);
  } else if (fetched && version.lengthOnlyCopy()) {
    // Its bytes could be checked for their length only: the job stores
    // nothing built on them.
    writeLog("the download of " + realPath + " could be checked for its length only: it is not stored anew");
    fetched = posixError(EIO);
  } else if (!fetched && fetched.error() != canceledByUserError()) {
    writeLog("failed download file " + realPath + " with error " + fetched.error().localizedDescription());
  }
  if (!fetched && fetched.error() != canceledByUserError()) {
    appDelegate().showNotification(Localizer::localizedStringForKey(titleKey), localizedFormat(detailKey, {fileName}));
  }
  return fetched;
}

void downloadJobFile(const CryptFileJob& job, const std::string& realPath, std::uint64_t size,
                     const TransferProgress& relay, const char* titleKey, const char* detailKey,
                     const std::string& fileName, CryptDownload& download) {
  CryptJobCounters& counters = *job.counters;
  const auto whole = static_cast<std::int64_t>(size);
  // The entry is stored in `download` before the transfer, so the copy lives on for the caller's
  // conversion step after this function returns.
  download.copy = cacheObj::make(job.self, false);
  Status fetched = downloadForCrypt(job.connection, realPath, download.copy->localUrl(), size, download.version,
                                    relay, titleKey, detailKey, fileName);
  if (!fetched && fetched.error() == canceledByUserError()) {
    download.ended = CryptFileOutcome::cancelled;
  } else if (!fetched) {
    // A file that is left has no upload to come, so both of its halves are booked and the progress
    // can still reach the total. A cancelled file books nothing.
    counters.bytesDone += 2 * whole;
    download.ended = CryptFileOutcome::left;
  } else {
    counters.bytesDone += whole;
    // The first half is booked and progress is asked once more before the conversion. If the job
    // goes on, `ended` keeps the value the caller gave it.
    if (!cryptJobGoesOn(job.progress, counters, fileName)) download.ended = CryptFileOutcome::cancelled;
  }
}

// Converts, uploads and verifies one file. `uploaded` and `target` are set as soon as the upload
// succeeds, so with a failed `stored` they tell the caller that an unconfirmed object may stand at
// the target.
ConvertedUpload storeConvertedCopy(baseConnection& connection, const std::string& source,
                                   const std::string& workingCopy, CCrypto& crypto, std::uint64_t size,
                                   CCryptOperation operation, const CryptUpload& upload) {
  ConvertedUpload result;
  result.stored = streamThroughCipher(source, workingCopy, crypto, size, operation);
  if (result.stored) {
    auto put = upload(workingCopy);
    if (put) {
      result.uploaded = true;
      result.target = put->realPath;
      result.answered = put->answered;
      // The cipher keeps the length, so the same `size` holds for the plain and the encrypted
      // form.
      result.stored = verifyStoredObject(connection, result.target, size, result.answered);
    } else {
      result.stored = put.error();
    }
  }
  std::error_code ignored;
  // Runs after success and failure alike, so `upload` must be done with the file when it returns.
  // The error_code form does not throw, and a failed removal does not change the result.
  std::filesystem::remove(workingCopy, ignored);
  return result;
}

std::shared_ptr<fileAttributes> regularFileAttributes(std::uint64_t size) {
  FileAttributeDict d;
  d.type = FileType::regular;
  d.size = size;
  return std::make_shared<abstractFileAttributes>(d);
}

// The version seen by the download is newer than the listing, so it wins. The result is empty when
// neither has an etag.
std::string versionRead(const VersionPin& version, const CryptFileRecord& record) {
  std::string etag = version.etag();
  return etag.empty() ? record.attributes.etag.value_or("") : etag;
}

// Call this only once the new form is stored and verified, because it deletes the old one. The
// file counts as converted only if the old form is gone; otherwise it is left for another run.
CryptFileOutcome settleOldForm(baseConnection& connection, const std::string& oldPath, const std::string& etag,
                               const std::string& newPath, const std::string& failureLog) {
  // Tied to the etag that was read, so a version written by another client in the meantime is not
  // deleted along with the converted one.
  Status removed = connection.remoteRemoveItemIfVersion(oldPath, etag);
  if (removed || (removed.error().isPosix() && removed.error().code == ENOENT)) {
    // Gone already (another client removed it): nothing of it to keep.
    connection.invalidateRemovedItem(oldPath);
    return CryptFileOutcome::converted;
  }
  writeLog(failureLog + oldPath + " with error " + removed.error().localizedDescription());
  // Only ESTALE means that the old path holds another version. After any other error, such as a
  // lost connection, both forms stay, since the old one may still be the version that was
  // converted.
  if (!removed.error().isPosix() || removed.error().code != ESTALE) return CryptFileOutcome::left;
  // A newer version stands in the old form: the new form holds older bytes
  // and must not stand beside it.
  takeNewVersion(connection, oldPath);
  if (Status undone = connection.remoteRemoveItem(newPath); !undone) {
    writeLog("failed remove " + newPath + " with error " + undone.error().localizedDescription());
    return CryptFileOutcome::left;
  }
  // The cached entry and the name pair are dropped only after the removal succeeded; on failure
  // the object still exists and must stay known.
  connection.invalidateRemovedItem(newPath);
  connection.forgetNamePair(newPath);
  return CryptFileOutcome::left;
}

namespace {

// Whether two local files hold the same bytes; none when one cannot be read.
std::optional<bool> sameFileBytes(const std::string& a, const std::string& b) {
  std::ifstream left(a, std::ios::binary);
  std::ifstream right(b, std::ios::binary);
  if (!left || !right) return std::nullopt;
  std::vector<char> x(1 << 16);
  std::vector<char> y(1 << 16);
  for (;;) {
    left.read(x.data(), static_cast<std::streamsize>(x.size()));
    right.read(y.data(), static_cast<std::streamsize>(y.size()));
    const std::streamsize got = left.gcount();
    // Both reads ask for 65536 bytes, so different counts mean different lengths.
    if (got != right.gcount()) return false;
    // Nothing read at the end of both files means that every block matched; nothing read without
    // that end is a read error. A file of exactly 65536 bytes passes the first round and gets its
    // answer here in the second.
    if (got == 0) return left.eof() && right.eof() ? std::optional<bool>(true) : std::nullopt;
    if (!std::equal(x.data(), x.data() + got, y.data())) return false;
  }
}

// The object at `realPath` fetched into a working copy of its own (that
// goes with the entry answered); none when it is not `size` bytes long.
Result<std::shared_ptr<cacheObj>> fetchedOfSize(const CryptFileJob& job, const std::string& realPath,
                                                std::uint64_t size) {
  // There are three answers: an error when the download fails, a null entry when the length
  // differs, and the entry itself otherwise. Callers must test for null before they use it.
  std::shared_ptr<cacheObj> stored = cacheObj::make(job.self, false);
  VersionPin version;
  Status fetched = job.connection.remoteDownload(realPath, stored->localUrl(), nullptr, &version);
  if (!fetched) return fetched.error();
  if (localFileSize(stored->localUrl()) != size) return std::shared_ptr<cacheObj>();
  return stored;
}

}  // namespace

// Tells whether the remote object decrypts to plainCopy under the job's cipher. False means other
// content; an error means that the question could not be answered, so callers must not take it for
// a mismatch.
Result<bool> storedAsEncryptionOf(const CryptFileJob& job, const std::string& realPath, std::uint64_t size,
                                  const std::string& plainCopy) {
  auto fetched = fetchedOfSize(job, realPath, size);
  if (!fetched) return fetched.error();
  // `fetched` keeps the entry, and with it the downloaded file, until the comparison is over.
  const std::shared_ptr<cacheObj>& stored = fetched.value();
  if (!stored) return false;
  std::shared_ptr<cacheObj> decrypted = cacheObj::make(job.self, false);
  Status opened = streamThroughCipher(stored->localUrl(), decrypted->localUrl(), *job.crypto, size,
                                      CCryptOperation::decrypt);
  if (!opened) return opened.error();
  auto same = sameFileBytes(decrypted->localUrl(), plainCopy);
  if (!same) return posixError(EIO);
  return *same;
}

// The counterpart without a cipher: the remote bytes must equal the local file as they are. It
// separates false from an error in the same way.
Result<bool> storedAsCopyOf(const CryptFileJob& job, const std::string& realPath, std::uint64_t size,
                            const std::string& localCopy) {
  auto fetched = fetchedOfSize(job, realPath, size);
  if (!fetched) return fetched.error();
  if (!fetched.value()) return false;
  auto same = sameFileBytes(fetched.value()->localUrl(), localCopy);
  if (!same) return posixError(EIO);
  return *same;
}

// Checks the length only, not the content. The size in the upload's answer is used if there is
// one, which spares a request; otherwise the parent folder is listed. An object missing from that
// listing fails with EIO like one of the wrong size.
Status verifyStoredObject(baseConnection& connection, const std::string& realPath, std::uint64_t size,
                          const std::shared_ptr<fileAttributes>& answered) {
  std::optional<std::uint64_t> stored;
  if (answered) stored = answered->attributes().size;
  if (!stored) {
    auto listing = freshFolderListing(connection, deletingLastPathComponent(realPath));
    if (!listing) return listing.error();
    if (auto entry = listing.value()->entry(lastPathComponent(realPath))) stored = entry->attributes().size;
  }
  if (!stored || *stored != size) return posixError(EIO);
  return {};
}

Result<std::shared_ptr<folderContent>> freshFolderListing(baseConnection& connection, const std::string& realPath) {
  auto listing = connection.remoteContentsOfDirectory(realPath);
  if (!listing) return listing.error();
  // An empty pointer becomes an error, so callers may use a successful result without testing it.
  if (!listing.value()) return posixError(EIO);
  return listing.value();
}

std::string folderDisplayName(baseConnection& connection, const std::string& folder) {
  const std::string name = lastPathComponent(folder);
  // The root has no name of its own, so the volume's name stands in for it.
  return name.empty() || name == "/" ? connection.volumeName() : name;
}

std::string folderNameInJob(baseConnection& connection, const std::string& root, const std::string& folder) {
  if (folder == root) return folderDisplayName(connection, root);
  // The closing slash keeps siblings apart: with root /a/b, the folder /a/b/c/d gives c/d, while
  // /a/bc is returned whole. Root "/" already ends in one, so /x gives x.
  const std::string inside = root == "/" ? "/" : root + "/";
  return folder.starts_with(inside) ? folder.substr(inside.size()) : folder;
}

std::string notificationNameList(const std::vector<std::string>& names) {
  constexpr std::size_t shown = 3;
  std::string list;
  for (std::size_t i = 0; i < names.size() && i < shown; ++i) list += (i == 0 ? "" : ", ") + names[i];
  // Four names a, b, c, d give "a, b, c, …"; exactly three are listed without the ellipsis.
  if (names.size() > shown) list += ", …";
  return list;
}

std::string localizedFormat(const char* key, const std::vector<std::string>& args) {
  return fillDirectives(Localizer::localizedStringForKey(key), [&](std::size_t index, char) {
    // A directive beyond the arguments is filled with an empty string, so a translation with too
    // many of them does not read past the vector.
    return std::optional<std::string>(index < args.size() ? args[index] : std::string());
  });
}

std::string localizedCountFormat(const char* key, std::size_t count, const std::vector<std::string>& args) {
  // The count takes index 0 and pushes the caller's arguments up by one: args[0] fills index 1.
  // The same count also goes to the localizer, which picks the text for it.
  std::vector<std::string> all{std::to_string(count)};
  all.insert(all.end(), args.begin(), args.end());
  return fillDirectives(Localizer::localizedCountFormat(key, static_cast<long long>(count)),
                        [&](std::size_t index, char) {
                          return std::optional<std::string>(index < all.size() ? all[index] : std::string());
                        });
}

}  // namespace korimo

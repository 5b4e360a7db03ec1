// The local copy of one remote file: a download cache file, or a locally
// written file waiting for upload, with its transfer state.
//
// Lock: the object is its own monitor; every accessor takes it for its one
// read or write, the state setter for its whole body (file move included).
// A second, plain mutex (progressMu_) guards what reads waiting for a
// running download share with it; it is held only for those fields and for
// a length check of the data file, never across a wait without deadline.
// It may be held across the file I/O of its own file. Lock order:
// docs/locking.md.
//
// Release: when the last reference goes, the local file is deleted unless
// the state is writeInProgress, uploadInProgress or uploadError (those files
// stay in the uploads folder until uploaded or cancelled).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/FileAttributeDictionary.h"
#include "foundation/Monitor.h"
#include "foundation/Result.h"
#include "engine/cache/FarReadWindows.h"
#include "engine/cache/VersionPin.h"

#include <nlohmann/json.hpp>

namespace korimo {

class baseConnection;
class CCrypto;
class DataFile;

enum class cacheObjState : std::uint8_t {
  none = 0,                // idle: the local file is a complete copy
  downloadInProgress = 1,  // a download into the local file is running
  writeInProgress = 2,     // written locally, upload pending
  uploadInProgress = 3,    // the upload is running
  uploadError = 4,         // the upload failed for good
};

// Whether an entry in `state` holds changes made here that the service
// does not have yet (written, being uploaded, or failed for good).
inline bool holdsLocalChanges(cacheObjState state) {
  return state == cacheObjState::writeInProgress || state == cacheObjState::uploadInProgress ||
         state == cacheObjState::uploadError;
}

// Answers of the write-cache check.
enum class CWCStatus : std::uint8_t {
  notCached = 0,
  waitOk = 1,
  deleteOk = 2,
  waitTimeOut = 3,
  moveOk = 4,
  transferring = 5,
};

// Progress of a transfer: (offset, length) of the range done -> go on.
using CacheProgress = std::function<bool(std::int64_t location, std::int64_t length)>;

class cacheObj : public Monitor, public std::enable_shared_from_this<cacheObj> {
 public:
  // A new entry: a new UUID-named file in the uploads folder (forWrite) or
  // the cache folder; state writeInProgress or downloadInProgress, stored
  // without the setter's side effects. Creates no file.
  static std::shared_ptr<cacheObj> make(const std::shared_ptr<baseConnection>& connection,
                                        bool forWrite = false);
  ~cacheObj() override;

  bool stopTransfer();
  void setStopTransfer(bool value);
  // True while the flag is set or a write is between its claim and the
  // moment its bytes are on disk: the upload pump never starts then. The
  // flag is set when a write or truncation of the local file did not land
  // whole (a full disk) and cleared by the next one that does, so that what
  // a program was told failed never replaces the object on the service.
  bool writeDelayed();
  void setWriteDelayed(bool value);
  // A write or truncation that claimed the file holds it until its change
  // is on disk and its upload scheduled; holds nest.
  void beginWrite();
  void endWrite();
  bool useLocalFileDate();
  void setUseLocalFileDate(bool value);
  cacheObjState state();
  // Setting the current value changes nothing at all. Otherwise: to a
  // transfer state clears stopTransfer; to writeInProgress or
  // uploadInProgress sets useLocalFileDate and resets uploadRetryCnt and
  // uploadRefused; to uploadInProgress clears onlyHere; to writeInProgress moves a file outside the uploads
  // folder into it; stamps lastAccess.
  void setState(cacheObjState value);
  std::int64_t uploadRetryCnt();
  void setUploadRetryCnt(std::int64_t value);
  // True while a failed upload attempt waits for its next try (the state
  // stays uploadInProgress meanwhile); the status menu counts it apart.
  bool waitingToRetry();
  void setWaitingToRetry(bool value);
  // True while the file is in uploadError because the service refused its
  // upload for good (no new login can change that); cleared with the retry
  // count.
  bool uploadRefused();
  void setUploadRefused(bool value);
  // True for a file made here that no upload may have stored: no object of
  // it exists on the service, so removing or renaming it needs nothing from
  // there. Cleared when an upload of it starts, and set again after each of
  // its attempts that sent nothing or was refused for want of a login, as
  // long as no attempt before may have stored the object (one stopped
  // midway may have); meaningful only while no upload of it runs. False for
  // a pending upload restored at start.
  bool onlyHere();
  void setOnlyHere(bool value);
  std::optional<std::string> unencryptedPath();
  void setUnencryptedPath(std::optional<std::string> value);
  std::optional<std::string> encryptedPath();
  void setEncryptedPath(std::optional<std::string> value);
  std::optional<std::int64_t> realFileSize();
  void setRealFileSize(std::optional<std::int64_t> value);
  std::optional<FileAttributeDict> oldAttributes();
  void setOldAttributes(std::optional<FileAttributeDict> value);
  Time lastAccess();
  void setLastAccess(Time value);
  CacheProgress progress();
  void setProgress(CacheProgress value);

  // The local data file (read under the lock; changes only in the state
  // setter's move).
  std::string localUrl();
  // The owner, or null once it is gone.
  std::shared_ptr<baseConnection> connection() const { return connection_.lock(); }

  // Moves the local file into the uploads folder under a new UUID name; a
  // failure leaves file and localUrl as they were (and is logged).
  void moveToUploadFolder();
  // An idle copy (state none) whose file lies in the uploads folder (its
  // upload ended) becomes a copy of the cache folder: its file is renamed
  // there under a new UUID name, so the uploads folder keeps only what is
  // pending. Open files keep reading it (a rename keeps the file). Answers
  // false when the file stays in the uploads folder because the cache
  // folder is on another file system or cannot be used: the caller drops
  // the copy (its file goes once nothing holds the entry).
  bool moveToCacheFolder();

  // ---- reads waiting for a running download ------------------------------
  // Called by a download after bytes arrived in the data file: wakes the
  // waiting reads whose range is there now.
  void noteDownloadProgress();
  // The download of the entry waits in the connection's download queue
  // (until noteDownloadStarted): its reads wait for the queue meanwhile.
  void noteDownloadQueued();
  void noteDownloadStarted();
  // The version of the object that the download and the reads beside it
  // (ranged requests of their own) are tied to.
  VersionPin& version() { return version_; }
  // The ranges that reads far ahead of the download fetched for themselves.
  FarReadWindows& farReads() { return farReads_; }
  // Empties the data file for a download that starts over on another
  // version of the object, and changes copyGeneration().
  void restartCopy();
  // Changes whenever restartCopy empties the data file: a read that saw it
  // change while it read the file has read nothing it may answer.
  std::uint64_t copyGeneration();
  // The version the data file holds bytes of: its generation and the ETag
  // of that version ("" while the download has not told it, or where the
  // service names none), read in one hold.
  struct CopyVersion {
    std::uint64_t generation = 0;
    std::string etag;
  };
  CopyVersion copyVersion();
  // copyGeneration() without a lock (for a wait's stop test).
  std::uint64_t copyGenerationNow() const { return copyGenerationNow_.load(); }
  // Called by the download as its bytes come: the copy of `generation` is
  // of version `etag`. Kept only while that generation is the copy's and
  // no ETag is known for it yet.
  void noteCopyEtag(std::uint64_t generation, const std::string& etag);
  // Whether the complete copy of the current generation was checked for
  // its length only, no digest of its version's bytes being to be had: it
  // is read as it is, but never the base of a change (claimForWrite). Set
  // by its download, cleared by restartCopy and by a claim that needs no
  // base (a truncation to nothing).
  void setCopyLengthOnly(bool lengthOnly);
  bool copyLengthOnly();
  // The copy's bytes were found to disagree with the version they were
  // fetched as (its check at the end failed): what open files read of it
  // may be wrong, so every open file that answered bytes of this entry
  // answers no more (FileHandle). Set once, never cleared.
  void markSpoiled();
  // The mark an open file keeps with the bytes it answered; it outlives the
  // entry, which leaves the cache when its download fails.
  std::shared_ptr<const std::atomic<bool>> spoiledMark() const { return spoiled_; }
  // The service refused this entry's download for good (access denied): the
  // reads that waited for it answer EACCES, not EIO. Set once, never
  // cleared (a later download has an entry of its own).
  void markDownloadRefused() { downloadRefused_.store(true); }
  bool downloadRefused() const { return downloadRefused_.load(); }
  // Called when an upload from the copy was stored: the copy is of the
  // version `etag` (as a reply header names it) now, whatever it was of
  // before its local changes.
  void noteUploadedEtag(const std::string& etag);
  enum class WaitEnd : std::uint8_t {
    ready,    // the file holds `length` bytes
    ended,    // the download ended (the state left downloadInProgress)
    stopped,  // `stop` answered true
    stalled,  // neither the file nor the download moved for `stallSeconds`
    timedOut,  // `deadline` came first, whatever moved
  };
  // Waits until `file` (this entry's data file, held open) is at least
  // `length` bytes long or one of the other ends comes. The stall time is
  // counted on the process clock from the last sign of progress; a wait
  // never lasts longer without one. While the download waits in the queue,
  // a move of any download of the connection (its downloadMoves) is a sign
  // of progress: the queue moves, and this download's turn comes. Woken by
  // a progress note that brings its range, the download's start, end or
  // restart, a change of the connection's transfersChanged (its stop
  // flags), a jump of the clock, its stall deadline and `deadline` (of the
  // process clock: a download that keeps moving too slowly to bring the
  // length does not hold the wait past it), bounded by the deadline of the
  // call that waits, which each sign of progress moves (CallDeadline.h); it
  // never looks on a timer of its own. Takes progressMu_ (and, at its start and end, the watch lock
  // of transfersChanged without it).
  WaitEnd waitForLength(const std::shared_ptr<DataFile>& file, std::int64_t length, double stallSeconds,
                        const std::function<bool()>& stop, Time deadline = Time::max());
  // Whether the download waits in the connection's download queue, not
  // started yet.
  bool downloadQueued();

  // ---- encrypted local copies (65536-byte blocks, each one cipher pass of
  // its own; see CCrypto.h). Both run under the object's lock, file I/O
  // included, and keep one plaintext region of each kind in memory. ------
  // The plaintext of [offset, offset + length) clipped at the end of the
  // file (empty at or past the end); EIO when a block cannot be decrypted.
  Result<std::vector<std::uint8_t>> readAndDecrypt(std::int64_t offset, std::int64_t length,
                                                   const std::shared_ptr<CCrypto>& crypto);
  // Writes plaintext at offset, re-encrypting every block it touches. A
  // write past the end fills the gap with encrypted zeros.
  Status encryptAndWrite(std::span<const std::uint8_t> data, std::int64_t offset,
                         const std::shared_ptr<CCrypto>& crypto);
  // Whether the local copy holds cipher text that programs see decrypted
  // (a file of an unlocked encrypted folder stored in an encrypted form).
  bool holdsCipherText();
  // Sets the plaintext length to `length`: a shorter file keeps its first
  // bytes (a prefix of a block's cipher text is the prefix's own), a longer
  // one grows by encrypted zeros, so the new bytes read back as zeros.
  Status resizeEncrypted(std::int64_t length, const std::shared_ptr<CCrypto>& crypto);
  // Forgets both plaintext regions; whoever changes the local file other
  // than through encryptAndWrite (truncation, replacement) calls it.
  void dropPlaintextBuffers();

  // ---- the pending-upload record (kept in the settings store under the
  // connection class name + ".uploads": local file path -> record, and in
  // the record file beside the data file, UploadRecordFile.h) --------------
  // Stores or replaces this entry's record (path, epath, options) when the
  // entry is pending, uploading or failed: the record file at once, the
  // settings' copy with their next save (at once when the record file
  // could not be written).
  // Fails (ENOSPC on a full disk) when neither the record file nor the
  // settings could be saved: the next start would delete such a file as a
  // leftover. Any other state stores nothing and succeeds.
  Status storeUpload(const std::shared_ptr<baseConnection>& connection, const std::string& path);
  // Whether this entry's current record was saved by storeUpload (or
  // restored) and not removed since; a failed store (a rename on a full
  // disk) clears it, so the next change tries again.
  bool uploadRecorded();
  // Removes this entry's record (keyed by its local file): the record file
  // beside it at once, the settings' copy with their next save.
  void removeUpload(const std::shared_ptr<baseConnection>& connection);
  // Removes the record of `localPath` of the connection class `className`.
  static void dropStoredUpload(const std::string& className, const std::string& localPath);
  // The readable records of a class: local file path -> record object (with
  // "path", optional "epath", "options"); none when the class has no entry.
  static std::optional<nlohmann::json> loadPendingUploads(const std::string& className);
  // Re-creates the entry of one record in writeInProgress and makes its
  // upload due now. Refuses (EINVAL) a local path that is not a UUID-named
  // file directly inside the uploads folder, and ENOENT when it is missing.
  // A record already restored succeeds without change. When another pending
  // version holds the path already, the call answers EEXIST: a stored copy
  // not written after that version is superseded (its file and record are
  // dropped); a later one is kept, file and record, never placed under the
  // older one. One whose last changes a power loss may have cut short
  // (uploadDataTrusted) is not restored and stays as it is (EAGAIN).
  static Status restoreUpload(const std::shared_ptr<baseConnection>& connection, const std::string& localPath,
                              const std::string& remotePath, const std::optional<std::string>& remotePathEncrypted);
  // The stored records of the pending uploads of `localFiles` (local files
  // of the class `className`) that a folder move took from `src` to `dst`
  // (volume paths; `rs` to `rd` on the storage) name them under `dst` now:
  // each record file is rewritten (and flushed) in turn, so that a kill
  // leaves every record at one of the two names. A record at the new name
  // already, or gone (its upload ended), is left alone. Answers the first
  // error of a record that could not be rewritten (the others are).
  static Status followMoveInUploadRecords(const std::string& className,
                                          const std::vector<std::string>& localFiles, const std::string& src,
                                          const std::string& dst, const std::string& rs, const std::string& rd);
  // Whether the data file lies inside the uploads folder.
  bool isInUploadsFolder();
  // Points the entry at an existing data file (the restore of a record).
  void adoptLocalFile(const std::string& path);

 private:
  cacheObj(const std::shared_ptr<baseConnection>& connection, bool forWrite);

  const std::weak_ptr<baseConnection> connection_;
  // protected by the object's monitor
  bool _stopTransfer = false;
  bool _writeDelayed = false;
  bool _uploadRecorded = false;
  int _writesInProgress = 0;
  bool _useLocalFileDate = false;
  std::string localUrl_;
  cacheObjState _state;
  std::int64_t _uploadRetryCnt = 0;
  bool _waitingToRetry = false;
  bool _uploadRefused = false;
  bool _onlyHere = false;
  std::optional<std::string> _unencryptedPath;
  std::optional<std::string> _encryptedPath;
  std::optional<std::int64_t> _realFileSize;
  std::optional<FileAttributeDict> _oldAttributes;
  Time _lastAccess;
  CacheProgress _progress;
  // Plaintext regions of the encrypted block I/O, each starting on a block
  // boundary, and the identity of the local file they were taken from.
  std::optional<std::int64_t> _lastWriteOffset;
  std::optional<std::vector<std::uint8_t>> _lastWriteData;
  std::optional<std::int64_t> _lastReadOffset;
  std::optional<std::vector<std::uint8_t>> _lastReadData;
  struct PlaintextFileStamp {
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, modifiedNs = 0, changedNs = 0;
    friend bool operator==(const PlaintextFileStamp&, const PlaintextFileStamp&) = default;
  };
  std::optional<PlaintextFileStamp> _plaintextStamp;
  // their own locks
  VersionPin version_;
  const std::shared_ptr<std::atomic<bool>> spoiled_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> downloadRefused_{false};
  FarReadWindows farReads_;
  // protected by progressMu_
  RankedMutex progressMu_{lockRank::leaf, "cacheObj::progressMu_"};
  std::condition_variable_any progressCv_;
  bool downloading_;                       // state == downloadInProgress
  bool queued_ = false;                    // the download waits in the queue
  std::uint64_t copyGeneration_ = 0;       // data file emptied for a new version
  std::string copyEtag_;                   // the version of that generation's bytes
  bool copyLengthOnly_ = false;            // that generation's copy was checked for its length only
  std::atomic<std::uint64_t> copyGenerationNow_{0};  // copyGeneration_, also read without the lock
  std::uint64_t progressCount_ = 0;        // progress notes so far
  Time lastNote_{};                        // when the last one came
  std::uint64_t wakeUps_ = 0;              // wake-ups of the waiting reads so far
  std::multiset<std::int64_t> waitTargets_;  // lengths the waiting reads need
  std::shared_ptr<DataFile> waitFile_;     // a waiting read's file, for the notes
  // Wakes the waiting reads (progressMu_ not held).
  void wakeReads();
  // Helpers of the encrypted block I/O (the object's lock held).
  void dropBuffersIfFileChanged();
  void stampPlaintextBuffers(int fd);
  Result<std::vector<std::uint8_t>> readAndDecryptLocked(std::int64_t offset, std::int64_t length, CCrypto& crypto);
  Status fillGapWithEncryptedZeros(int fd, std::int64_t upTo, CCrypto& crypto);
  // The steps of encryptAndWrite.
  void mergeIntoRegionsInMemory(std::span<const std::uint8_t> data, std::int64_t offset);
  Status loadWriteRegion(int fd, std::span<const std::uint8_t> data, std::int64_t offset, CCrypto& crypto);
  Status writeRegionEncrypted(int fd, CCrypto& crypto);
};

}  // namespace korimo

// The engine proper: one connection object serves one remote store as one
// volume. It holds the attribute, listing and file caches, the work queues
// and timers, answers every filesystem request (as the FileSystemDelegate of
// its volume) and reaches the store through the remote primitives, which a
// backend class overrides.
//
// Locks (every one recursive, taken through synchronizedOn):
// - each MapTable is the lock of its own contents: cachedFiles (the file
//   cache and uploadsOnTheWire), removedOpenFiles (held alone, for a lookup
//   or a change), folderContentCache (also guards folderContentLoading,
//   folderContentProgress, recentChanges, listingSequence and
//   listingsUnderWay),
//   fsAttributesCache, waitingUploads, local2realNamesMap (guards both name
//   maps), encryptorPathMap (guards the cipher maps and the path sets);
// - mountLock serialises mount, unmount and the favourite step;
// - stopTransferLock guards the stop-transfer hand-over with transfers;
// - _lastWriteOperationLock guards _lastWriteOperation.
// Lock order: docs/locking.md.
//
// Life: made by its class's factory (ConnectionClass::connectionForOptions)
// and held by shared_ptr. close() takes the volume down; the destructor only
// stops the sweep timer and never waits, so the last reference may drop on
// any thread, a request or queue thread of this very connection included.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/ConnectionClass.h"
#include "engine/ConnectionOptions.h"
#include "engine/MapTable.h"
#include "engine/MovePlan.h"
#include "engine/baseMount.h"
#include "engine/CryptTypes.h"
#include "foundation/DispatchTimer.h"
#include "foundation/FileSystemAttributes.h"
#include "foundation/ListingProgress.h"
#include "foundation/OperationQueue.h"
#include "foundation/PooledQueue.h"
#include "foundation/WakeSignal.h"
#include "foundation/RankedMutex.h"

namespace korimo {

class cacheObj;
class CCrypto;
struct RecordedMove;
class RunningMove;
struct MoveAttemptResult;
class RemovedFileContent;
class VersionPin;
struct WriteCacheMove;
enum class CWCStatus : std::uint8_t;
class FuseMount;

// An attributes entry the engine made itself for a local change.
class abstractFileAttributes : public fileAttributes {
 public:
  using fileAttributes::fileAttributes;
};

// The progress callback of a transfer: (bytes so far, bytes in all) -> go on.
using TransferProgress = std::function<bool(std::int64_t done, std::int64_t total)>;

// Tells whether an attributes entry is of the class a caller asks for; an
// empty test accepts every entry.
using AttributesKind = std::function<bool(const fileAttributes&)>;

// A change set of a poll: remote path -> new attributes, or null for removed.
using PathSet = std::map<std::string, std::shared_ptr<fileAttributes>>;

class baseConnection : public baseMount, public std::enable_shared_from_this<baseConnection> {
 public:
  ~baseConnection() override;
  baseConnection(const baseConnection&) = delete;
  baseConnection& operator=(const baseConnection&) = delete;

  // ---- identity --------------------------------------------------------
  // The class object of this connection.
  virtual const ConnectionClass& connectionClass() const;
  std::string className() const { return connectionClass().className(); }
  // The settings the connection was made from (base: null).
  virtual ConnectionOptions options() const { return nullptr; }
  // Same class and equal options by the class's optionsEqual.
  bool isEqual(const baseConnection& other) const;
  std::size_t hash() const;
  bool hasOptions(const ConnectionOptions& options) const;

  // ---- mount state (mounting, unmounting) -------------------------------
  bool isMounted() const override;
  bool mount() override;
  void unmount() override;
  std::int64_t mountWithHVD() override;
  // The volume's name (base: the class name).
  std::string volumeName() const override { return className(); }
  // The secret-store service under which this connection keeps its saved
  // folder passwords (one item per folder path); empty when it keeps none.
  virtual std::string keychainServiceName() const { return {}; }
  std::shared_ptr<FileSystemDelegate> mountDelegate() override { return weak_from_this().lock(); }
  // Takes the volume down for good and stops transfers; after it the object
  // can be dropped from any thread. Safe to call more than once.
  virtual void close();
  // The sidebar-favourite step run 1 s after the volume was reported
  // mounted; the caller holds mountLock.
  void addFavoriteAfterMount();
  // Re-sends this volume's badges to the file-manager server.
  virtual void republishBadges();
  bool mountViaUI() const { return mountViaUI_.load(); }
  void setMountViaUI(bool value) { mountViaUI_.store(value); }
  std::optional<std::string> favoritesItem() const;
  // The FUSE layer object serving this volume, when mounted through it.
  std::shared_ptr<FuseMount> fuse() const;
  // Whether a mount of this connection is under way (set under mountLock
  // for the whole of it): its volume is not there yet, and notices about
  // its path are of the volume before.
  bool volumeComingUp() const { return volumeComingUp_.load(); }

  // ---- filesystem entry points (answers to the kernel) ------------------
  KORIMO_FILE_SYSTEM_DELEGATE_OVERRIDES
  Result<std::vector<std::string>> folderContents(const OptionalPath& path, bool& complete) override;
  void attachOpenFile(const OptionalPath& path, UserData* userData) override;
  // fsync: a pending change of the file (its upload file and its record)
  // is flushed to the local disk, and the flush noted in the record.
  Status synchronizeFile(const OptionalPath& path, const UserData* userData) override;
  // Holds the open file of `userData` to the version of the copy of `path`
  // there is now, if any (the kernel may answer its reads from pages of
  // that copy without asking).
  void holdToCurrentCopy(const std::string& path, const UserData* userData);
  Status removeOpenItem(const OptionalPath& path, const OptionalPath& keptPath) override;

  // ---- attributes and listings ------------------------------------------
  Result<std::shared_ptr<fileAttributes>> requireItemAttributes(const std::string& path) override;
  Result<std::shared_ptr<fileAttributes>> requireItemAttributes(const std::string& path,
                                                                const AttributesKind& kind);
  void setRootAttributes(const std::shared_ptr<fileAttributes>& attributes) override;
  std::shared_ptr<folderContent> cachedFolderContent(const std::string& path) override;
  // The attributes the parent's listing gives for `path` (remote path);
  // loads the parent's listing when none is cached, or when it expired and
  // `reloadIfExpired` is set and it does not show the name (one that shows
  // it answers at once and is loaded anew in the background,
  // HeldListings.cpp). Never throws: errors go to `error` when given.
  // `kind`, when given, accepts only entries of one class (the entry of
  // another class answers none, with ENOENT in `error` when that is empty).
  virtual std::shared_ptr<fileAttributes> listedAttributes(const std::string& path,
                                                           bool reloadIfExpired = false,
                                                           Error* error = nullptr,
                                                           const AttributesKind& kind = {});
  // The listing of a remote folder, loaded on fuseTimeoutQueue. The caller
  // waits as long as pages keep arriving: EIO only when none has arrived
  // for listingStallTimeout (see ListingProgress.h).
  Result<std::shared_ptr<folderContent>> loadFolderContentWithTimeout(const std::string& path);
  // A folder's listing for its names: a fresh one as above, or, when the
  // one held here expired, the fresh one if it comes within a moment and
  // else the held one (HeldListings.cpp).
  Result<std::shared_ptr<folderContent>> heldOrFreshListing(const std::string& path);
  // Starts a load of the folder's listing on fuseTimeoutQueue unless one
  // is under way; nobody waits for it.
  void refreshListingInBackground(const std::string& path);
  // The names of a folder: the remote listing merged with local-only files.
  // The types the folder's held listing and the files made here give its
  // entries (ListedTypes.cpp).
  std::vector<std::optional<FileType>> knownTypesIn(const OptionalPath& path,
                                                    const std::vector<std::string>& names) override;
  std::vector<std::string> folderEntryNames(const std::string& localPath,
                                            const std::string& realPath,
                                            const std::shared_ptr<folderContent>& content);
  virtual bool disableThumbnails();
  // Whether the storage can hold an item at `realPath` (a folder when
  // `isFolder`): ENAMETOOLONG when the name it would be stored under is
  // longer than the storage takes. Checked before a create, mkdir, symlink
  // or rename reaches the storage. Base: every path fits.
  virtual Status storageHoldsPath(const std::string& /*realPath*/, bool /*isFolder*/) { return {}; }
  virtual bool encryptionEnabled() const { return false; }
  virtual bool canEncryptPath(const std::string& path) const;
  // Whether AppleDouble "._" files are neither stored nor listed.
  bool noAppleDouble();

  // ---- invalidation and polling -----------------------------------------
  virtual void invalidateRemovedItem(const std::string& path);
  virtual void invalidateChangedItem(const std::string& path,
                                     const std::shared_ptr<fileAttributes>& attributes);
  // Changes found remotely since the last poll (base: none).
  virtual PathSet newPathSet();
  // One cheap request to the service, made by the change poll while the
  // service is taken for out of reach: its answer (reported by the S3
  // client to the service-link watch) ends the outage with no use of the
  // volume. Base: nothing (a remote without a service).
  virtual void askService() {}
  void applyDelta();
  // Gives back the listings that expired staleListingKeepTime ago or more
  // and are not being read (listings/StaleListings.cpp); the poll timer
  // calls it with applyDelta.
  void dropStaleListings();
  virtual void notifyFinderOfChanges(const std::vector<std::string>& paths);
  // Drops the pages of the file at remote path `r` that the kernel keeps,
  // on either route (FUSE layer or HVD), so that nothing read of a copy
  // found wrong is served again from them. Never blocks the caller: the
  // kernel is told on notify_changes_queue (never from inside a request,
  // whose pages the kernel may hold locked).
  void dropKernelPages(const std::string& r);
  // The file at volume path `p` (remote `r`; none: the path of `r`) is
  // another client's version now, the version `gone` (its ETag, "" when
  // not known) having gone: the
  // kernel gets a new inode for it, so that files opened on the old version
  // answer EIO rather than the new one's pages or size, and new opens read
  // no page of the old; once per version gone (KernelAdapters.h renewItem).
  void renewKernelItem(const std::optional<std::string>& p, const std::string& r, std::string gone);
  Time lastWriteOperation();
  void stampLastWriteOperation(Time when);

  // ---- file cache bookkeeping (bodies come with the file operations) ----
  std::shared_ptr<cacheObj> cachedFile(const std::string& path);
  // Drops the cached copy of `path` when its remembered remote attributes
  // differ from `newAttributes`.
  virtual void checkCacheFileChange(const std::string& path, const FileAttributeDict& newAttributes);
  // Drops (or re-keys to `newPath`) the cache entry of `path`; the caller
  // holds the cachedFiles lock.
  void updateCachedFileEntry(const std::string& path, bool drop,
                             const std::optional<std::string>& newPath = std::nullopt);
  // Re-keys the cache entry of `path` to `newPath` (drop false) or drops it;
  // takes the cachedFiles lock itself.
  virtual void renameCachedFile(const std::string& path, const std::string& newPath, bool drop = false);

  // ---- reads through the download cache ---------------------------------
  // The entry a read of `path` (NFD) uses: the cached one while it holds a
  // complete copy, is downloading or holds local changes; else a new entry
  // whose download is queued (behind the ones running when N are). Null
  // when its cache file cannot be made. Takes the cachedFiles lock itself,
  // never across the attribute lookup that gives the object's size. With
  // `heldStart`, a new entry's download is not queued: the caller gets what
  // queues it there, and must run it (its reads wait for it meanwhile).
  std::shared_ptr<cacheObj> startDownload(const std::string& path, const std::string& realPath,
                                          std::function<void()>* heldStart = nullptr);
  // Queues the download job of `entry` on downloadQueue; returns at once.
  void enqueueDownload(const std::string& path, const std::shared_ptr<cacheObj>& entry,
                       std::function<void(const std::optional<Error>&)> completion);
  // The download job: fetches the object into the entry's local file (a
  // failure removes the file) and calls `completion` exactly once.
  void downloadFile(const std::string& path, const std::shared_ptr<cacheObj>& entry,
                    const std::function<void(const std::optional<Error>&)>& completion);
  // Fetches the object `realPath` into the entry's data file, tied to the
  // entry's version pin; when the object changes meanwhile, empties the file
  // and starts over on the new version (a few times at most). `goOn` is the
  // transfer's progress block.
  Status downloadIntoEntry(const std::string& realPath, const std::shared_ptr<cacheObj>& entry,
                           const TransferProgress& goOn);
  // After the version a download was tied to was found gone: reads the
  // folder's listing again and gives the entry the current version's size
  // and attributes (none when the listing cannot be had).
  void learnCurrentVersion(const std::string& realPath, const std::shared_ptr<cacheObj>& entry);
  // Keeps when `entry`'s version was found gone, for a later copy of the
  // same item (versionDrops).
  void noteVersionDrop(const std::shared_ptr<cacheObj>& entry);
  // The end of a download: the badge goes, then the entry's bookkeeping.
  void downloadFinished(const std::optional<Error>& error, const std::string& path,
                        const std::shared_ptr<cacheObj>& entry);
  // The entry becomes idle (a complete download records its size); a failed
  // download or a missing file takes it out of the cache. The caller holds
  // the cachedFiles lock.
  void finishDownloadEntry(const std::shared_ptr<cacheObj>& entry, const std::optional<Error>& error,
                           bool fileExists, const std::string& path);
  // The range of a read fetched from the remote side by a request of its
  // own (a read far ahead of a running download, or one whose download
  // stalled), of version `wanted` (the one the open file read before), or
  // without it of the version the entry's download brings: the count, 0 at
  // or past the entry's size; none when it could not be had (the read then
  // goes on with the download), with `versionLost` set when the object is
  // another version now. `answered`, when given, gets the answer's ETag.
  std::optional<long> readRangeRemotely(const std::shared_ptr<cacheObj>& entry, const std::string& realPath,
                                        char* buffer, std::size_t size, off_t offset, bool& versionLost,
                                        const std::string& wanted = std::string(), std::string* answered = nullptr);
  // A read waited its share of its time limit for the running download of
  // `entry` (the cached copy of `path`), which had `had` bytes in when the
  // wait began, brought `gained` more in `waited` seconds and still misses
  // `missing` bytes of the read's range. One that had none yet or gained
  // none (it started over meanwhile, say) is not judged.
  // A download that at that pace would not bring them within a whole call
  // time limit (callTimeLimitOnClock()) is replaced: the entry leaves the cache, so
  // that the next read starts a fresh download, and its transfer is told
  // to stop. One still waiting in the queue is never replaced. Answers
  // whether it was. Takes the cachedFiles lock.
  bool replaceSlowDownload(const std::string& path, const std::shared_ptr<cacheObj>& entry, std::int64_t missing,
                           std::int64_t had, std::int64_t gained, double waited);
  // Starts due uploads (the upload pump, run every second for every
  // connection).
  virtual void pumpWaitingUploads();

  // ---- writing: the write claim and the uploads --------------------------
  // Makes the file `p` (volume path, NFD) writable locally and answers its
  // entry, in writeInProgress, with its data file in the uploads folder. A
  // running upload of it is told to stop and waited for, a running download
  // is waited for (each at most transferWaitTimeout); an object that exists
  // remotely but has no cached copy is first downloaded into the new data
  // file, so that a partial write never loses the rest of its content; a
  // path that names no object gets an empty file. Errors: EPERM (connection
  // going away, locked folder, transfer did not stop), EACCES (the service
  // refused the content for good), EIO (download still running at the
  // limit, content not brought in, data file not placed in the uploads
  // folder), the lookup's error when existence cannot be told.
  // Call it with no lock held; it schedules nothing (the caller does). A
  // claimed entry comes back held (cacheObj::beginWrite): the caller ends
  // the hold once its change is on disk and its upload scheduled.
  // `needsBase`: the change keeps bytes of the copy (a write, a truncation
  // to some bytes). Such a claim of a copy checked for its length only
  // (cacheObj::copyLengthOnly) answers EIO: bytes no digest checked never
  // go back to the service under a change made here. A change that keeps
  // nothing of the copy (a truncation to nothing) needs no base.
  Result<std::shared_ptr<cacheObj>> claimForWrite(const std::string& p, bool needsBase = true);
  // Re-arms the debounced upload of `path` (or of `newPath`, the new name of
  // a moved pending file); `delay` replaces the computed quiet time. Without
  // `storeRecord` a moved file's stored record keeps its old name (a move
  // that can still fail: commitWriteCacheMoves stores it under the new one).
  virtual void scheduleUpload(const std::string& path, const std::optional<std::string>& newPath = std::nullopt,
                              std::optional<double> delay = std::nullopt, bool storeRecord = true);
  // Starts the upload of a due path whose entry is in writeInProgress.
  virtual void startUpload(const std::string& path);
  // Starts at once the uploads waiting at or below `folder` (a volume path)
  // and waits until every upload there has ended, so that none arrives
  // after a folder job in the form the folder had before it. Answers the
  // files whose upload did not end that way (it failed, waits for a retry,
  // or uploads were stopped); empty when every one was sent. Waits with no
  // lock held; the caller keeps new writes out of the folder meanwhile.
  std::vector<std::string> sendUploadsBelow(const std::string& folder);
  // Clears the bookkeeping of a finished or cancelled upload of `entry`
  // (which was registered under `path`).
  virtual void removeUpload(const std::shared_ptr<cacheObj>& entry, const std::string& path);
  // Removing the connection: entries waiting for or in upload, or whose
  // upload failed, leave the cache and their transfers stop. Unless the user
  // confirmed that the unsent changes may go, their data files and stored
  // pending-upload records are kept (the next start restores them) and a
  // log line names each; with the confirmation files and records go.
  // Answers the paths of the unsent changes. Takes the cachedFiles lock.
  std::vector<std::string> dropPendingUploads(bool userConfirmedDiscard = false);

  // ---- files removed while open -------------------------------------------
  // removeOpenItem takes what is here of the file at once (its copy with
  // local changes, its complete cached copy, the start of it a running
  // download brought, else nothing) without starting or waiting for a
  // download, stops a running download, removes the file as removeItem
  // does, takes the copy's name from the cache or uploads folder (so that
  // neither an upload nor the next start can bring it back) and keeps that
  // content under the kept name (RemovedFileContent). Reads, writes,
  // truncation, dates and attributes of the kept name then use that content
  // alone; its reads past what was kept answer EIO.
  // The content of a removed open file kept under `keptPath`, or null.
  std::shared_ptr<RemovedFileContent> removedOpenFile(const std::string& keptPath);
  // Lets the content kept under `keptPath` go; false when there was none.
  bool dropRemovedOpenFile(const std::string& keptPath);

  // ---- removing and moving: the write-cache check ------------------------
  // Settles the local copy of `path` before it is removed (`deleting`) or
  // moved (`moveToPath`, with `eMoveToPath` the destination's remote form):
  // drops or carries over a pending upload, stops a running upload (0.05 s
  // polls, at most transferWaitTimeout) or waits until the copy is idle
  // (0.1 s polls, at most daemonTimeout - 5 s), and answers how the caller
  // goes on. A folder move handles every cached entry below the folder.
  // Takes cachedFiles (and inside it a cacheObj, then stopTransferLock) for
  // short holds only; sleeps with no lock held.
  virtual CWCStatus check_write_cache(const std::string& path, bool wait, bool deleting,
                                      const std::optional<std::string>& moveToPath,
                                      const std::optional<std::string>& eMoveToPath,
                                      bool waitOnlyIfNonZero);
  // The same for a move that can still fail: every entry re-keyed to the
  // destination is recorded in `moves`, so that the move can keep
  // (commitWriteCacheMoves) or take back (undoWriteCacheMoves) the change.
  // A folder answers `transferring` as soon as an upload below it did not
  // stop (its entries re-keyed so far are in `moves`).
  CWCStatus checkWriteCacheForMove(const std::string& path, const std::string& moveToPath,
                                   const std::optional<std::string>& eMoveToPath,
                                   std::vector<WriteCacheMove>& moves);
  // Finishes a move that succeeded: entries that were filed under a
  // destination before it end their pending uploads.
  void commitWriteCacheMoves(std::vector<WriteCacheMove>& moves);
  // Takes back the re-keying of a move that failed, newest first: entries go
  // back under their old keys (pending ones due again there) and displaced
  // destination entries are filed again.
  void undoWriteCacheMoves(std::vector<WriteCacheMove>& moves);
  // A move of `from` to `to` (volume paths; remote ones `fromRemote` and
  // `toRemote`) that answered success turned back: the pending uploads it
  // took along (their local files `localFiles`) are filed under the old
  // names again, unless a new file took one meanwhile, and so is the cipher
  // of a moved encrypted folder with its saved password. Takes cachedFiles,
  // then encryptorPathMap, one at a time.
  void takeBackMovedItems(const std::string& from, const std::string& to, const std::string& fromRemote,
                          const std::string& toRemote, const std::vector<std::string>& localFiles);
  // Drops the cache entry of `path`, ending its pending or failed upload.
  // Takes the cachedFiles lock.
  void dropCachedFileWithUpload(const std::string& path);
  // Forgets the encryption state of a folder (locked, ciphers).
  void forgetEncryptedFolder(const std::string& path);
  // Brings the encryption bookkeeping of folder `p` (remote form `r`) in
  // line with its marker file; queued on DetectEncrypt only while
  // encryptionEnabled() answers true.
  void detectEncryptedFolder(const std::string& p, const std::string& r);
  // Moves the cipher of `oldPath` (in encryptorPathMap when `dataMap`, else
  // in nencryptorPathMap) and its badge to `newPath`; answers whether there
  // was one. The caller holds the encryptorPathMap lock, and carries the
  // saved password over (moveSavedFolderPassword) after releasing it.
  bool moveEncryptorEntries(bool dataMap, const std::string& oldPath, const std::string& newPath);
  // Carries the saved password of a moved encrypted folder to its new path.
  void moveSavedFolderPassword(const std::string& oldPath, const std::string& newPath);

  // ---- folder encryption (FolderCryptState.cpp, NameTranslation.cpp, ...) -
  // Everything below answers "not encrypted" (false, no cipher, the path
  // unchanged) while encryptionEnabled() answers false, except
  // isBeingEncryptedOrDecrypted and the explicit unlock, lock and password
  // operations. Folder paths are mount-relative ("/" is the volume root).
  //
  // The marker file and folder passwords:
  // The contents of a new marker: the 73-byte verifier, then the hint's
  // UTF-8 bytes; none when no cipher can be made (an empty password).
  static std::optional<std::string> makeMarkerData(const std::string& password, bool encryptNames,
                                                   const std::string& hint);
  // The hint of the folder's marker ("" when there is none or it cannot be
  // read); at most maxHintLength bytes, never a partial character.
  virtual std::string readPasswordHint(const std::string& path);
  // The folder's cipher and names mode when the password opens its marker;
  // else why not (FolderKey). Neither touches the saved password: a marker
  // that is missing, damaged or refuses it may be mended, and the saved
  // password may be all that opens the folder then.
  virtual FolderKey checkFolderPassword(const std::string& path, const std::string& password);
  FolderKey testFolderPassword(const std::string& path, const std::string& password);
  virtual std::optional<std::string> savedFolderPassword(const std::string& path);
  // Stores, replaces or (none) deletes the folder's saved password.
  virtual void setSavedFolderPassword(const std::string& path, const std::optional<std::string>& password);

  // The state tests (exact: the folder itself only, not what lies below).
  bool isBeingEncryptedOrDecrypted(const std::string& path, bool exact = false);
  bool isInLockedFolder(const std::string& path, bool exact = false);
  bool isInEncryptedFolder(const std::string& path, bool exact = false);
  bool isInNameEncryptedFolder(const std::string& path, bool exact = false);
  // The innermost unlocked names-encrypted folder holding the path.
  std::optional<std::string> nameEncryptedRoot(const std::string& path);
  // Lock and unlock. unlockFolder takes the saved password when none is
  // given and answers whether the folder is now unlocked by this call. When
  // the saved password does not open the folder because its marker is
  // missing, damaged or refuses it, the folder is shown locked, the user is
  // told, and the password stays saved; a folder that holds nothing
  // encrypted any more (decrypted elsewhere) forgets it.
  virtual bool unlockFolder(const std::string& path, const std::optional<std::string>& password);
  // The saved password did not open the folder (`key` says why): locks the
  // folder and tells the user, or forgets the password of a folder left
  // with nothing encrypted.
  void keepSavedPasswordLocked(const std::string& path, const FolderKey& key);
  // A new file or folder at `p` while a job converts its folder: EROFS (it
  // would arrive in neither form, or in the wrong one). Programs only see a
  // read-only file system, so the user is told why, once per job.
  Error newItemRefusedByJob(const std::string& p);
  virtual void lockFolder(const std::string& path);
  // Drops idle cached copies below the folder and tells the file manager.
  virtual void refreshFolder(const std::string& path);
  // Unlocks every folder with a saved password (after a mount).
  virtual void unlockSavedFolders();
  // At the start, after unlockSavedFolders: each folder encryption of this
  // connection that a kill cut short (UnfinishedEncryptions.h) runs again
  // when the folder is open with its saved password; otherwise the user is
  // told which folder holds files not encrypted yet.
  void finishUnfinishedEncryptions();
  // Removes the markers, state and saved passwords of the encrypted
  // folders registered strictly inside the folder.
  virtual void clearNestedEncryption(const std::string& path);
  // State steps; the caller holds the encryptorPathMap lock.
  void registerUnlockedFolder(const std::string& path, bool namesEncrypted, const std::shared_ptr<CCrypto>& crypto);
  void markFolderLocked(const std::string& path);
  void dropFolderCryptState(const std::string& path);
  void updatePathSet(bool add, const std::string& path, CryptPathSet set);
  void endFolderProcessing(const std::string& path);
  // Unlocked data-only folders, then unlocked names-encrypted folders, then
  // locked folders (takes the encryptorPathMap lock itself).
  std::vector<std::string> registeredCryptFolders();
  // Folder jobs of this volume never overlap: a start takes its folder for
  // itself before it changes anything on the service, and is refused while
  // a running job or another start holds that folder, one inside it or one
  // around it; it gives the folder back once its job (or its failure) has
  // ended. A job refuses to run over a folder that another job or another
  // start holds. Each takes the encryptorPathMap lock itself.
  bool reserveCryptJob(const std::string& path);
  void releaseCryptJob(const std::string& path);
  // Whether a running job or a start holds the folder, one inside it or one
  // around it.
  bool cryptJobNear(const std::string& path);
  // The job's own entry into encryptingPaths or decryptingPaths: false when
  // another job, or a start other than one of this folder, holds the
  // folder, one inside it or one around it. The caller holds the
  // encryptorPathMap lock.
  bool enterCryptJob(const std::string& path, CryptPathSet set);

  // Names: between the path the volume shows (local) and the object path
  // on the service (real).
  std::shared_ptr<CCrypto> encryptorForPath(const std::string& path);
  // The stored form of one name inside a names-encrypted folder.
  Result<std::string> encodedFileName(const std::string& name, const std::shared_ptr<CCrypto>& crypto);
  // Whether a new item (create, mkdir, symlink, rename destination) may
  // take the name of `path` inside an unlocked encrypted folder: EINVAL for
  // a name ending in an encrypted suffix, ENAMETOOLONG in a names-encrypted
  // folder for a name whose stored form is longer than a name may be;
  // success outside encrypted folders. Checked before anything is made.
  Status encryptedFolderTakesName(const std::string& path);
  // Whether `path`, inside an unlocked encrypted folder, is the stored form
  // of an item the folder shows under another name (a lookup of it finds
  // nothing): a ".mountencr" name where names are plain, a ".mountencr2"
  // name that decodes to a usable name where they are encrypted.
  bool namesStoredFormOfOtherItem(const std::string& path);
  // The shown form of a stored name; a name that is not in the encrypted
  // form, or whose decoding is no usable name, is answered unchanged.
  virtual std::string decodedFileName(const std::string& name, const std::shared_ptr<CCrypto>& crypto);
  // newItem: the form a new item gets; else the existing object's (ENOENT
  // when neither form is listed). isFolder: folders never get "mountencr".
  Result<std::string> realPathForLocalPath(const std::string& path, bool newItem = false,
                                           std::optional<bool> isFolder = std::nullopt,
                                           const std::shared_ptr<CCrypto>& crypto = nullptr);
  std::string localPathForRealPath(const std::string& path, const std::shared_ptr<CCrypto>& crypto = nullptr,
                                   std::optional<bool> namesEncrypted = std::nullopt);
  // Remembers a pair; answers the real path to use, none when both are equal.
  std::optional<std::string> recordRealPath(const std::string& localPath, const std::string& realPath);
  // Forgets the pair of a real path (takes the local2realNamesMap lock).
  void forgetNamePair(const std::string& realPath);

  // The folder jobs. Each runs on the calling thread until it is done.
  // The walker answers the files to convert and every folder it could not
  // list; a job with such a folder is not complete.
  virtual CryptWalk listFolderForCrypt(const std::string& rootPath, const std::string& folderPath, bool forEncrypt,
                                       bool forDecrypt, const std::shared_ptr<CCrypto>& crypto, bool encryptNames);
  virtual CryptJobReport encryptFolder(const std::string& path, bool encryptNames, CryptProgressBlock progress);
  virtual CryptJobReport decryptFolder(const std::string& path, const std::shared_ptr<CCrypto>& crypto,
                                       bool namesEncrypted, CryptProgressBlock progress);

  // ---- remote primitives (a backend overrides them) ---------------------
  virtual Result<std::shared_ptr<fileAttributes>> remoteUpload(const std::string& localFile,
                                                               const std::string& remotePath,
                                                               TransferProgress progress);
  // As remoteUpload, but only where the service holds no object yet: EEXIST,
  // with nothing stored, when one is there. A service that does not honour
  // the condition stores the file as remoteUpload does. Base: remoteUpload.
  virtual Result<std::shared_ptr<fileAttributes>> remoteUploadIfAbsent(const std::string& localFile,
                                                                       const std::string& remotePath,
                                                                       TransferProgress progress);
  // As remoteUpload, but only over the version `etag` of the object (an
  // ETag as a reply header names it): ESTALE when another version is there
  // now, ENOENT when none is, with nothing stored. A service that does not
  // honour the condition stores the file as remoteUpload does. Base:
  // remoteUpload.
  virtual Result<std::shared_ptr<fileAttributes>> remoteUploadOverVersion(const std::string& localFile,
                                                                          const std::string& remotePath,
                                                                          const std::string& etag,
                                                                          TransferProgress progress);
  // The object into `localFile`. With a `version` pin it reads only the
  // pinned version (pinning the one it gets when none is) and goes on from
  // the bytes the file holds when one is pinned; ESTALE when the object is
  // another version now (a pin it had is dropped) or another one was pinned
  // meanwhile. Without, the whole current object into an emptied file. A
  // complete copy whose bytes disagree with the version answers EIO marked
  // as such (isCopyDisagreement).
  virtual Status remoteDownload(const std::string& remotePath, const std::string& localFile,
                                TransferProgress progress, VersionPin* version = nullptr);
  // Bytes [offset, offset + length) of the remote object, straight into
  // `buffer`: their count, fewer where the object ends, 0 past its end.
  // With a `version` pin as remoteDownload: only of that version, ESTALE
  // otherwise. Base: ENOTSUP (reads then wait for the whole download).
  virtual Result<std::size_t> remoteReadRange(const std::string& remotePath, std::int64_t offset,
                                              std::size_t length, char* buffer, VersionPin* version = nullptr);
  virtual Result<std::shared_ptr<fileSystemAttributes>> remoteFileSystemAttributes(const std::string& path);
  virtual Result<std::shared_ptr<folderContent>> remoteContentsOfDirectory(const std::string& path);
  virtual Status remoteRemoveDirectory(const std::string& path);
  virtual Status remoteRemoveItem(const std::string& path);
  // Removes the object only while it is still the version `etag` (the
  // ETag a download of it pinned, quoted or not): ESTALE, with nothing
  // removed, when it is another version now or no version was given; ENOENT
  // when it is gone. Base: remoteRemoveItem (no versions known).
  virtual Status remoteRemoveItemIfVersion(const std::string& path, const std::string& etag);
  virtual Result<std::shared_ptr<fileAttributes>> remoteMoveItem(const std::string& source,
                                                                 const std::string& destination);
  virtual Result<std::shared_ptr<fileAttributes>> remoteCreateDirectory(
      const std::string& path, const std::optional<FileAttributeDict>& attributes);
  virtual Result<std::shared_ptr<fileAttributes>> remoteSetAttributes(
      const std::optional<FileAttributeDict>& attributes, const std::string& path);
  virtual Result<std::string> remoteDestinationOfSymbolicLink(const std::string& path);
  virtual Result<std::shared_ptr<fileAttributes>> remoteCreateSymbolicLink(
      const OptionalPath& path, const OptionalPath& destination);
  // Aborts a multipart upload that an earlier run left open (bucket, key
  // and id as the storage client reported them). ENOTSUP without a backend.
  virtual Status remoteAbortMultipartUpload(const std::string& bucket, const std::string& key,
                                            const std::string& uploadId);

  // ---- remote moves that outlive their request (engine/moves/RecordedMoves.cpp)
  // What the backend needs to carry the move of `rs` to `rd` on after a
  // restart (its bucket, keys and the objects' versions); an error refuses
  // the move before anything changed. Base: no plan.
  virtual Result<std::optional<MovePlan>> remoteMovePlan(const std::string& rs, const std::string& rd);
  // The same without listing what a folder holds: its plan names its keys
  // only (MovePlan::listed false), and the move's first attempt lists it
  // before anything moves, so that a rename of a folder of any size is
  // answered once its record is written. Base: remoteMovePlan.
  virtual Result<std::optional<MovePlan>> remoteMoveKeys(const std::string& rs, const std::string& rd);
  // Makes the storage's folder `path` (remote path) even when a listing
  // shows it already (a folder made at a running move's old name). Base:
  // remoteCreateDirectory.
  virtual Status remoteCreateFolderMarker(const std::string& path);
  // Runs one attempt of a planned move (RunningMove.h: its record, the
  // request waiting for a first attempt, the turn round); run again after a
  // crash, it moves what is left. Answers what the attempt did
  // (MoveAttemptResult.h); the running move decides what follows. Base:
  // remoteMoveItem, whose failure moved nothing.
  virtual MoveAttemptResult remoteMoveAsPlanned(RunningMove& move);
  // Moves the item `rs` (a folder when `folder`) to `rd` (remote paths;
  // `src` and `dst` the names the volume shows for them) as a step of a
  // folder job, on the calling thread: recorded before any object moves,
  // like a rename, so that a move cut short by a kill is carried on at the
  // next start instead of leaving the item split between both names. A
  // move that may have moved objects and did not end is carried on in the
  // background and answers EINPROGRESS; one that moved nothing answers its
  // error. Without a plan of the backend: remoteMoveItem.
  Result<std::shared_ptr<fileAttributes>> moveItemForJob(const std::string& rs, const std::string& rd,
                                                         const std::string& src, const std::string& dst, bool folder);
  // Reads this connection's move records (MoveJournal.h) and carries each
  // one on in the background (RunningMove::resume); pending uploads below a moved folder's old
  // name follow it. Once per connection object; every start path reaches it
  // (the mount, and the restore of pending uploads).
  void resumeRecordedMoves();
  // Whether a running move's source or destination is `path`, lies inside
  // it or holds it (volume paths): such a path is neither moved nor removed
  // until that move has ended.
  bool touchesRunningMove(const std::string& path) const;
  // Waits until no running move touches `path` (as above), for as long as
  // the running moves keep moving on: a removal or a move there joins the
  // queue behind them. False (the caller answers EBUSY) once none moved on
  // for transferWaitTimeout, or the call's deadline passed.
  bool waitOutRunningMoves(const std::string& path) const;
  // Whether `path` lies at or inside a running move's source or
  // destination: its upload waits until the move has ended.
  bool isInsideRunningMove(const std::string& path) const;
  // The remote path (and encrypted remote path) of the stored pending
  // upload of `localFile`, recorded for `path`, once the running moves have
  // ended: only an upload that a move took along follows it.
  std::pair<std::string, std::optional<std::string>> pathAfterRunningMoves(
      const std::string& path, const std::optional<std::string>& encryptedPath, const std::string& localFile) const;
  // Whether the stored pending upload of `localFile` belongs to a file that
  // a running move (not turned back) replaces: that upload must not go.
  bool uploadReplacedByRunningMove(const std::string& localFile) const;
  // The running move whose old name `path` is, or lies inside (volume
  // paths): what is made there now is a new item at that name.
  std::optional<RecordedMove> runningMoveLeaving(const std::string& path) const;

  // ---- fields (names as the engine has always called them) --------------
  std::shared_ptr<DispatchTimer> garbageTimer;
  const std::shared_ptr<SerialQueue> garbageQueue;
  MapTable<std::shared_ptr<cacheObj>> cachedFiles{lockRank::cachedFiles, "cachedFiles"};
  // The remote paths whose upload may be on the wire now (sent, its answer
  // not yet in), one element per running upload: a new upload of the same
  // object waits for it, or the older content could land last.
  std::multiset<std::string> uploadsOnTheWire;  // guarded by cachedFiles
  // The local files of pending uploads a folder move took to their new
  // name, until their upload ends: another client may write that name
  // while the move runs, so their upload goes only over what it replaces
  // (engine/uploads/UploadJob.h, UploadBase).
  std::set<std::string> uploadsCarriedByMoves;  // guarded by cachedFiles
  // When a version of each item (volume path) was last found gone
  // (VersionPin::nextEvent), kept past the cache entry that found it: a
  // copy made anew for the item takes it over, so that a file opened before
  // then, which the kernel may have answered from the old version's pages,
  // reads nothing of the new one. Few (versions found gone while read); the
  // oldest go beyond kKeptVersionDrops.
  MapTable<std::uint64_t> versionDrops{lockRank::leaf, "versionDrops"};
  static constexpr std::size_t kKeptVersionDrops = 4096;
  MapTable<std::shared_ptr<RemovedFileContent>> removedOpenFiles{lockRank::leaf,
                                                                 "removedOpenFiles"};  // kept name -> content
  MapTable<std::shared_ptr<folderContent>> folderContentCache{lockRank::folderContentCache, "folderContentCache"};
  std::vector<std::string> folderContentLoading;  // guarded by folderContentCache
  // The pulse of each load in folderContentLoading, for the callers that
  // wait for another thread's load of the same folder.
  std::map<std::string, std::shared_ptr<ListingProgress>> folderContentProgress;  // guarded by folderContentCache
  // See noteRecentChange: remote path -> what was made of the item here and
  // when (in listingSequence steps); the listing reads under way, by the
  // step at which each began.
  struct RecentChange {
    std::shared_ptr<fileAttributes> attributes;  // none: removed
    std::uint64_t at = 0;
  };
  std::map<std::string, RecentChange> recentChanges;  // guarded by folderContentCache
  std::uint64_t listingSequence = 0;                  // guarded by folderContentCache
  std::multiset<std::uint64_t> listingsUnderWay;      // guarded by folderContentCache
  MapTable<std::shared_ptr<fileSystemAttributes>> fsAttributesCache{lockRank::fsAttributesCache, "fsAttributesCache"};
  MapTable<Time> waitingUploads{lockRank::waitingUploads, "waitingUploads"};
  MapTable<std::shared_ptr<CCrypto>> encryptorPathMap{lockRank::encryptorPaths, "encryptorPathMap"};
  MapTable<std::shared_ptr<CCrypto>> nencryptorPathMap{lockRank::encryptorPaths, "nencryptorPathMap"};   // guarded by encryptorPathMap
  MapTable<std::string> real2localNamesMap{lockRank::nameMaps, "real2localNamesMap"};               // guarded by local2realNamesMap
  MapTable<std::string> local2realNamesMap{lockRank::nameMaps, "local2realNamesMap"};
  std::set<std::string> lockedPaths;                      // guarded by encryptorPathMap
  std::set<std::string> encryptingPaths;                  // guarded by encryptorPathMap
  std::set<std::string> decryptingPaths;                  // guarded by encryptorPathMap
  std::set<std::string> processingPath;                   // guarded by encryptorPathMap
  std::set<std::string> reservedCryptPaths;               // guarded by encryptorPathMap
  // The running jobs' folders whose user was told why a new item is
  // refused (once per job).
  std::set<std::string> jobRefusalsTold;                  // guarded by encryptorPathMap
  const std::shared_ptr<fileAttributes> rootAttribute;    // its own lock
  // Notified after every change that a wait for a transfer of this
  // connection may wait for: an entry's state or stop flag, a stop of all
  // transfers, an upload leaving uploadsOnTheWire or its queue.
  WakeSignal transfersChanged;
  StopFlag stopDownloads{transfersChanged};
  // The process-clock time (ticks since 1970) of the last start, move or end
  // of a download of this connection: reads whose download waits in the
  // queue see the queue move by it.
  std::atomic<std::uint64_t> downloadMoves{0};
  StopFlag stopUploads{transfersChanged};
  // Uploads of this connection waiting out the pause before their next
  // attempt: they hold no place of uploadQueue meanwhile (RetryPauses).
  std::atomic<std::size_t> uploadsPausedForRetry{0};
  Monitor mountLock{lockRank::mount, "mountLock"};
  Monitor stopTransferLock{lockRank::stopTransfer, "stopTransferLock"};
  const std::shared_ptr<OperationQueue> deltaQueue;        // "Delta queue", 1
  const std::shared_ptr<OperationQueue> downloadQueue;     // "Download queue", N
  const std::shared_ptr<OperationQueue> uploadQueue;       // "Upload queue", 3N
  const std::shared_ptr<OperationQueue> fuseTimeoutQueue;  // "fuse timeout fix queue", 5N
  const std::shared_ptr<OperationQueue> DetectEncrypt;     // "Detect encrypted folders queue", 2
  const std::shared_ptr<SerialQueue> notify_changes_queue; // "notifyChanges queue"
  const std::string tmp_notify_file;

 protected:
  // init(options:): subclasses set their own fields, then this runs. The
  // sweep timer starts in start(), called by the class's makeConnection once
  // the object is owned by a shared_ptr.
  explicit baseConnection(const ConnectionOptions& options);
  // Second step of construction: starts the hourly cache sweep.
  void start();
  // The hourly cache sweep: idle cached copies not read for
  // cachedFileMaxIdleTime leave the cache (their local files go with them).
  virtual void sweepCachedFiles();
  // The load of one listing behind loadFolderContentWithTimeout; runs only
  // on fuseTimeoutQueue. Answers the cached listing while it is fresh, else
  // asks the remote side and reconciles the answer with the old listing.
  // Always clears the folder's loading mark.
  Result<std::shared_ptr<folderContent>> loadFolderContent(const std::string& path);

  // Changes made here that a listing read meanwhile may not show yet: every
  // item changed (attributes) or removed (none) through this connection
  // while a listing is read is kept in recentChanges until no listing that
  // began before the change is under way. A listing that began before it
  // shows the change, whatever it read for that name. These run under the
  // folderContentCache lock, which the caller holds.
  void noteRecentChange(const std::string& path, std::shared_ptr<fileAttributes> attributes);
  // Marks the start of a listing read (the mark to hand to the two below
  // and, once the listing is stored or failed, to endListingRead).
  std::uint64_t beginListingRead();
  // A change is kept only while a listing read that began before it is
  // under way: any later listing shows it anyway.
  void endListingRead(std::uint64_t began);
  // Puts the changes made since `began` to the items of `folder` into
  // `listing`, and forgets those made before it (`listing` shows them).
  void applyRecentChanges(const std::string& folder, folderContent& listing, std::uint64_t began);
  // Whether `path` was changed or removed here since `began`.
  bool changedSince(const std::string& path, std::uint64_t began) const;
  // invalidateRemovedItem for an item a listing begun at `began` no longer
  // shows, unless it was changed here since (then the listing is older
  // than the change).
  void invalidateVanishedItem(const std::string& path, std::uint64_t began);
  // The body of both: `vanishedSince` set for a listing's vanished item,
  // which is not a change made here.
  void dropItem(const std::string& path, std::optional<std::uint64_t> vanishedSince);

  friend class ConnectionClass;
  friend class BaseConnectionClass;

 private:
  std::atomic<int> _noAppleDouble{-1};  // -1 not read yet, else 0 or 1
  std::atomic<int> _disableThumbnails{2};
  Monitor _lastWriteOperationLock{lockRank::lastWriteOperation, "_lastWriteOperationLock"};
  Time _lastWriteOperation;            // guarded by _lastWriteOperationLock
  std::atomic<bool> mountViaUI_{false};
  std::atomic<bool> movesResumed_{false};
  std::atomic<bool> volumeComingUp_{false};
  mutable RankedMutex handlesMu_{lockRank::connectionHandles, "handlesMu_"};
  // protects the following
  std::shared_ptr<FuseMount> _fuse;
  std::optional<std::string> favoritesItem_;
  bool closed_ = false;
};

}  // namespace korimo

// The engine's connection to the storage service. One object serves one
// saved connection: the account's bucket list ("remotePath" "/", one folder
// per bucket at the top), one bucket ("/bucket") or a folder inside a bucket
// ("/bucket/folder/..."). It maps volume paths to a bucket and an object key,
// answers the engine's remote primitives through one S3 adapter per bucket,
// and owns the process-wide backend state through its class object
// (korimoConnectionClass()).
//
// Locks:
// - bucketConnectionsLock guards bucketConnections (the per-bucket adapters)
//   and s3Clients; it is never held across a request.
// - bucketsLock guards `buckets` (bucket listings may run at once).
// - availableBucketsLock() (BackendState.h) guards availableBuckets() and
//   every access to sharedCredentials(); held only for reads and writes of
//   them, never across the re-login's exchange.
// - The key renewal (KeyRenewal.cpp) lets one re-login run at a time under
//   its own lock; threads that need new keys wait for it (bounded) instead
//   of for availableBucketsLock. Its back-off state has a leaf lock.
// - bucketSettingsLock() guards savedBucketSettings().
// Lock order: docs/locking.md.
// basePath, fsoptions and useCustomEndpoint are fixed at construction;
// fsChecked and bucketsLoaded are atomics.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/AS3Connection.h"
#include "backend/KorimoDirectoryContent.h"
#include "backend/KorimoFileAttributes.h"
#include "backend/ReloginBackoff.h"
#include "backend/S3FileObject.h"
#include "backend/ServiceDomain.h"
#include "engine/ConnectionClass.h"
#include "engine/baseConnection.h"
#include "foundation/Monitor.h"

namespace korimo {

inline constexpr const char* remotePathKey = "remotePath";
inline constexpr const char* bucketSettingsDefaultsKey = "KorimoConnections";
inline constexpr const char* availableBucketsDefaultsKey = "Available Backets";
inline constexpr const char* hasSeenSignUpKey = "HasSeenSignUp";
inline constexpr const char* korimoClassName = "KorimoConnection";
// Name prefixes of the two special bucket kinds.
inline constexpr const char* plainBucketPrefix = "korimo--cloud-";
inline constexpr const char* immutableBucketPrefix = "korimo-immutable-cloud-";
// The longest object key (UTF-8 bytes) the service holds.
inline constexpr std::size_t maxObjectKeyBytes = 1024;

class KorimoConnection : public baseConnection {
 public:
  // init(options:): null when the settings name a remote path without a
  // bucket ("photos", ""). Registered nowhere.
  static std::shared_ptr<KorimoConnection> make(const ConnectionOptions& options);

  const ConnectionClass& connectionClass() const override;
  // Exactly {"remotePath": basePath}.
  ConnectionOptions options() const override;
  // The label the shell saved for the connection, else the last path
  // component of basePath.
  std::string volumeName() const override;
  // False only for "/" of a bucket-list root.
  bool canEncryptPath(const std::string& path) const override;
  // The keychain service of this connection's folder passwords: basePath.
  std::string keychainServiceName() const override { return basePath; }

  // ---- namespace ---------------------------------------------------------
  // basePath joined with the volume path.
  std::string remotePathFor(const std::string& path) const;
  // Throws ENOENT always (kept for the table of operations).
  Result<S3FileObjectPtr> entryStub(const std::string& path);
  // The bucket and key behind a volume path (cached listing first).
  virtual Result<S3FileObjectPtr> entryForPath(const std::string& path);
  // One fresh listing of a folder (or of the buckets at a bucket-list root).
  virtual Result<std::shared_ptr<KorimoDirectoryContent>> listDirectory(const std::string& path);
  // Whether the remote path exists; the cancel error when logged out.
  virtual Status checkRemotePath();
  // ENAMETOOLONG when the key behind `realPath` (with the "/" of a folder's
  // marker when `isFolder`) is longer than maxObjectKeyBytes. No request.
  Status storageHoldsPath(const std::string& realPath, bool isFolder) override;

  // ---- adapters ------------------------------------------------------------
  std::string accessKey() const;
  std::string secretKey() const;
  std::string endpoint() const;
  // The bucket's kept adapter, made (region looked up) on first use, after
  // ensureUsableKeys (whose error it answers).
  virtual Result<std::shared_ptr<AS3Connection>> bucketConnection(const std::string& bucket);
  virtual Status createBucket(const std::string& bucket);
  virtual Status putBucketCompliance(const std::string& bucket);
  // Runs `call` on the bucket's adapter. When it fails because the service
  // no longer accepts the keys (expired or unknown token), the keys are
  // renewed by a new login, every adapter is dropped, and `call` runs once
  // more on a fresh adapter; when the renewal fails (or pauses, see
  // ensureUsableKeys) its error is the answer. Errors of the adapter lookup
  // pass unchanged (and set `*lookupFailed` when given); a failure whose
  // error has no domain answers EIO.
  Status withBucketAdapter(const std::string& bucket,
                           const std::function<Status(AS3Connection&)>& call,
                           bool* lookupFailed = nullptr);
  // Drops this connection's adapters.
  void dropBucketConnections();
  // The maker of the S3 clients of the adapters made from now on (none: the
  // real client); tests put an in-memory object store here.
  void setS3ClientFactory(platform::S3ApiFactory clients);
  std::size_t bucketConnectionCount();

  // ---- remote primitives ---------------------------------------------------
  Result<std::shared_ptr<fileAttributes>> remoteUpload(const std::string& localFile,
                                                       const std::string& remotePath,
                                                       TransferProgress progress) override;
  // The PUT (or the completion of a multipart upload) asks the service to
  // store nothing where an object is already.
  Result<std::shared_ptr<fileAttributes>> remoteUploadIfAbsent(const std::string& localFile,
                                                               const std::string& remotePath,
                                                               TransferProgress progress) override;
  // The PUT (or the completion) carries If-Match.
  Result<std::shared_ptr<fileAttributes>> remoteUploadOverVersion(const std::string& localFile,
                                                                  const std::string& remotePath,
                                                                  const std::string& etag,
                                                                  TransferProgress progress) override;
  // A download cut midway goes on from the bytes it brought, tied to the
  // version it began with, while each attempt gets more than a hundredth of
  // the object further.
  Status remoteDownload(const std::string& remotePath, const std::string& localFile, TransferProgress progress,
                        VersionPin* version = nullptr) override;
  Result<std::size_t> remoteReadRange(const std::string& remotePath, std::int64_t offset, std::size_t length,
                                      char* buffer, VersionPin* version = nullptr) override;
  Result<std::shared_ptr<fileSystemAttributes>> remoteFileSystemAttributes(const std::string& path) override;
  // The bucket's location (the bucket list for a root of all buckets), with
  // the keys at hand: no login is started for it. Nothing without keys.
  void askService() override;
  Result<std::shared_ptr<folderContent>> remoteContentsOfDirectory(const std::string& path) override;
  Status remoteRemoveDirectory(const std::string& path) override;
  Status remoteRemoveItem(const std::string& path) override;
  // A HEAD right before the removal compares the object's ETag.
  Status remoteRemoveItemIfVersion(const std::string& path, const std::string& etag) override;
  Result<std::shared_ptr<fileAttributes>> remoteMoveItem(const std::string& source,
                                                         const std::string& destination) override;
  Result<std::shared_ptr<fileAttributes>> remoteCreateDirectory(
      const std::string& path, const std::optional<FileAttributeDict>& attributes) override;
  // The marker of a folder made at a running move's old name, whatever the
  // listings show there (KorimoMoves.cpp).
  Status remoteCreateFolderMarker(const std::string& path) override;
  // The move's bucket, source and destination keys (and a file's size).
  Result<std::optional<MovePlan>> remoteMovePlan(const std::string& source, const std::string& destination) override;
  // A folder's keys only (its objects listed by the move's first attempt).
  Result<std::optional<MovePlan>> remoteMoveKeys(const std::string& source, const std::string& destination) override;
  MoveAttemptResult remoteMoveAsPlanned(RunningMove& move) override;
  Status remoteAbortMultipartUpload(const std::string& bucket, const std::string& key,
                                    const std::string& uploadId) override;

  // ---- object operations ---------------------------------------------------
  virtual Status removeObject(const std::string& path);
  // Server-side copy to destinationRealPath (same bucket), then removal of
  // the source; a folder moves child by child, then its marker object.
  // Each request goes through withBucketAdapter, so renewed keys apply.
  virtual Result<std::shared_ptr<fileAttributes>> replicateAndRemove(const S3FileObjectPtr& entry,
                                                                     const std::string& sourcePath,
                                                                     const std::string& destinationRealPath);
  // Makes the object public and answers its web link; none on any failure.
  virtual std::optional<std::string> publicLink(const std::string& path);
  // Paths (realPath) of the objects whose visibility could not be changed,
  // handed to the optional completion of a folder's background work.
  using VisibilityDone = std::function<void(const std::vector<std::string>& failed)>;
  // A file: changes its ACL and answers the result. A folder: changes every
  // object below it (sub-folders included) on the global queue, logs each
  // failure, calls `done` at the end and answers false at once.
  virtual bool makePublic(const std::string& path, VisibilityDone done = {});
  virtual bool makePrivate(const std::string& path, VisibilityDone done = {});

  // ---- fields ----------------------------------------------------------------
  Monitor bucketConnectionsLock{lockRank::bucketConnections, "bucketConnectionsLock"};
  std::map<std::string, std::shared_ptr<AS3Connection>> bucketConnections;  // guarded by bucketConnectionsLock
  platform::S3ApiFactory s3Clients;                                         // guarded by bucketConnectionsLock
  Monitor bucketsLock{lockRank::bucketNames, "bucketsLock"};
  std::set<std::string> buckets;  // guarded by bucketsLock
  std::atomic<bool> bucketsLoaded{false};
  const std::string basePath;
  std::atomic<bool> fsChecked{false};
  const bool useCustomEndpoint = true;
  const ConnectionOptions fsoptions;

 protected:
  KorimoConnection(const ConnectionOptions& options, std::string basePath);

  // The check of a complete download of `object` into `localFile` against
  // the version `pin` holds: its length (`size`, where known), and its bytes
  // against the version's MD5 (pin.contentMd5()), else against a multipart
  // ETag with the part size a HEAD of its first part names. Tells the pin
  // whether the copy was checked for its length only (no digest to be had).
  // EIO when the copy disagrees.
  Status checkCopyOfVersion(const S3FileObject& object, const std::string& localFile,
                            std::optional<std::uint64_t> size, VersionPin& pin);

 private:
  friend class KorimoConnectionClass;
  // A fresh access-key form adapter with `accessKey` for the account calls.
  std::unique_ptr<AS3Connection> accountAdapter(const std::string& accessKey);
  // One listing of the folder that `folder` names (its bucket and key).
  Result<std::shared_ptr<KorimoDirectoryContent>> listFolderEntry(const S3FileObjectPtr& folder);
  // Brings the listing of `path` (the folder `folder`) in line with the
  // moves running now: a moved item shows under its new name only, and a
  // folder inside a moving one lists what has moved and what has not, each
  // item once; at the old name only the folders made there since the move
  // began show (KorimoMoves.cpp).
  Status showRunningMoves(const std::string& path, const S3FileObjectPtr& folder, KorimoDirectoryContent& listing);
  // The listing of the folder `path` at or inside the new name of a
  // running folder move, made from the move's plan and the listing held
  // here, for while the service cannot be asked (no login holds keys):
  // expired at once, so that the next look asks again. Null when no such
  // move holds `path` (KorimoMoves.cpp).
  std::shared_ptr<KorimoDirectoryContent> plannedListing(const std::string& path);
  // The item as a fresh listing of its folder shows it now.
  Result<S3FileObjectPtr> freshEntryForPath(const std::string& path);
  // Every item of a folder as the service names it, in listing order; unlike
  // the volume's listing, two names that look alike on the volume stay two.
  // Entries the volume cannot show (listedName) are no item; `unshown`, when
  // given, tells whether the folder holds any.
  Result<std::vector<S3FileObjectPtr>> listFolderItems(const S3FileObjectPtr& folder, bool* unshown = nullptr);
  // The key an upload of `remotePath` (in folder `parent`) writes: the
  // object the volume shows under that name, whatever its spelling, else
  // the plain key.
  Result<std::string> uploadKey(const S3FileObjectPtr& parent, const std::string& remotePath);
  Result<std::shared_ptr<fileAttributes>> uploadFile(const std::string& localFile, const std::string& remotePath,
                                                     const TransferProgress& progress,
                                                     const platform::S3PutCondition& condition);
  bool changeVisibility(const std::string& path, bool makePublic, VisibilityDone done);
  // The folder work of changeVisibility: every object below `folderPath`.
  void changeFolderVisibility(const S3FileObjectPtr& folder, bool makePublic, std::vector<std::string>& failed);
};

// What the backend needs of the application shell beyond the engine's
// services: the saved label of a connection and the sign-up and login
// windows. The shell installs them at start; unset hooks answer none / do
// nothing. Thread-safe.
struct KorimoShellHooks {
  std::function<std::optional<std::string>(const ConnectionOptions& options, const std::string& className)>
      connectionLabel;
  std::function<void()> signupAction;
  std::function<void()> loginAction;
  // After a login that replaced lost or refused keys (through the login or
  // sign-up window, or a re-login that succeeded after failed ones): the
  // shell sends the uploads that failed meanwhile again. Called on the
  // thread of the login, with no backend lock held.
  std::function<void()> loggedInAgain = {};
};
void setKorimoShellHooks(KorimoShellHooks hooks);
KorimoShellHooks korimoShellHooks();

// The class object of KorimoConnection with the backend's class operations.
class KorimoConnectionClass : public ConnectionClass {
 public:
  std::string className() const override { return korimoClassName; }
  const ConnectionClass* superclass() const override { return &baseConnectionClass(); }
  ConnectionPtr makeConnection(const ConnectionOptions& options) const override;
  bool optionsEqual(const ConnectionOptions& a, const ConnectionOptions& b) const override;
  ConnectionPtr connectionForOptions(const ConnectionOptions& options, bool known) const override;
  void removeConnection(const ConnectionOptions& options) const override;
  // The engine's set-up, then once per process: the service domain, the
  // saved bucket connections, the re-login and the special-bucket fetch (or
  // the sign-up / login window).
  void classSetup() const override;
  nlohmann::json connectionItems() const override;
  std::string localizedDescription() const override;
  std::string iconPath() const override;
  // The checks of mountChecked, answering only whether it mounted.
  bool mount(const ConnectionOptions& options, bool viaUI = true) const override;

  // The status menu's mount: the cancel error when logged out, the remote
  // path check's error, or "Mount failed" (code -1) when the engine cannot
  // mount; on success "AttachedPluginsDidChange" is posted.
  Status mountChecked(const ConnectionOptions& options) const;
  nlohmann::json connectionItem(const ConnectionOptions& options) const;

  // Account operations.
  void logout() const;
  std::optional<int> askVerificationCode() const;
  Status signup(void* parentWindow, const std::string& firstName, const std::string& lastName,
                const std::string& user, const std::string& password) const;
  Status login(const std::string& user, const std::string& password) const;
  Result<std::vector<std::string>> fetchAvailableBuckets() const;
  // Renews the keys when they expire within 60 s; after a successful
  // renewal every adapter is dropped.
  void reloginIfExpired() const;
  // The check before every S3 request: renews the keys when they expire
  // within 60 s or the service refused them. A failed re-login is tried
  // again on a later request once its pause is over (ReloginBackoff.h);
  // until then nothing is sent for it. Answers success while the keys held
  // can still be used (present, not past their expiry, not refused), else
  // the error of the last attempt, at once during a pause.
  Status ensureUsableKeys() const;
  // Renews the keys whatever their expiry says, because the service refused
  // `refusedKey`; when the stored key is no longer that one (another thread
  // renewed it meanwhile) nothing is sent. Answers whether usable new keys
  // are in place; drops every adapter after a successful login.
  bool forceRelogin(const std::string& refusedKey) const;
  // forceRelogin with the reason of a failure (paced like ensureUsableKeys).
  Status renewRefusedKey(const std::string& refusedKey) const;
  // The class set-up's login with the stored e-mail address and password.
  bool loginWithStoredCredentials() const;
  // Why that login failed (none when it did not, or once taken): the login
  // window that opens after it shows the reason.
  std::optional<Error> takeStoredLoginFailure() const;
  // Tests: the pauses between failed re-logins, and a fresh start.
  static void setReloginBackoffSteps(ReloginBackoff::Steps steps);
  static void resetReloginBackoff();
  // Empties the adapter map of every open service connection.
  void resetBucketConnections() const;
  std::string bucketDisplayName(const std::string& bucket) const;

 protected:
  // The bare object makeConnection sets up for a base path; a derived class
  // object answers one of its own class.
  virtual std::shared_ptr<KorimoConnection> newConnection(const ConnectionOptions& options, std::string basePath) const;

 private:
  // After a login through a window stored new keys: the pause of failed
  // re-logins ends, adapters made with older keys go, and the shell hears of
  // it (loggedInAgain).
  void keysReplacedByLogin() const;
};

const KorimoConnectionClass& korimoConnectionClass();

// The kind text of a special bucket name ("" or "immutable"), none for any
// other name.
std::optional<std::string> IsBucketSpecial(const std::string& name);

// Saved bucket connections (string dictionaries with "remotePath"), guarded
// by bucketSettingsLock(); saveBucketSettings() writes them to the settings
// under "KorimoConnections" (caller holds the lock).
nlohmann::json& savedBucketSettings();
void saveBucketSettings();
// The service domain of "~/korimo-client.plist" ("serviceDomain"), when the
// file holds a valid one; a non-default domain is logged. When a file is
// there but gives no domain (unreadable, not a property list, no valid
// "serviceDomain"), `whyNot` receives the reason; a missing file leaves it
// empty.
std::optional<std::string> serviceDomainFromPropertyList(const std::string& path, std::string* whyNot = nullptr);
// The domain of the class set-up: the property list's, else a valid
// KORIMO_SERVICE_DOMAIN, else the built-in one. A property list that is
// there but unusable is logged with its reason and the domain used instead.
std::string chooseServiceDomain(const std::string& propertyListPath);

// Whether an S3 error means that the service refused the keys themselves
// (expired or unknown token), so that new keys may help.
bool isRefusedKeyError(const Error& error);

// The MIME type of an upload by its name's extension (any case), from the
// system's table; "application/octet-stream" when unknown.
std::string mimeTypeForPath(const std::string& path);

}  // namespace korimo

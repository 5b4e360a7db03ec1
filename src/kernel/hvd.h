// The bridge between the HVD library (kernel/hvd/hvd.h) and a volume's
// FileSystemDelegate: makeHVD fills the library's record with fifteen
// callbacks that turn C arguments into delegate calls and the answers back
// into C data and error codes; the class also carries the HVD unmount, the
// sidebar-favourite helpers and the exception guard for blocks.
//
// Callbacks run on the library's request threads, several at once; they take
// no lock of the bridge (the delegate does its own locking). A failure whose
// stored code the library answers as EIO is logged with the call, the path
// and the error's reason.
//
// Locks (both process-wide, inside hvd.cpp):
// - the mount lock serialises hvd_mount2 and hvd_unmount (one HVD mount or
//   unmount at a time); it is held across nothing else. Both library calls
//   wait with deadlines (10 s for a mount, 15 s for an unmount).
// - the records lock guards the table of mount records (handle -> record);
//   held only to insert or look up. Never held together with the mount lock
//   (lock order: docs/locking.md).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/FileSystemDelegate.h"
#include "foundation/BlockContainer.h"
#include "foundation/Result.h"
#include "kernel/hvd/hvd.h"

namespace korimo {

// What both delegate words of a record point at (defined in hvd.cpp).
struct hvdDelegateHolder;

class hvd {
 public:
  hvd() = delete;

  // The record handed to the library together with what its words point at.
  // It must outlive every request the library may still send, so makeHVD
  // keeps each record for the life of the process.
  // Lock: the holder's own mutex guards the weak delegate pointer (held only
  // to copy it); table() is fixed after construction.
  class MountRecord {
   public:
    MountRecord(std::weak_ptr<FileSystemDelegate> delegate, std::string mountPath);
    ~MountRecord();
    MountRecord(const MountRecord&) = delete;
    MountRecord& operator=(const MountRecord&) = delete;

    // Fifteen callbacks, the mount path, the holder in both delegate words.
    const hvdMountTable& table() const { return table_; }
    const std::string& mountPath() const { return mountPath_; }
    // From now on every callback answers as for an absent delegate.
    void dropDelegate();

   private:
    std::unique_ptr<hvdDelegateHolder> holder_;
    std::string mountPath_;
    hvdMountTable table_{};
  };

  // Mounts `delegate` at `mountPath` through the library under the volume
  // name volumeNameForMountPath(mountPath), open to other local users when
  // `allowOthers`. Answers the library's handle,
  // negative on failure (the library's reason is then printed with the last
  // path component as prefix). The delegate is held weakly: requests after
  // it is gone answer as for an absent delegate. Thread-safe.
  static std::int64_t makeHVD(std::shared_ptr<FileSystemDelegate> delegate,
                              const std::string& mountPath, bool dontBrowse, bool allowOthers = false);
  // Unmounts the volume of `handle` (bounded wait); late requests then answer
  // as for an absent delegate. Thread-safe.
  static void unmount(std::int64_t handle);
  // Drops what the kernel keeps of the file at volume path `path` of the
  // volume of `handle` (hvd_invalidate). Thread-safe; never from a request
  // of that volume.
  static void invalidate(std::int64_t handle, const std::string& path);
  // The file at `path` is another version now (hvd_renew); callable from
  // anywhere.
  static void renew(std::int64_t handle, const std::string& path, const std::string& gone);
  // Prints the library's last error of this thread after `prefix`.
  static void perror(const std::string& prefix);

  // The last path component of `mountPath` with every ":" replaced by " ".
  static std::string volumeNameForMountPath(const std::string& mountPath);

  // Adds the folder of a "file://" URL to the sidebar favourites unless it is
  // there; answers the favourite's item (its URI), or none for a URL that is
  // not a file URL or when the favourites cannot be written.
  static std::optional<std::string> appendFavoriteItemWithURL(const std::string& url);
  // Removes the favourite `item` (as answered by appendFavoriteItemWithURL).
  static void removeFavoriteItemWithItem(const std::string& item);

  // Runs the block; an exception it throws becomes an error with the
  // exception's text as domain and code -1.
  static Status runUnsafeBlock(const blockContainer& block);
};

}  // namespace korimo

/* The HVD library: a small C interface for serving a volume from fifteen C
 * callbacks. A process fills an hvdMountTable and calls hvd_mount2; the
 * library mounts the volume and calls the callbacks from its own request
 * threads, several at once, until hvd_unmount. Implemented over libfuse3.
 *
 * Callbacks answer a truth value (or a byte count, -1 on failure) and store
 * an error code in *err on failure; an errno value (1 to 4095 that the
 * system names; the kernel itself takes none from 512 up) reaches the kernel
 * as it is, any other code (0, -1, ...) as EIO. The last argument of every callback
 * is the delegate word of the table. A NULL callback answers ENOSYS (the
 * no-operation slot: success). An EIO the library answers on its own (no
 * code stored by a callback) is logged with the call and path.
 *
 * Answered by the library without a callback of their own: a path with a
 * component over 255 bytes (ENAMETOOLONG, before any callback); a change of
 * mode (success once getattr finds the item, the mode stays as getattr tells
 * it; on a volume mounted with HVD_MOUNT_ALLOW_OTHER a mode that takes a
 * right from the group or others answers EPERM, and so does a create or
 * mkdir asking for such a mode, before its callback); a change of owner (success when the owner stays the mounting user,
 * else EPERM); a rename with RENAME_NOREPLACE (EEXIST when getattr finds the
 * destination; RENAME_EXCHANGE and other flags answer EINVAL).
 *
 * What a stat of an item shows besides its record's kind, mode, size and
 * modification time is the same as on the FUSE layer (platform/mounts/
 * ShownStat.h): a link count of 1, and the modification time as access and
 * change time (the record's atime and ctime are not read).
 *
 * Inode numbers are the library's own (not the callbacks'): an item keeps
 * its number while it exists in the volume, through the kernel forgetting
 * it and through renames (kernel/fuse/ItemNumbers.h).
 *
 * The functions may be called from any thread. */
#ifndef KORIMO_HVD_H
#define KORIMO_HVD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The item record filled by getattr. Offsets are fixed (checked where the
 * library is built): 0, 4, 8, 16, 24, ... 64. */
typedef struct hvdStatRecord {
  int32_t type;        /* 0 regular file, 1 folder, 4 symbolic link */
  int32_t mode;        /* octal permission digits, one per hex digit: 0755 as 0x755 */
  uint64_t size;
  uint64_t size2;      /* the same size again */
  int64_t atime_sec;
  int64_t atime_nsec;
  int64_t mtime_sec;
  int64_t mtime_nsec;
  int64_t ctime_sec;
  int64_t ctime_nsec;
} hvdStatRecord;

typedef struct hvdTimeSpec {
  uint64_t sec;
  uint64_t nsec;
} hvdTimeSpec;

typedef int (*hvd_statfs_cb)(const char* path, uint64_t out[2] /* free, total */, int* err, void* delegate);
typedef int (*hvd_getattr_cb)(const char* path, hvdStatRecord* out, int* err, void* delegate);
typedef int64_t (*hvd_read_cb)(const char* path, char* buf, int64_t offset, uint64_t size, int* err, void* delegate);
typedef int64_t (*hvd_write_cb)(const char* path, const char* buf, int64_t offset, uint64_t size, int* err, void* delegate);
typedef int (*hvd_symlink_cb)(const char* path, const char* destination, int* err, void* delegate);
/* On success *out is a 1024-byte buffer from malloc that the library frees. */
typedef int (*hvd_readlink_cb)(const char* path, char** out, int* err, void* delegate);
typedef int (*hvd_create_cb)(const char* path, int* err, void* delegate);
typedef int (*hvd_unlink_cb)(const char* path, int* err, void* delegate);
typedef int (*hvd_rename_cb)(const char* path, const char* newPath, int* err, void* delegate);
typedef int (*hvd_truncate_cb)(const char* path, uint64_t size, int* err, void* delegate);
/* Called for fsync and fdatasync; a failure reaches the kernel like any
 * other. hvd_request_path names the file within it. */
typedef int (*hvd_noop_cb)(int* err, void* delegate);
/* `unused` points at the access time (an hvdTimeSpec) or is null; `mtime` is
 * null when the modification time is to stay as it is. Seconds before 1970
 * arrive as the two's complement of their (negative) value. */
typedef int (*hvd_utimes_cb)(const char* path, const void* unused, const hvdTimeSpec* mtime, int* err, void* delegate);
typedef int (*hvd_mkdir_cb)(const char* path, int* err, void* delegate);
typedef int (*hvd_rmdir_cb)(const char* path, int* err, void* delegate);
/* A listing being built. The library hands one to each readdir callback as
 * `contents`; hvdcontents_append calls append(context, name) for each name.
 * (Laid open so that a listing can be collected without a mount.) */
typedef struct hvdContents {
  void* context;
  int (*append)(void* context, const char* name);
  int incomplete; /* set by hvdcontents_incomplete */
} hvdContents;

/* Appends names with hvdcontents_append(contents, name). */
typedef int (*hvd_readdir_cb)(const char* path, void* contents, int* err, void* delegate);

/* The record handed to hvd_mount2: fifteen callbacks, then the mount point
 * path, then the delegate in each of the next two words. */
typedef struct hvdMountTable {
  hvd_statfs_cb statfs;      /* 0 */
  hvd_getattr_cb getattr;    /* 1 */
  hvd_read_cb read;          /* 2 */
  hvd_write_cb write;        /* 3 */
  hvd_symlink_cb symlink;    /* 4 */
  hvd_readlink_cb readlink;  /* 5 */
  hvd_create_cb create;      /* 6 */
  hvd_unlink_cb unlink;      /* 7 */
  hvd_rename_cb rename;      /* 8 */
  hvd_truncate_cb truncate;  /* 9 */
  hvd_noop_cb noop;          /* 10 */
  hvd_utimes_cb utimes;      /* 11 */
  hvd_mkdir_cb mkdir;        /* 12 */
  hvd_rmdir_cb rmdir;        /* 13 */
  hvd_readdir_cb readdir;    /* 14 */
  const char* mountPath;     /* 15 */
  void* delegate;            /* 16 */
  void* delegate2;           /* 17 */
} hvdMountTable;

/* Mounts the volume at table->mountPath (the folder and its missing parents
 * are made, mode 0700) and answers a handle >= 0 once the kernel has it
 * (waiting at most 10 s), or a negative number with the reason kept for
 * hvd_perror. The table is copied; the delegate it names must stay valid as
 * long as requests can come (after hvd_unmount a volume still in use is
 * served until its last user lets go). The volume name is shown as the
 * mount's source ("fsname"); the type is "fuse.hvd". dontBrowse has no
 * effect here. Handles are never reused within a process. */
int64_t hvd_mount2(const hvdMountTable* table, const char* volumeName, int dontBrowse);
/* Flags of hvd_mount3. */
enum {
  /* Other local users may enter the volume; the kernel holds every access to
   * the modes the volume shows (allow_other and default_permissions). A user
   * other than root needs user_allow_other in /etc/fuse.conf. */
  HVD_MOUNT_ALLOW_OTHER = 1
};
/* hvd_mount2 with flags (HVD_MOUNT_*); hvd_mount2 is hvd_mount3 with 0. */
int64_t hvd_mount3(const hvdMountTable* table, const char* volumeName, int dontBrowse, unsigned flags);
/* Detaches the volume (lazily, so a busy volume goes once unused) and waits
 * for its request loop to end: at most 10 s of the process clock, then the
 * connection is aborted where the fuse control filesystem allows it and the
 * wait goes on for at most 5 s. Called from a request of the same volume it
 * does not wait. An unknown handle only sets the error. */
void hvd_unmount(int64_t handle);
/* Drops what the kernel keeps of the item at `path` (a volume path, "/a/b")
 * of the volume of `handle`: its cached pages and attributes, so that the
 * next read asks the read callback again. Nothing for an unknown handle, a
 * volume that has ended, or an item the kernel holds nothing of. Call it
 * from no callback of the same volume: the kernel may hold the item's
 * pages locked while such a request runs, and the notice waits for them. */
void hvd_invalidate(int64_t handle, const char* path);
/* The file at `path` of the volume of `handle` is another version now
 * (another client replaced the version `gone`, its ETag or ""): the kernel
 * gets a new inode for it at its next lookup; requests about the old inode
 * (reads, writes and attribute requests of the files opened on it) answer
 * EIO from now on. Once per version gone. Callable from anywhere, callbacks
 * included; hvd_invalidate then makes the kernel look the path up again. */
void hvd_renew(int64_t handle, const char* path, const char* gone);
/* Writes the library's last error for this thread to stderr after prefix. */
void hvd_perror(const char* prefix);
/* Adds one entry name to a listing being built by a readdir callback; the
 * callback appends "." and ".." itself. Call only during that callback. */
void hvdcontents_append(void* contents, const char* name);
/* Tells that the names appended are only some of the folder's items (what
 * the library knows of the others stays). Call only during that callback. */
void hvdcontents_incomplete(void* contents);
/* The value kept with the open file whose read or write callback runs on
 * this thread; NULL outside such a callback or while none is kept. */
void* hvd_open_value(void);
/* Keeps `value` with the open file whose read or write callback runs on
 * this thread, unless one is kept already, and answers the value kept now
 * (`value`, or the one kept before: the first of racing callbacks wins).
 * `release` (may be NULL) is called once with the kept value when the file
 * is closed, or when its volume ends with the file still open. Outside such
 * a callback nothing is kept and NULL is answered. */
void* hvd_keep_open_value(void* value, void (*release)(void* value));
/* Called on the request thread for every file the library opens (open and
 * create), once the open succeeded, with the file's path and the delegate
 * word of its volume's table; hvd_open_value and hvd_keep_open_value work
 * for that file within it. One observer for the process, NULL (the
 * default) for none; may be set from any thread. */
/* The path of the file whose fsync (or fdatasync) the noop callback running
 * on this thread answers; NULL outside such a callback. */
const char* hvd_request_path(void);
typedef void (*hvd_open_observer)(const char* path, void* delegate);
void hvd_set_open_observer(hvd_open_observer observer);

#ifdef __cplusplus
}
#endif

#endif

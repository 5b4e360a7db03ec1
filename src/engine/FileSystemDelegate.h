// The operations a mounted volume answers. The FUSE layer and the HVD bridge
// call them on their own request threads, several at once; an implementation
// does its own locking. Paths are volume paths beginning with "/", passed on
// exactly as the kernel gave them (an absent path stays absent). Failures are
// POSIX errors whose code reaches the kernel as errnoForError says; any
// other error reaches it as EIO.
#pragma once

#include <sys/types.h>

#include <any>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/FileAttributeDictionary.h"
#include "foundation/Result.h"

namespace korimo {

using OptionalPath = std::optional<std::string>;
// Per-open value, given by the FUSE layer to open and create and handed back
// with every request of that open file until its release; the engine keeps
// a FileHandle in it (engine/cache/FileHandle.h). The HVD bridge makes one when
// the library opens a file (attachOpenFile) and hands it to its reads.
using UserData = std::any;

class FileSystemDelegate {
 public:
  virtual ~FileSystemDelegate() = default;

  virtual FileSystemAttributeDict attributesOfFileSystem(const OptionalPath& path) = 0;
  virtual Result<FileAttributeDict> attributesOfItem(const OptionalPath& path,
                                                     const UserData* userData) = 0;
  virtual Result<std::vector<std::string>> contentsOfDirectory(const OptionalPath& path) = 0;
  // contentsOfDirectory, telling in `complete` whether the names are the
  // whole folder: false where only names known here answer because the
  // storage's listing did not come in time (never an empty list then). A
  // caller keeps what it knows of names missing from an incomplete list.
  // Default: the whole folder.
  virtual Result<std::vector<std::string>> folderContents(const OptionalPath& path, bool& complete) {
    complete = true;
    return contentsOfDirectory(path);
  }
  // The type of each of `names` (as contentsOfDirectory of `path` answered
  // them) as far as it is known here without asking the storage; nothing
  // where it is not. Default: nothing known.
  virtual std::vector<std::optional<FileType>> knownTypesIn(const OptionalPath& /*path*/,
                                                            const std::vector<std::string>& names) {
    return std::vector<std::optional<FileType>>(names.size());
  }
  // Changes size (truncation), modification date or permissions.
  virtual Status setAttributes(const std::optional<FileAttributeDict>& attributes,
                               const OptionalPath& path, const UserData* userData) = 0;
  // `mode` holds the open(2) flags.
  virtual Status openFile(const OptionalPath& path, int mode, UserData* userData) = 0;
  virtual void releaseFile(const OptionalPath& path, const UserData* userData) = 0;
  // Fills the per-open value of a file at `path` that the layer opened on
  // its own, without openFile (the HVD route). Default: nothing is kept.
  virtual void attachOpenFile(const OptionalPath& path, UserData* userData) {
    (void)path;
    (void)userData;
  }
  // fsync and fdatasync: whatever of the file is kept only here (its
  // pending change) is on the local disk, and is known to be, before the
  // answer. Default: nothing is kept here, so nothing to flush.
  virtual Status synchronizeFile(const OptionalPath& path, const UserData* userData) {
    (void)path;
    (void)userData;
    return {};
  }
  // Answer the number of bytes moved, or -1 with `error` filled.
  virtual long readFile(const OptionalPath& path, const UserData* userData, char* buffer,
                        std::size_t size, off_t offset, Error* error) = 0;
  virtual long writeFile(const OptionalPath& path, const UserData* userData, const char* buffer,
                         std::size_t size, off_t offset, Error* error) = 0;
  virtual Status createDirectory(const OptionalPath& path,
                                 const std::optional<FileAttributeDict>& attributes) = 0;
  virtual Status createFile(const OptionalPath& path,
                            const std::optional<FileAttributeDict>& attributes, int flags,
                            UserData* userData) = 0;
  virtual Status createSymbolicLink(const OptionalPath& path, const OptionalPath& destination) = 0;
  virtual Result<std::string> destinationOfSymbolicLink(const OptionalPath& path) = 0;
  virtual Status moveItem(const OptionalPath& source, const OptionalPath& destination) = 0;
  virtual Status removeDirectory(const OptionalPath& path) = 0;
  virtual Status removeItem(const OptionalPath& path) = 0;
  // Removes a file that is still open, as removeItem does, but keeps what
  // is here of its content reachable under `keptPath` (a name the volume
  // never lists) for the requests of the open handles; removeItem(keptPath)
  // lets it go after the last close. Default: removeItem(path), nothing
  // kept.
  virtual Status removeOpenItem(const OptionalPath& path, const OptionalPath& keptPath) {
    (void)keptPath;
    return removeItem(path);
  }

  // The date shown for items that carry none of their own.
  virtual Time defaultModificationDate() = 0;
};

// The declarations of every pure operation above as overrides, for the
// classes that answer all of them (baseMount with fixed answers,
// baseConnection with the engine's), so the list is written once.
#define KORIMO_FILE_SYSTEM_DELEGATE_OVERRIDES                                                           \
  FileSystemAttributeDict attributesOfFileSystem(const OptionalPath& path) override;                    \
  Result<FileAttributeDict> attributesOfItem(const OptionalPath& path, const UserData* userData) override; \
  Result<std::vector<std::string>> contentsOfDirectory(const OptionalPath& path) override;              \
  Status setAttributes(const std::optional<FileAttributeDict>& attributes, const OptionalPath& path,    \
                       const UserData* userData) override;                                             \
  Status openFile(const OptionalPath& path, int mode, UserData* userData) override;                     \
  void releaseFile(const OptionalPath& path, const UserData* userData) override;                        \
  long readFile(const OptionalPath& path, const UserData* userData, char* buffer, std::size_t size,     \
                off_t offset, Error* error) override;                                                   \
  long writeFile(const OptionalPath& path, const UserData* userData, const char* buffer,                \
                 std::size_t size, off_t offset, Error* error) override;                                \
  Status createDirectory(const OptionalPath& path, const std::optional<FileAttributeDict>& attributes)  \
      override;                                                                                         \
  Status createFile(const OptionalPath& path, const std::optional<FileAttributeDict>& attributes,       \
                    int flags, UserData* userData) override;                                            \
  Status createSymbolicLink(const OptionalPath& path, const OptionalPath& destination) override;        \
  Result<std::string> destinationOfSymbolicLink(const OptionalPath& path) override;                     \
  Status moveItem(const OptionalPath& source, const OptionalPath& destination) override;                \
  Status removeDirectory(const OptionalPath& path) override;                                            \
  Status removeItem(const OptionalPath& path) override;                                                 \
  Time defaultModificationDate() override;

// The errno a failure reaches the kernel with: a POSIX code from 1 to 511
// as it is (the kernel refuses larger ones), anything else as EIO; so are
// the network failures of a service that cannot be reached (ECONNREFUSED,
// EHOSTUNREACH, ECONNRESET, ...), which no file call is expected to answer.
int errnoForError(const Error& error);

// errnoForError for the answer to one request of the kernel; an answer of
// EIO writes one log line naming the call, the path (or paths) and why.
int errnoForRequest(const char* call, const std::string& paths, const Error& error);
// The log line of an EIO that a layer answers without an error value.
void logInputOutputError(const char* call, const std::string& paths, const std::string& why);

}  // namespace korimo

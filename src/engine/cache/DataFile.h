// A local data file held open: a cache copy, an upload file, or the content
// of a file removed while it was open. Reads and writes go to the file that
// was opened, also after its name was removed or replaced, and the file's
// bytes stay until the last holder lets go.
//
// Threads: every method may run on several threads at once (positioned I/O
// only); the object is immutable after open.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/FileAttributeDictionary.h"
#include "foundation/Result.h"

namespace korimo {

class DataFile {
 public:
  // Opens an existing file for reading and writing.
  static Result<std::shared_ptr<DataFile>> open(const std::string& path);
  // An empty file in `folder` (mode 0600) that no folder names: its bytes
  // go with its last holder, also when the process is killed.
  static Result<std::shared_ptr<DataFile>> createUnnamed(const std::string& folder);
  // Creates an empty file (mode 0600) unless one is there, emptying it when
  // `truncate` is set; answers the errno of a failure, else 0.
  static int createEmpty(const std::string& path, bool truncate);
  ~DataFile();
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;

  // The name the file had when it was opened ("" for an unnamed one).
  const std::string& path() const { return path_; }

  // Up to `size` bytes at `offset`, partial reads retried until end of file:
  // the count, or -errno.
  long readAt(char* buffer, std::size_t size, off_t offset) const;
  // All `size` bytes at `offset`: the count (short only after a failure
  // that followed some bytes), or -errno.
  long writeAt(const char* buffer, std::size_t size, off_t offset) const;
  Status truncate(std::int64_t length) const;
  Status setModificationDate(Time date) const;

  // The file's length now; none when it cannot be read.
  std::optional<std::int64_t> length() const;
  // Whether the file still has a name (nobody removed it from its folder).
  bool isLinked() const;
  // Type (regular), size, modification and creation dates.
  Result<FileAttributeDict> attributes() const;

 private:
  DataFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  const int fd_;
  const std::string path_;
};

}  // namespace korimo

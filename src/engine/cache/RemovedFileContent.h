// What a file removed while it is open keeps for its open handles: a local
// data file that no folder names any more, the size the file has, and which
// of the data file's bytes are the file's (the valid ranges). The removal
// keeps only what was here at once: the whole file (a copy with local
// changes or a complete cached one), the start of it that a running
// download had brought, or nothing at all.
//
// Reads inside the valid bytes answer them; a read that reaches past them
// (before the size) answers EIO, never a short count, which every program
// takes for the end of the file. Writes and truncation work on the data
// file as on any file, and what they leave there is valid; the size grows
// with writes past it and follows a truncation.
//
// A download stopped by the removal may still be writing behind the valid
// bytes for a moment: the first change through this content waits (with no
// lock held) until it has ended, and fails with EIO when it does not end in
// time, so that no byte of the download lands on a byte written here.
//
// Lock: mu_ (a leaf lock) guards the size, the valid ranges, the date and
// the wait's hand-over, and is held across the positioned I/O of the data
// file (reads, writes, truncation; never an fsync), so that a read never
// sees the valid ranges and the bytes of two different moments.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "foundation/Clock.h"
#include "foundation/FileAttributeDictionary.h"
#include "foundation/RankedMutex.h"
#include "foundation/Result.h"

namespace korimo {

class DataFile;

class RemovedFileContent {
 public:
  struct Kept {
    std::shared_ptr<DataFile> file;
    std::int64_t size = 0;   // the file's size
    std::int64_t valid = 0;  // its first bytes that the data file holds
    // The modification date the file showed before its removal; none
    // shows the data file's own.
    std::optional<Time> shownDate;
    // Set when the bytes the valid ones came from were found to disagree
    // with their version (cacheObj::markSpoiled): nothing is read then.
    std::shared_ptr<const std::atomic<bool>> spoiled;
    // Waits until nothing but this content writes the data file; false
    // when that did not come in time. None when nothing else writes it.
    std::function<bool()> settle;
  };
  explicit RemovedFileContent(Kept kept);
  RemovedFileContent(const RemovedFileContent&) = delete;
  RemovedFileContent& operator=(const RemovedFileContent&) = delete;

  // The count of bytes read at `offset` (0 at or past the size), or -errno:
  // EIO when the range reaches bytes that are not here.
  long read(char* buffer, std::size_t size, off_t offset) const;
  // The count written, or -errno.
  long write(const char* buffer, std::size_t size, off_t offset);
  Status truncate(std::int64_t length);
  Status setModificationDate(Time date);
  // Type (regular), size, modification and creation dates.
  Result<FileAttributeDict> attributes() const;

 private:
  // Runs the settle wait once (not under mu_); false when it failed.
  bool settled();
  // Cuts the data file to the size where it is longer (bytes a download
  // brought past the valid ones, of another version perhaps), so that what
  // lies past the size reads as zeros; mu_ held, the settle wait over.
  Status trimToSize();
  // Marks [start, end) valid; mu_ held.
  void addValid(std::int64_t start, std::int64_t end);
  // Whether [start, end) is valid as a whole; mu_ held.
  bool isValid(std::int64_t start, std::int64_t end) const;

  const std::shared_ptr<DataFile> file_;
  const std::shared_ptr<const std::atomic<bool>> spoiled_;
  mutable RankedMutex mu_{lockRank::leaf, "RemovedFileContent::mu_"};
  std::int64_t size_;                        // guarded by mu_
  std::map<std::int64_t, std::int64_t> valid_;  // start -> end, disjoint, apart; guarded by mu_
  std::optional<Time> shownDate_;            // guarded by mu_
  std::function<bool()> settle_;             // guarded by mu_; none once settled
};

}  // namespace korimo

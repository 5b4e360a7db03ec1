// What the engine keeps for one open file: the data file its reads and
// writes went to last, held open until the file is closed, so that a read
// costs one positioned read instead of an open, a read and a close; and the
// version of the object (ETag) its reads answered bytes of, so that an open
// file never answers bytes of two versions. It lives in the per-open value
// of the FUSE layer and of the HVD bridge (UserData); a request without one
// opens the data file for itself and is held to no version.
//
// Threads: requests of one open file may run at once; `mu_` guards the
// fields and is held only to compare or replace them (an open(2) included),
// never while a cache entry is asked for its version.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/FileSystemDelegate.h"
#include "engine/cache/VersionPin.h"
#include "foundation/RankedMutex.h"
#include "foundation/Result.h"

namespace korimo {

class cacheObj;
class DataFile;

class FileHandle {
 public:
  // Puts a new handle into a per-open value (none given: nothing happens).
  static void attach(UserData* userData);
  // The handle inside a per-open value, or null.
  static FileHandle* of(const UserData* userData);

  // The data file of `entry`: the one this handle holds while it is still
  // the entry's file, else the entry's file opened now (and held).
  Result<std::shared_ptr<DataFile>> fileOf(const std::shared_ptr<cacheObj>& entry);

  // ---- the one version an open file reads --------------------------------
  // Where the bytes a read is about to answer come from: the copy of
  // `entry` at `generation` with its ETag ("" while unknown), or (no entry)
  // the answer of a ranged request, of version `etag`.
  struct Source {
    std::shared_ptr<cacheObj> entry;
    std::uint64_t generation = 0;
    std::string etag;
  };
  // Whether this open file may answer bytes of `source`: never once a copy
  // it answered bytes of was found to disagree with its version
  // (cacheObj::markSpoiled), whatever it reads from then on; else yes when it has
  // answered none yet or they are of the version it answered before (or of
  // the very copy it read, whose generation only writes made here and
  // their upload outlive), no when they are of another one. Where no ETag
  // is known on either side (a service that names none) only a copy that
  // started over on another version is refused. With `bind` the bytes are about to be answered:
  // bytes whose version cannot be told yet while the one answered before
  // is known are refused, and an open file that answered nothing yet reads
  // the version of `source` from now on; without it (a read that is about
  // to wait for its bytes) only a known other version is refused.
  bool admits(const Source& source, bool bind);
  // Whether some of what this open file answered was of a copy found since
  // to disagree with its version: it answers nothing more (and asks for no
  // new copy).
  bool answeredSpoiledBytes();
  // The ETag of the version this open file answered bytes of; "" when none
  // yet or unknown.
  std::string answeredEtag();
  // The generation of `entry`'s copy this open file answered bytes of,
  // when it read that entry's copy last.
  std::optional<std::uint64_t> answeredGeneration(const std::shared_ptr<cacheObj>& entry);

 private:
  struct Answered {
    bool set = false;
    std::weak_ptr<cacheObj> entry;  // none for a ranged request's answer
    std::uint64_t generation = 0;
    std::string etag;
    // The spoiled marks of the copies it answered bytes of.
    std::vector<std::shared_ptr<const std::atomic<bool>>> spoiled;
  };
  // The version answered so far, its ETag looked up in its copy where it
  // was not known when it was answered (mu_ not held).
  Answered resolvedAnswered();

  // When the file was opened (VersionPin::nextEvent): a version found gone
  // after that may have been answered from the kernel's pages.
  const std::uint64_t openedAt_ = VersionPin::nextEvent();
  RankedMutex mu_{lockRank::leaf, "FileHandle::mu_"};
  // protected by mu_
  std::weak_ptr<cacheObj> entry_;
  std::shared_ptr<DataFile> file_;
  Answered answered_;
};

// The data file of `entry` for one request: through the handle when the
// request comes with one, else opened for this request alone.
Result<std::shared_ptr<DataFile>> dataFileFor(const std::shared_ptr<cacheObj>& entry, const UserData* userData);

}  // namespace korimo

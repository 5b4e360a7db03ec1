// What the engine keeps for one open file: the data file its reads and
// writes went to last, held open until the file is closed, so that a read
// costs one positioned read instead of an open, a read and a close. It lives
// in the per-open value of the FUSE layer (UserData); the HVD route has no
// per-open value and opens the data file for each request.
//
// Threads: requests of one open file may run at once; `mu_` guards the two
// fields and is held only to compare or replace them (an open(2) included).
#pragma once

#include <memory>
#include <mutex>

#include "engine/FileSystemDelegate.h"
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

 private:
  RankedMutex mu_{lockRank::leaf, "FileHandle::mu_"};
  // protected by mu_
  std::weak_ptr<cacheObj> entry_;
  std::shared_ptr<DataFile> file_;
};

// The data file of `entry` for one request: through the handle when the
// request comes with one, else opened for this request alone.
Result<std::shared_ptr<DataFile>> dataFileFor(const std::shared_ptr<cacheObj>& entry, const UserData* userData);

}  // namespace korimo

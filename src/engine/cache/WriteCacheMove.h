// One cache entry that the write-cache check filed under a move's
// destination, with what is needed to take that back when the move fails.
//
// Plain value owned by the one request that makes the move; no lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/cache/cacheObj.h"

namespace korimo {

struct WriteCacheMove {
  std::string from;                                  // key before the move
  std::string to;                                    // key after the move
  std::shared_ptr<cacheObj> entry;                   // the moved entry
  std::optional<std::string> previousEncryptedPath;  // its remote path before
  bool pending = false;                              // carried over as a pending upload
  std::shared_ptr<cacheObj> displaced;               // what `to` held before, if anything
};

}  // namespace korimo

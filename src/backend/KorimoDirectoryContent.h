// One listing of a service folder (or of the account's buckets): a
// folderContent whose entries are KorimoFileAttributes and which the engine
// keeps for 120 s instead of 30 s. Lock: the inherited listing monitor.
#pragma once

#include "foundation/FolderContent.h"

namespace korimo {

class KorimoDirectoryContent : public folderContent {
 public:
  using folderContent::folderContent;
  double lifetime() const override;
};

}  // namespace korimo

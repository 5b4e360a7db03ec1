#include "foundation/DataFolders.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "foundation/RankedMutex.h"

namespace korimo {

namespace {

RankedMutex installedMutex{lockRank::leaf, "DataFolders installedMutex"};
// protected by installedMutex; a replaced answer stays alive for callers
// still holding a reference
std::shared_ptr<const DataFolders> installed;
std::vector<std::shared_ptr<const DataFolders>> retired;

}  // namespace

void installDataFolders(std::shared_ptr<const DataFolders> folders) {
  std::lock_guard guard(installedMutex);
  if (installed) retired.push_back(std::move(installed));
  installed = std::move(folders);
}

const DataFolders& dataFolders() {
  std::lock_guard guard(installedMutex);
  if (!installed) {
    std::fputs("korimo: no data folders installed at start\n", stderr);
    std::abort();
  }
  return *installed;
}

}  // namespace korimo

// The start-up sweep of the cache folder. The copies a run downloads there
// (the copies reads use, and the plain copies a folder job reads) belong
// to that run alone: a run that ends empties the folder. One that was
// killed leaves them, plain bytes of encrypted folders among them; the
// next start removes them before anything is mounted or downloaded.
//
// No locks; runs once at start, before any connection uses the folder.
#pragma once

#include <string>

namespace korimo {

// Removes everything in `cacheFolder` (the folder itself stays); answers how
// many entries went. A folder that is not there is left so.
int sweepCacheFolder(const std::string& cacheFolder);

}  // namespace korimo

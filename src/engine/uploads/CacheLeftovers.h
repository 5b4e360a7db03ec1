// The start-up sweep of the download cache folder. Copies in it belong to
// the cache entries of the process that made them and are deleted when the
// entry goes, or with the whole folder when the application quits; a run
// that was killed (or the headless mount tool, which never removes the
// folder) leaves its copies behind, and no later run would ever look at
// them again. Run once at start, before anything mounts a volume or reads a
// file (next to the uploads folder's sweep, with the same assumption: one
// running program per data folder), it deletes the regular files directly
// in the folder, except a file a pending upload names (its data is not
// uploaded yet). Links, folders and other users' files are left alone.
//
// No locks of its own; the settings store locks itself.
#pragma once

#include <string>

namespace korimo {

// Deletes the copies earlier runs left in `cacheFolder`; answers how many.
int sweepCacheLeftovers(const std::string& cacheFolder, const std::string& className);

}  // namespace korimo

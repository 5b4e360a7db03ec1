// Choosing the folder a volume mounts at, in the volumes folder: the volume's
// name, then "Name 1", "Name 2", ... (the first usable one wins).
//
// A place is usable when nothing is there. A folder an earlier run left
// behind (not a mount point, not chosen by a volume of this run) is the
// volume's own: an empty one is mounted on again; anything else there (a
// folder holding files a program wrote while no volume was mounted, a
// file, a link) is moved aside to "<place> (left over)" (" 2", " 3", ...
// when taken), never written into and never deleted, and the user is told
// where it went. A mount point (a live volume, or a dead one not detached
// yet) and a place a volume of this run chose are taken.
//
// Lock: one process-wide mutex guards the places chosen in this run and
// makes each choice whole (the check, the move aside, the claim); it is a
// leaf, held only for local filesystem calls, never while anything else is
// taken or awaited. The user is told after it was left.
#pragma once

#include <string>

namespace korimo {

// The place for a volume named `name` (already a valid file name) in
// `folder`. The folder at the place is not made here.
std::string chooseMountPoint(const std::string& folder, const std::string& name);

}  // namespace korimo

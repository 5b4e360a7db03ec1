// Replacing a small file so that a crash or a kill at any moment leaves
// either its old content or its new one, never a mix: the bytes go to a
// temporary file "<name>.tmp-XXXXXX" in the same folder, which is flushed,
// renamed over the file, and the folder is flushed. A failed write removes
// its temporary file; one left by a crash is the caller's to remove.
//
// No state, no locks: callers serialise writes of one file themselves.
#pragma once

#include <sys/types.h>

#include <string>

#include "foundation/Result.h"

namespace korimo::platform {

// The folder of `file` must exist. The file gets `mode`. Without `durable`
// nothing is flushed: the file is still whole or absent to readers, but a
// power loss may leave it empty.
Status replaceFileAtomically(const std::string& file, const std::string& bytes, mode_t mode, bool durable = true);

// Whether `name` is the name of such a temporary file of `fileName`.
bool isAtomicTemporaryOf(const std::string& name, const std::string& fileName);

}  // namespace korimo::platform

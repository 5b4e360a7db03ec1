// Whether a volume may give a new file or folder a name. A volume shows each
// name as sanitizedFileName makes it (decomposed, without control and format
// characters, at most 255 bytes): an item made under a name the listing
// shows otherwise would, once the listing is loaded again, be gone under the
// name it was made with. Such a name is refused before anything is made.
// Pure function, safe from any thread.
#pragma once

#include <cerrno>
#include <string>

#include "foundation/Error.h"
#include "foundation/FileNameHelpers.h"
#include "foundation/PathHelpers.h"
#include "foundation/Result.h"
#include "platform/mounts/NameLength.h"

namespace korimo {

// `path` is the decomposed volume path of the new item. ENAMETOOLONG for a
// component over 255 bytes, EINVAL for a last component with a character
// names do not show; success otherwise.
inline Status newItemNameAllowed(const std::string& path) {
  if (platform::hasOverlongName(path.c_str())) return posixError(ENAMETOOLONG);
  if (containsIllegalFileNameCharacters(lastPathComponent(path))) return posixError(EINVAL);
  return Status::success();
}

}  // namespace korimo

// The checks of what a download brought against the version of the object
// it was tied to: its length against the size listed for that version, and
// its bytes against the MD5 of the version's bytes where one is known. A copy that fails them is no copy of the
// object: it is never served as whole, kept or uploaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/Result.h"

namespace korimo {

// The local file against the version it is a copy of: `size` bytes when
// that is known, and bytes whose MD5 is `md5` (32 hexadecimal digits, in
// quotes or not) when one is given ("" for none).
// EIO saying what disagrees; the file is left as it is.
Status checkDownloadedCopy(const std::string& localFile, std::optional<std::uint64_t> size, const std::string& md5);

// The count a ranged read answered against the size of its version:
// exactly what the object holds in [offset, offset + length). EIO otherwise.
Status checkRangeCount(std::uint64_t count, std::uint64_t offset, std::uint64_t length,
                       std::optional<std::uint64_t> size);

}  // namespace korimo

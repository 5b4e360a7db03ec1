// The ETag S3 gives an object uploaded in parts: the MD5 of the binary
// MD5s of its parts one after the other, in hexadecimal, then "-" and the
// count of parts. Every part but the last has the same size, so the part
// size and the bytes give the ETag back, which checks a copy of such an
// object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Result.h"

namespace korimo {

// The count of parts a multipart ETag ("<32 hexadecimal digits>-<N>", in
// quotes or not) names; none for any other ETag (and for a count of 0).
std::optional<std::uint64_t> compositePartCount(const std::string& etag);

// The multipart ETag (lower-case, without quotes) of `bytes` cut into parts
// of `partSize` bytes (an empty object is one empty part). `partSize` must
// not be 0.
std::string compositeEtagOf(std::string_view bytes, std::uint64_t partSize);

// compositeEtagOf the bytes of the local file, read as every data file is
// (a regular file of this user, never through a link).
Result<std::string> compositeEtagOfFile(const std::string& localFile, std::uint64_t partSize);

// Whether the multipart ETag `computed` (as compositeEtagOf answers it) is
// `etag` (in quotes or not, either case).
bool compositeEtagIs(const std::string& computed, const std::string& etag);

}  // namespace korimo

// What tells that bytes fetched as one version of an object are not that
// version's: the mark a failed check of a complete copy carries up to the
// download's end (so that the engine spoils what was read of the copy), and
// the check of bytes held in memory against an ETag that is the MD5 of the
// object's bytes (VersionPin::isContentDigest).
#pragma once

#include <string>
#include <string_view>

#include "foundation/Error.h"

namespace korimo {

// EIO saying `reason`, marked as a copy whose bytes disagree with its
// version (checkDownloadedCopy failed), not a transfer that went wrong.
Error copyDisagreement(const std::string& reason);
bool isCopyDisagreement(const Error& error);

// Whether `md5Hex` (lower-case hexadecimal) is the MD5 an ETag that is a
// content digest names (in quotes or not, either case).
bool digestIsEtag(const std::string& md5Hex, const std::string& etag);

// Whether `bytes` are those of an object whose ETag is `etag`: false unless
// the ETag is the MD5 of the bytes (32 hexadecimal digits, in quotes or not,
// either case).
bool bytesMatchDigest(std::string_view bytes, const std::string& etag);

}  // namespace korimo

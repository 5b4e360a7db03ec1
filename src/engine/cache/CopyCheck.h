// What tells that bytes fetched as one version of an object are not that
// version's: the mark a failed check of a complete copy carries up to the
// download's end (so that the engine spoils what was read of the copy), and
// the check of bytes held in memory against an ETag that is the MD5 of the
// object's bytes (VersionPin::isContentDigest); and how much of a copy whose
// check has not come yet may be answered.
#pragma once

#include <cstdint>
#include <optional>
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

// The last bytes of an object that no read is answered before its copy was
// checked whole: a program that reads to the end learns of a wrong copy by
// an error, never by a clean end of the file.
inline constexpr std::int64_t heldTail = 1 << 20;
// Below this size (that of an object the download fetches with one request,
// platform/s3/SegmentedDownload.h) a copy checkable against its ETag is held
// whole until it was checked.
inline constexpr std::int64_t heldWholeBelow = 16 << 20;

// How many of the first `have` bytes of a copy that was not checked (its
// download did not end) may be answered: none of an object held whole (or
// of unknown size `objectSize`), else those short of its held tail. `etag`
// is the version the copy is of.
std::int64_t answerableBeforeCheck(std::int64_t have, std::optional<std::int64_t> objectSize,
                                   const std::string& etag);

// Whether `bytes` are those of an object whose ETag is `etag`: false unless
// the ETag is the MD5 of the bytes (32 hexadecimal digits, in quotes or not,
// either case).
bool bytesMatchDigest(std::string_view bytes, const std::string& etag);

}  // namespace korimo

// File-name helpers: the characters a local file name may not contain, the
// sanitizer that turns a remote or user-given name into a name the local
// file system accepts, the e-mail address test of the account windows and
// the generator of unique names.
//
// No state besides immutable tables; every function is safe to call from
// any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korimo {

// The fixed answer of sanitizedFileName for a name it cannot represent.
inline constexpr std::string_view unsupportedFileNameReplacement =
    "<filename with unsupported characters>";

// Longest name sanitizedFileName answers, in UTF-16 code units and in bytes.
inline constexpr std::size_t maxFileNameUtf16Units = 255;
inline constexpr std::size_t maxFileNameBytes = 255;

// Whether `cp` may not appear in a file name: "/", the control characters
// (general categories Cc and Cf), the newline characters (U+000A..U+000D,
// U+0085, U+2028, U+2029) and U+0001..U+001F.
bool illegalFileNameCharacters(char32_t cp);

// Whether `name` holds at least one character of illegalFileNameCharacters;
// also true for text that is not valid UTF-8. Used to refuse a name typed by
// the user.
bool containsIllegalFileNameCharacters(std::string_view name);

// A name usable as one local file or folder name; never fails:
//  - "" stays "";
//  - every character of illegalFileNameCharacters is removed;
//  - the rest is cut to 255 UTF-16 code units, never inside a surrogate
//    pair (the whole pair is left out);
//  - empty after that: "";
//  - otherwise put into canonical decomposition (NFD), then cut to at most
//    255 bytes at a code-point boundary (the limit of Linux file systems);
//  - a name that is not valid UTF-8 is logged as "bad filename: " + name and
//    answered with unsupportedFileNameReplacement.
// The result may still be "." or ".."; callers that build paths from remote
// names must treat those themselves.
std::string sanitizedFileName(std::string_view name);

// True when the whole of `text` matches
// "[A-Z0-9a-z._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,20}" (case-sensitive, no
// trimming). Texts longer than 254 bytes, the longest address mail systems
// carry, are refused without matching.
bool isValidEmail(std::string_view text);

// A new random UUID: 36 characters, 8-4-4-4-12 upper-case hexadecimal digits.
std::string newUUIDString();

}  // namespace korimo

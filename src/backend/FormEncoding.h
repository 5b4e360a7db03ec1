// Percent-encoding of the texts that go into the account requests: every byte
// of the UTF-8 form outside an allowed set becomes "%" and two upper-case
// hexadecimal digits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korimo {

enum class AllowedSet {
  // What RFC 3986 allows in a URL query: letters, digits and
  // - . _ ~ ! $ & ' ( ) * + , ; = : @ / ?
  urlQuery,
  // The query set less "+" and "&": the set of every form-body value, so a
  // value can neither add a field nor turn into a space.
  formValue,
};

// The encoded text; none when `text` is not valid UTF-8 (or holds NUL).
std::optional<std::string> percentEncode(std::string_view text, AllowedSet allowed);

// true for valid UTF-8 without NUL bytes and without surrogate or
// out-of-range code points.
bool isValidUtf8(std::string_view text);

}  // namespace korimo

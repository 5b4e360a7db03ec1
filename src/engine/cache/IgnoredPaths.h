// Paths whose files live only in the local cache: never uploaded, never
// dropped from the cache for idleness, and answered from the local copy.
// Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "foundation/PathHelpers.h"

namespace korimo {

// True for:
//  - anything inside "/.TemporaryItems/" or "/.Spotlight-V100/" (case-
//    sensitive; the folders themselves are not ignored);
//  - a last component ".ds_store" or "._.ds_store" in any letter case;
//  - with skipAppleDouble, every last component beginning with "._".
inline bool isIgnoredPath(std::string_view path, bool skipAppleDouble) {
  if (path.starts_with("/.TemporaryItems/") || path.starts_with("/.Spotlight-V100/")) return true;
  std::string name = lastPathComponent(path);
  // ASCII lower-casing is enough: no other character lower-cases into the
  // letters compared here.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name == ".ds_store" || name == "._.ds_store") return true;
  return skipAppleDouble && name.starts_with("._");
}

}  // namespace korimo

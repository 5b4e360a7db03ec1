// The longest name a mounted volume takes for one path component. Both mount
// routes refuse a longer one with ENAMETOOLONG before the request reaches the
// volume (so nothing reaches the service), and tell it programs through
// statfs. Pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace korimo::platform {

// Bytes, as the kernel counts them (NAME_MAX).
inline constexpr std::size_t maxNameBytes = 255;

// Whether a "/"-separated component of `path` is longer than maxNameBytes;
// false for a null path.
inline bool hasOverlongName(const char* path) {
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    if ((slash == std::string_view::npos ? rest.size() : slash) > maxNameBytes) return true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace korimo::platform

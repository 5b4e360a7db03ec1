// The names a folder lists, for tests that look at a folder as a program
// does.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace korimo::test {

// The names in `folder`; none when it cannot be listed, and those read
// before a failure when listing it fails midway.
inline std::set<std::string> listedNames(const std::filesystem::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

}  // namespace korimo::test

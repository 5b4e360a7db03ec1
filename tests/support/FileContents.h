// Reading and writing a whole file in a test: its bytes, or an empty text /
// none when it cannot be read; whether it was written.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace korimo::test {

// None when the file cannot be opened or read to its end.
inline std::optional<std::string> readWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// The file's bytes; empty when it cannot be read.
inline std::string fileContents(const std::filesystem::path& file) {
  return readWholeFile(file).value_or(std::string());
}

// Writes `bytes` as the whole of `file`; whether every byte was written.
inline bool writeWholeFile(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  return !out.fail();
}

}  // namespace korimo::test

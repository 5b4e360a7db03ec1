#include "engine/crypt/CryptNames.h"

#include "foundation/PathHelpers.h"
#include "foundation/Unicode.h"

namespace korimo {

bool isUsableDecodedName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  return unicode::isValidUtf8(name);
}

std::string numberedVariant(const std::string& path, int n) {
  const std::string extension = pathExtension(path);
  if (extension.empty()) return path + " " + std::to_string(n);
  return deletingPathExtension(path) + " " + std::to_string(n) + "." + extension;
}

}  // namespace korimo

// MIME types from file names, read from a mime.types table ("type ext ext
// ..." per line, "#" comments). Extensions match without regard to case; a
// name without a known extension gets "application/octet-stream".
//
// Immutable after construction; safe from any thread.
#pragma once

#include <map>
#include <string>

namespace korimo::platform {

inline constexpr const char* kDefaultMimeType = "application/octet-stream";

class MimeTypes {
 public:
  // The table of /etc/mime.types, read once. When the file is missing a few
  // common types stand in.
  static const MimeTypes& system();

  // Reads the table at `path` (empty when it cannot be read).
  explicit MimeTypes(const std::string& path);

  // By the text after the last "." of the last path component.
  std::string typeForFileName(const std::string& name) const;
  bool empty() const { return byExtension_.empty(); }

 private:
  MimeTypes() = default;
  std::map<std::string, std::string> byExtension_;
};

// MimeTypes::system().typeForFileName(name).
std::string mimeTypeForFileName(const std::string& name);

}  // namespace korimo::platform

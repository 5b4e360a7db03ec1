/*
 * Loads a table of extensions and types into a map and answers file name lookups from it.
 * Extensions are lowercased by the same function when stored and when looked up, which is what
 * makes case irrelevant.
 */
#include "platform/mime/MimeTypes.h"

#include <fstream>
#include <sstream>

#include "foundation/Unicode.h"

namespace korimo::platform {

MimeTypes::MimeTypes(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string type;
    // Skips blank lines, lines that were all comment, and lines whose first word has no slash.
    if (!(words >> type) || type.find('/') == std::string::npos) continue;
    std::string ext;
    while (words >> ext) byExtension_.emplace(unicode::asciiLowercased(ext), type);  // first mention wins
  }
}

const MimeTypes& MimeTypes::system() {
  static const MimeTypes* shared = [] {
    auto* table = new MimeTypes("/etc/mime.types");
    // Also true of a file that was read but listed no extensions.
    if (table->empty()) {
      table->byExtension_ = {{"txt", "text/plain"},        {"html", "text/html"},
                             {"htm", "text/html"},         {"css", "text/css"},
                             {"json", "application/json"}, {"pdf", "application/pdf"},
                             {"zip", "application/zip"},   {"png", "image/png"},
                             {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
                             {"gif", "image/gif"},         {"svg", "image/svg+xml"},
                             {"mp3", "audio/mpeg"},        {"mp4", "video/mp4"},
                             {"xml", "application/xml"}};
    }
    return table;
  }();
  return *shared;
}

std::string MimeTypes::typeForFileName(const std::string& name) const {
  std::string last = name;
  // Folders are cut off first, so the dot in "conf.d/hosts" is not taken for an extension.
  if (auto slash = last.rfind('/'); slash != std::string::npos) last.erase(0, slash + 1);
  auto dot = last.rfind('.');
  // "README", ".profile" and "notes." all count as having no extension; "a.tar.gz" is looked up as
  // "gz".
  if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return kDefaultMimeType;
  auto it = byExtension_.find(unicode::asciiLowercased(last.substr(dot + 1)));
  return it == byExtension_.end() ? kDefaultMimeType : it->second;
}

std::string mimeTypeForFileName(const std::string& name) { return MimeTypes::system().typeForFileName(name); }

}  // namespace korimo::platform

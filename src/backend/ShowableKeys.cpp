/*
 * Decides which listing entries become names in a folder and reports the rest. listedName() cuts
 * an entry down to its last part and passes it through the key and name checks; what it refuses
 * can be gathered in UnshownKeys, whose log() writes a single line.
 */
#include "backend/ShowableKeys.h"

#include <algorithm>

#include "foundation/FileNameHelpers.h"
#include "foundation/Log.h"
#include "foundation/Unicode.h"

namespace korimo {
namespace {

// How many keys a log line names, and how many bytes of each.
constexpr std::size_t namedKeys = 5;
constexpr std::size_t keyBytes = 120;

bool isName(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find('\0') == std::string_view::npos;
}

// The first bytes of a text for a log line, cut before a UTF-8
// continuation byte, with "…" and the full length where it was cut.
std::string shortened(const std::string& text) {
  if (text.size() <= keyBytes) return text;
  // `end` is the first byte dropped: if it continues a character, the cut moves back to that
  // character's start. A three-byte character at 119 to 121 gives a cut at 119.
  std::size_t end = keyBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "\xE2\x80\xA6 (" + std::to_string(text.size()) + " bytes)";
}

// Control characters of a key shown as escapes, so that the line stays one line.
std::string printable(const std::string& text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    // Unsigned, or UTF-8 bytes from 0x80 up could compare as negative and be escaped as control
    // characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool isShowableKey(std::string_view key) {
  if (key.empty() || key.front() == '/') return false;
  for (;;) {
    const auto slash = key.find('/');
    if (!isName(key.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    // After a trailing "/" an empty part remains, which the next round refuses.
    key.remove_prefix(slash + 1);
  }
}

bool isShowableName(std::string_view name) {
  if (!isName(name)) return false;
  if (!unicode::isValidUtf8(name)) return true;
  if (containsIllegalFileNameCharacters(name)) return false;
  // Measured decomposed because that form can be longer: 100 "é" take 200 bytes composed but 300
  // decomposed, too long.
  const auto decomposed = unicode::decomposed(name);
  return decomposed && decomposed->size() <= maxFileNameBytes;
}

std::optional<std::string> listedName(std::string_view entry, std::string_view asked, std::string_view folder,
                                      bool commonPrefix) {
  if (!entry.starts_with(asked) || !entry.starts_with(folder)) return std::nullopt;
  std::string_view path = entry;
  if (commonPrefix) {
    if (!path.ends_with('/')) return std::nullopt;
    path.remove_suffix(1);
  }
  // A common prefix equal to the folder is one byte shorter without its "/"; the min keeps substr
  // from throwing and gives an empty name, refused below.
  std::string_view name = path.substr(std::min(folder.size(), path.size()));
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  if (!isShowableKey(path) || !isShowableName(name)) return std::nullopt;
  return std::string(name);
}

void UnshownKeys::add(std::string key) {
  ++count_;
  // Counting goes on past the names kept, so log() can tell how many more there were.
  if (named_.size() < namedKeys) named_.push_back(std::move(key));
}

void UnshownKeys::log(const std::string& bucket, const std::string& folderPrefix) const {
  if (count_ == 0) return;
  std::string line = "Not listing " + std::to_string(count_) + (count_ == 1 ? " key" : " keys") + " of " +
                     printable(shortened(bucket + "/" + folderPrefix)) + " that the volume cannot show as a path:";
  for (std::size_t i = 0; i < named_.size(); ++i) line += (i == 0 ? " \"" : ", \"") + printable(shortened(named_[i])) + "\"";
  if (count_ > named_.size()) line += " and " + std::to_string(count_ - named_.size()) + " more";
  writeLog(line);
}

}  // namespace korimo

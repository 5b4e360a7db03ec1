// Which keys of the service a volume shows. A key is shown only when it
// names a path: it does not start with "/", and every one of its
// "/"-separated parts is a file name (not empty, not "." or "..", no NUL).
// So "../x", "a/../zzz", "/abs", "a//b" and "./x" are never shown (they
// would stand for another item, or for none), and a key that ends in "/"
// is a folder's marker, never a file, whatever bytes it holds.
//
// A listing shows only the entries one level below its folder (a key of
// Contents or a common prefix that begins with the prefix asked and holds
// no "/" past the folder, a common prefix ending in its "/"), under a name
// the volume shows as itself: one without characters a file name may not
// hold (control, format and line-break characters) and of at most 255
// bytes once decomposed. Anything else would show another item's name, or
// two keys under one name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korimo {

bool isShowableKey(std::string_view key);

// Whether the volume shows `name` (one part of a key) as itself, as far as
// decomposition goes: a name isShowableKey takes, without a character of
// illegalFileNameCharacters, at most 255 bytes once decomposed. A name
// that is not UTF-8 is shown, under the fixed replacement of
// sanitizedFileName.
bool isShowableName(std::string_view name);

// The name a delimiter ("/") listing of `folder` (its key prefix: "" or
// ending in "/"), asked for the prefix `asked` (`folder` and the start of
// a name), shows for one of its entries: `entry` a key of Contents, or a
// common prefix when `commonPrefix`. None for an entry the folder cannot
// show as one of its items.
std::optional<std::string> listedName(std::string_view entry, std::string_view asked, std::string_view folder,
                                      bool commonPrefix);

// The keys one listing left out, told in one log line once the listing is
// done (each key shortened, and only the first few named).
class UnshownKeys {
 public:
  void add(std::string key);
  bool any() const { return count_ > 0; }
  // "Not listing 2 keys of bucket/folder/ that the volume cannot show: ..."
  void log(const std::string& bucket, const std::string& folderPrefix) const;

 private:
  std::vector<std::string> named_;
  std::size_t count_ = 0;
};

}  // namespace korimo

// Which keys of the service a volume shows. A key is shown only when it
// names a path: it does not start with "/", and every one of its
// "/"-separated parts is a file name (not empty, not "." or "..", no NUL).
// So "../x", "a/../zzz", "/abs", "a//b" and "./x" are never shown (they
// would stand for another item, or for none), and a key that ends in "/"
// is a folder's marker, never a file, whatever bytes it holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korimo {

bool isShowableKey(std::string_view key);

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

// The key an upload writes. A file the volume shows may stand for an object
// whose key spells the name differently (composed where the volume shows it
// decomposed, control characters the volume drops): saving it must write
// that object, never a second one beside it. The look-up costs no request
// while the folder's listing is cached and fresh. Otherwise the folder's
// listing, when it held at most one page of names, is read again into the
// listing cache, where the uploads of the next moments find it (files are
// mostly written many to a folder): one read for all of them instead of one
// look-up each. A folder not listed here yet, or whose last listing held
// more than a page, is asked for the keys that begin like the name instead,
// so that one upload never costs a listing that grows with the folder.
#include <optional>
#include <vector>

#include "backend/KorimoConnection.h"
#include "foundation/FileNameHelpers.h"
#include "foundation/PathHelpers.h"
#include "foundation/Unicode.h"

namespace korimo {

namespace {

// Names one page of a listing holds.
constexpr std::size_t listingPageSize = 1000;

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Name prefixes that every other spelling of `name` begins with: the part
// before the first character that composition changes, or, when that is the
// first character, its composed and its decomposed form.
std::vector<std::string> spellingPrefixes(const std::string& name) {
  auto nfd = unicode::decomposed(name);
  auto nfc = unicode::composed(name);
  if (!nfd || !nfc) return {name};  // not UTF-8: no other spelling
  std::size_t n = 0;
  while (n < nfd->size() && n < nfc->size() && (*nfd)[n] == (*nfc)[n]) ++n;
  while (n > 0 && ((n < nfd->size() && isContinuationByte((*nfd)[n])) ||
                   (n < nfc->size() && isContinuationByte((*nfc)[n])))) {
    --n;
  }
  if (n > 0) return {nfd->substr(0, n)};
  std::vector<std::string> prefixes{nfd->substr(0, unicode::firstClusterLength(*nfd))};
  std::string composedFirst = nfc->substr(0, unicode::firstClusterLength(*nfc));
  if (composedFirst != prefixes.front()) prefixes.push_back(std::move(composedFirst));
  return prefixes;
}

}  // namespace

Result<std::string> KorimoConnection::uploadKey(const S3FileObjectPtr& parent, const std::string& remotePath) {
  const std::string name = lastPathComponent(remotePath);
  const std::string plain = appendingPathComponent(parent->realPath, name);
  const std::string folder = deletingLastPathComponent(remotePath);

  // The key the listing gives, when it settles the question.
  auto fromListing = [&](folderContent& listing) -> std::optional<std::string> {
    auto entry = listing.entry(name);
    auto* listed = dynamic_cast<KorimoFileAttributes*>(entry.get());
    // Only an object of this very folder: a listing made while the folder
    // was being moved may name one at its old key.
    if (listed && deletingLastPathComponent(listed->entry()->realPath) == parent->realPath) {
      return listed->entry()->isDirectory ? plain : listed->entry()->realPath;
    }
    // A fresh listing that lacks the name: no object under any spelling.
    if (!entry && !listing.isExpired()) return plain;
    return std::nullopt;
  };
  if (std::shared_ptr<folderContent> listing = cachedFolderContent(folder)) {
    if (auto key = fromListing(*listing)) return *key;
    // A listing that cannot be read now (or only as the expired one held
    // here) leaves the question to the look-up below.
    if (listing->count() <= listingPageSize) {
      if (auto loaded = loadFolderContentWithTimeout(folder); loaded && *loaded) {
        if (auto key = fromListing(**loaded)) return *key;
      }
    }
  }

  // As a whole listing would show it: of several spellings, the last key.
  std::string found;
  for (const std::string& prefix : spellingPrefixes(name)) {
    auto listed = withBucketAdapter(parent->bucket, [&](AS3Connection& adapter) {
      return adapter.objectsAtPath(parent->realPath, prefix,
                                   [&](const std::string& item, bool isFolder, std::uint64_t, Time) {
                                     if (!isFolder && sanitizedFileName(item) == name) {
                                       std::string key = appendingPathComponent(parent->realPath, item);
                                       if (key > found) found = std::move(key);
                                     }
                                     return true;
                                   });
    });
    if (!listed) return listed.error();
  }
  return found.empty() ? plain : found;
}

}  // namespace korimo

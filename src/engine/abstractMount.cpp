/*
 * Answers for a volume without listings: lookups give ENOTSUP or null, and root attributes are
 * discarded, until a subclass overrides them.
 */
#include "engine/abstractMount.h"

#include <cerrno>

namespace korimo {

Result<std::shared_ptr<fileAttributes>> abstractMount::requireItemAttributes(const std::string&) {
  return posixError(ENOTSUP);
}

void abstractMount::setRootAttributes(const std::shared_ptr<fileAttributes>&) {}

std::shared_ptr<folderContent> abstractMount::cachedFolderContent(const std::string&) {
  return nullptr;
}

}  // namespace korimo

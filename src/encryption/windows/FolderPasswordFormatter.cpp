/*
 * Counts UTF-8 bytes, not characters: an edit landing exactly on the limit still passes.
 */
#include "encryption/windows/FolderPasswordFormatter.h"

#include "engine/CacheConstants.h"

namespace korimo {

QValidator::State FolderPasswordFormatter::validate(QString& input, int& /*pos*/) const {
  return input.toUtf8().size() <= maxFolderPasswordLength ? Acceptable : Invalid;
}

}  // namespace korimo

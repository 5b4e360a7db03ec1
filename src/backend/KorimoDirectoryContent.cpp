/*
 * Overrides how long the engine keeps a service folder's listing.
 */
#include "backend/KorimoDirectoryContent.h"

namespace korimo {

double KorimoDirectoryContent::lifetime() const { return 120.0; }

}  // namespace korimo

// Small checks shared by the remove and move bodies.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include "engine/baseConnection.h"
#include "foundation/Error.h"

namespace korimo {

// Listed permissions 0555 mark an item that may not be removed or moved.
inline constexpr std::uint32_t readOnlyPermissions = 0555;

// Whether the parent's listing marks the remote item `r` read-only.
inline bool isListedReadOnly(baseConnection& c, const std::string& r) {
  auto listed = c.listedAttributes(r);
  if (!listed) return false;
  auto permissions = listed->attributes().posixPermissions;
  return permissions && *permissions == readOnlyPermissions;
}

}  // namespace korimo

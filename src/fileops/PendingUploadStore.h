// Bringing back the uploads a previous run left pending (its records in the
// settings store and its files in the uploads folder).
#pragma once

#include <cstddef>
#include <memory>

namespace korimo {

class baseConnection;

// Restores every stored pending upload of `connection` (records of its class
// whose "options" equal its options): each becomes a cache entry due for
// upload now. A record whose file is missing is dropped ("drop lost upload ");
// a record naming a file that is not a UUID-named file directly inside the
// uploads folder is skipped and left alone. Answers how many were restored.
std::size_t restorePendingUploads(const std::shared_ptr<baseConnection>& connection);

}  // namespace korimo

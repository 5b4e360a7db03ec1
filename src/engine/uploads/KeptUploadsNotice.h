// Telling the user about pending uploads that are kept but cannot be placed
// now (no connection of the account matches their record, or their record
// cannot be read), or are not to be sent: one log line per file, and one
// notification naming the folder that keeps them. Any thread.
#pragma once

#include <string>
#include <vector>

namespace korimo {

// `files`: one description per kept file (its remote path or upload file).
void tellAboutKeptUploads(const std::vector<std::string>& files);

// The same for pending uploads that are not sent because a power loss may
// have cut their last changes short (DurableUploads.h).
void tellAboutUnsureUploads(const std::vector<std::string>& files);

}  // namespace korimo

// Telling the user about pending uploads that are kept but cannot be placed
// now (no connection of the account matches their record, or their record
// cannot be read), or are not to be sent: one log line per file, and one
// notification naming the folder that keeps them (or, for uploads dropped
// unsent, the files). Any thread.
#pragma once

#include <string>
#include <vector>

namespace korimo {

// `files`: one description per kept file (its remote path or upload file).
void tellAboutKeptUploads(const std::vector<std::string>& files);

// The same for pending uploads that are not sent because a power loss may
// have cut their last changes short (DurableUploads.h).
void tellAboutUnsureUploads(const std::vector<std::string>& files);

// The same for pending uploads whose data file was replaced (a link, another
// user's file): they are dropped unsent, and the notification names the
// files (`files`: their paths in their volumes), not the folder.
void tellAboutRefusedUploads(const std::vector<std::string>& files);

}  // namespace korimo

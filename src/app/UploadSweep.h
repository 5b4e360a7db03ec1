// The start-up sweep of the uploads folder: a file no pending-upload record
// names is a leftover and goes. When the record store cannot be read (the
// settings file was unreadable at load, or the class's entry is not a map of
// records) the sweep does nothing: every file there may be a pending upload.
//
// No locks of its own; the settings store locks itself.
#pragma once

#include <string>

namespace korimo {

struct UploadSweepReport {
  bool skipped = false;  // the record store could not be read
  int deleted = 0;
  int kept = 0;
};

UploadSweepReport sweepStrayUploads(const std::string& uploadsFolder, const std::string& className);

}  // namespace korimo

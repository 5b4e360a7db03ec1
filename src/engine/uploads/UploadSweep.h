// The start-up sweep of the uploads folder, the program's and the headless
// mount tool's alike, before anything restores an upload or mounts a
// volume. First the pending-upload records
// are brought in line with the record files beside the upload files (a
// record the settings lost is rebuilt from its file), unless the restore did
// so already in this process (rebuildPendingUploadRecordsOnce). Then a file
// that no record names, in the settings or beside it, is a leftover (its
// upload was confirmed, it was discarded, or it is a working copy) and goes.
// A file that has a record file, readable or not, is never deleted here.
// When the
// settings' record store could not be read at start (the settings file was
// unreadable at load, or the class's entry is not a map of records) nothing
// is deleted in this run: every file there may be a pending upload.
//
// No locks of its own; the settings store locks itself.
#pragma once

#include <string>
#include <vector>

namespace korimo {

struct UploadSweepReport {
  bool skipped = false;  // the record store could not be read: nothing deleted
  int deleted = 0;
  int kept = 0;
  // Kept upload files whose record cannot be read (the user was told).
  std::vector<std::string> unplaced;
};

UploadSweepReport sweepStrayUploads(const std::string& uploadsFolder, const std::string& className);

}  // namespace korimo

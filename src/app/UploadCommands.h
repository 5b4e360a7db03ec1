// The upload figures of the status menu and its two commands for failed
// uploads, over every known connection (mounted or not); files still in
// their quiet period (written, not yet due) count over the mounted ones too,
// as they are not sent yet either.
//
// Locks: the registry lock only while the known list is copied; then one
// connection's cachedFiles monitor at a time; waitingUploads only in a
// separate main-queue step or copied before cachedFiles is taken, never
// inside cachedFiles.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace korimo {

struct UploadCounts {
  std::size_t known = 0;     // known connections
  std::size_t quiet = 0;     // files in their quiet period: written, due to upload later
  std::size_t uploads = 0;   // files in uploadInProgress, being sent now
  std::size_t waiting = 0;   // files in uploadInProgress waiting for their next try
  std::size_t failed = 0;    // files in uploadError
};

UploadCounts countUploads();

// Whether anything is waiting to be sent: a known connection (an upload
// running, waiting to try again or failed) or a file in its quiet period.
inline bool uploadsPending(const UploadCounts& counts) { return counts.known > 0 || counts.quiet > 0; }

// The failed files, each as "<volume>: <path>" (control characters shown as
// "?"), sorted: what a cancel would delete the only copy of.
std::vector<std::string> failedUploadNames();

// Every failed file becomes due again with a full retry budget (its pending
// record stays); with `alsoRefused` false, files the service refused for
// good stay failed (what a new login cannot change). The work and a final
// "UploadsDidChangeNotification" are queued on the main queue, in that order.
void retryFailedUploads(bool alsoRefused = true);

// Every failed file's upload is ended: its record, due entry and cache entry
// go, and so does its local data. The folders touched are reported to the
// file manager once per connection, then "UploadsDidChangeNotification" is
// posted; all of it queued on the main queue. Answers how many files go.
std::size_t cancelFailedUploads();

}  // namespace korimo

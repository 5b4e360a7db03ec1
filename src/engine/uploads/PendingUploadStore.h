// Bringing back the uploads a previous run left pending (their records in
// the settings store and beside their files in the uploads folder), and the
// bookkeeping of the multipart uploads a running upload opens on the server.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Result.h"
#include "platform/s3/MultipartUploadWatch.h"

namespace korimo {

class baseConnection;

// Restores every stored pending upload of `connection` (records of its class
// whose "options" equal its options), after rebuildPendingUploadRecordsOnce
// over the uploads folder: each becomes a cache entry due for upload now,
// after the multipart uploads its last attempt left open were aborted, the
// last written first. Run it before the connection's volume mounts, so that
// no request is answered before the pending versions are in place. A record
// whose file is missing is dropped ("drop lost upload "), and so is one
// whose file was replaced by anything but a regular file of this user, with
// a notification naming those files (tellAboutRefusedUploads);
// a record naming a file that is not a UUID-named file directly inside the
// uploads folder is skipped and left alone. Answers how many were restored.
std::size_t restorePendingUploads(const std::shared_ptr<baseConnection>& connection);

// The data files `localPaths` in the order their pending uploads are
// restored: the last written first (files that cannot be looked at last),
// so that of two records of one path the newer one is placed and the older
// one is the one dropped.
std::vector<std::string> newestFirst(std::vector<std::string> localPaths);

// Brings the settings' records and the record files of the uploads folder
// in line: a record the settings lack (or hold damaged) is rebuilt from the
// file beside its upload (marked "rebuilt": true), a settings record
// without such a file gets one,
// and record files of vanished uploads and temporary files of unfinished
// record writes go. Deletes no upload file. Answers the upload files whose
// record file cannot be read and that no settings record names: kept, but
// nothing says where they belong.
std::vector<std::string> rebuildPendingUploadRecords(const std::string& uploadsFolder);

// The first step of every start path's restore (the program's and the
// headless tool's): rebuildPendingUploadRecords over `uploadsFolder`, run
// the first time this process asks for that folder; the user is told once,
// with the folder's path, about the upload files kept there whose record
// cannot be read (tellAboutKeptUploads). Later calls wait for that run and
// answer nothing. Answers the kept files of the run it made. Then it judges
// the run before (judgeEarlierRun): uploads a power loss may have cut short
// are marked, never to be sent.
std::vector<std::string> rebuildPendingUploadRecordsOnce(const std::string& uploadsFolder);


// Saves the settings now when changes of the pending-upload records wait
// for their save (which follows them within a moment anyway): for a quit.
void savePendingUploadRecordsNow();

// What the upload of `localPath` installs around its transfer: every
// multipart upload opened for it is listed in its record file until it is
// completed or aborted.
platform::MultipartUploadWatch pendingUploadWatch(const std::string& localPath);

// Aborts the multipart uploads that the record of `localPath` lists as open
// (an earlier run was cut short in the middle of them); one that cannot be
// aborted now stays listed for the next start.
void abortInterruptedUploads(const std::shared_ptr<baseConnection>& connection, const std::string& localPath);

}  // namespace korimo

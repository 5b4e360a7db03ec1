// The records of folder encryptions that run, so that one a kill cut short
// is not forgotten: the job writes its record (replaced atomically and
// flushed) before it changes anything on the service and removes it when
// it ends, however it ends; a record found at the next start of its
// connection names a folder whose files may be stored in both forms or
// still plain.
//
// A record is "<hash>.encrypt" in "$XDG_DATA_HOME/korimo-client/.folder-jobs"
// (0700, beside the uploads folder), one per connection and folder: the
// connection's class and options and the folder's volume path, nothing
// secret.
//
// No locks: a folder has one job at a time (the job's hold on its folder),
// so each record has one writer.
#pragma once

#include <string>
#include <vector>

#include "foundation/Result.h"

namespace korimo {

class baseConnection;

// Writes the record of an encryption of `folder` by `connection`.
Status recordEncryptionStart(const baseConnection& connection, const std::string& folder);

// Removes it (nothing when there is none).
void removeEncryptionRecord(const baseConnection& connection, const std::string& folder);

// The folders of `connection` whose encryption was recorded and never
// ended. A record that cannot be read is logged and left alone.
std::vector<std::string> unfinishedEncryptions(const baseConnection& connection);

}  // namespace korimo

// What of a pending upload is known to be on the local disk, so that a start
// after a power loss never uploads bytes the disk did not keep.
//
// A kill leaves every byte written to an upload file in the system's cache,
// which the disk gets anyway; a power loss keeps only what was flushed. So
// the upload files of a run are trusted whole at the next start when that
// start is in the same boot of the system (a kill, no power loss), or when
// the run ended with everything flushed (a quit). Otherwise an upload file
// is trusted only when its record notes a flush (an fsync through the
// volume) of exactly the size and modification time the file has now.
// Upload files not trusted stay in the uploads folder with their records,
// marked so that no later start uploads them either, and the user is told.
//
// Lock: the settings' monitor, held to read and change a record file, its
// flushed write included (as for every record change: storeUpload holds it
// the same way); nothing else. The flush of an upload file's data and the
// flush of the uploads folder's disk at a quit run with no lock held.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/Result.h"

namespace korimo {

// Notes in the record of `uploadFile` that its bytes of `size` and
// modification time `modifiedNs` (nanoseconds since 1970) are on the disk;
// the record itself is flushed. A file without a readable record is left
// alone (its upload ended meanwhile).
Status noteUploadDataDurable(const std::string& uploadFile, std::uint64_t size, std::int64_t modifiedNs);

// Flushes the data of the upload file `uploadFile` and of its folder's
// entries, then notes it in the record as above. The size and time noted
// are those the file had before the flush, so that a write landing during
// the flush is never taken for flushed.
Status flushUploadData(const std::string& uploadFile);

// Decides, the first time a process asks, about the run before it: when
// that run may have been cut short by a power loss, every upload file of
// `folder` without a flush noted as it is now is marked unsure in its
// record, for good, and the user is told. Then it notes this run as begun
// in the settings. Every start path calls it before its restore.
void judgeEarlierRun(const std::string& folder);

// Whether the upload file `uploadFile` may be uploaded at this start (see
// above): not when it is marked unsure.
bool uploadDataTrusted(const std::string& uploadFile);

// Whether the record of `uploadFile` carries that mark.
bool uploadDataMarkedUnsure(const std::string& uploadFile);

// At the end of a quit, once no volume takes writes any more: flushes the
// uploads folder's disk and notes that this run ended with every upload
// file on it.
void noteRunEndedDurably(const std::string& uploadsFolder);

}  // namespace korimo

// The record file beside each pending upload: "<upload file>.record" in the
// uploads folder holds a copy of the file's pending-upload record (JSON:
// "class", "path", "epath"?, "options", and "multipart", the multipart
// uploads open on the server for it as [{"bucket", "key", "uploadId"}]).
// It lets the records be rebuilt from the uploads folder when the settings'
// copy is missing or damaged, and keeps the ids of interrupted multipart
// uploads so that the next start aborts them.
//
// Each write replaces the file atomically (AtomicFile.h), so a crash leaves
// the old record or the new one. The functions hold no lock: the pending-
// upload store calls them under the settings object's monitor, which
// serialises every change of one record.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/Result.h"

namespace korimo::uploadrecord {

inline constexpr const char* fileSuffix = ".record";

std::string recordFileFor(const std::string& uploadFile);
// The upload file a record file belongs to, or none for another name.
std::optional<std::string> uploadFileOf(const std::string& recordFile);
// Whether `name` is a temporary file of an unfinished record write.
bool isTemporaryName(const std::string& name);

enum class State { missing, unreadable, readable };
struct Read {
  State state = State::missing;
  nlohmann::json record;  // an object with "class", "path" and "options" when readable
};
Read read(const std::string& uploadFile);

// `durable`: flushed to the disk (the file and the folder) before it
// answers. A record written without it survives a crash of the process
// (the rename is atomic) but not a power loss until it is flushed or
// written durably: the program's own fsync of the file asks for that.
Status write(const std::string& uploadFile, const nlohmann::json& record, bool durable = true);
// Removes the record file; a missing one is fine.
void remove(const std::string& uploadFile);

// Called after each record file written, with the record written; none by
// default. Tests set it to stop the program at a chosen write (a kill then
// falls there). Set before the writes it is to see.
using WriteObserver = void (*)(const nlohmann::json& record);
void setWriteObserver(WriteObserver observer);

// The record as the settings keep it: "path", "epath" and "options" only.
nlohmann::json settingsRecord(const nlohmann::json& record);

}  // namespace korimo::uploadrecord

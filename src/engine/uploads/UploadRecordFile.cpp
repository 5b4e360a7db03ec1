/*
 * Turns an upload file's path into its record's path by one suffix, and reads, replaces or unlinks
 * the JSON there. Reading and writing are not symmetric: a read checks the record's shape before
 * handing it out, while a write stores what it is given. Failures come back as a state or status;
 * a failed removal is only logged.
 */
#include "engine/uploads/UploadRecordFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "foundation/Log.h"
#include "foundation/OwnFile.h"
#include "foundation/PathHelpers.h"
#include "platform/settings/AtomicFile.h"

namespace korimo::uploadrecord {

namespace {

using json = nlohmann::json;

// Each `contains` must come before its `[]`: on a const object, looking up an absent key is
// undefined. "options" need only be present, whatever its type.
bool isRecord(const json& value) {
  return value.is_object() && value.contains("class") && value["class"].is_string() && value.contains("path") &&
         value["path"].is_string() && value.contains("options");
}

std::atomic<WriteObserver> writeObserver{nullptr};

}  // namespace

void setWriteObserver(WriteObserver observer) { writeObserver = observer; }

std::string recordFileFor(const std::string& uploadFile) { return uploadFile + fileSuffix; }

// "a.record" gives "a"; a bare ".record" gives none, as no upload name would be left.
std::optional<std::string> uploadFileOf(const std::string& recordFile) {
  const std::string suffix = fileSuffix;
  if (recordFile.size() <= suffix.size() || !recordFile.ends_with(suffix)) return std::nullopt;
  return recordFile.substr(0, recordFile.size() - suffix.size());
}

// For "a.record.tmp-x" the infix is found at 1, so the name is checked as a temporary of its first
// 1 + 7 characters, "a.record".
bool isTemporaryName(const std::string& name) {
  const auto infix = name.find(std::string(fileSuffix) + ".tmp-");
  if (infix == std::string::npos) return false;
  return platform::isAtomicTemporaryOf(name, name.substr(0, infix + std::string(fileSuffix).size()));
}

Read read(const std::string& uploadFile) {
  Read answer;
  const std::string file = recordFileFor(uploadFile);
  struct stat st {};
  // `lstat` makes even a dangling link count as present. Only ENOENT means missing: the sweep
  // deletes an unrecorded upload file in that state, and keeps it when unreadable.
  if (::lstat(file.c_str(), &st) != 0) {
    answer.state = errno == ENOENT ? State::missing : State::unreadable;
    return answer;
  }
  // Read only as a regular file of this user: a link there is not followed.
  const std::optional<std::string> bytes = readOwnRegularFile(file);
  if (!bytes) {
    answer.state = State::unreadable;
    return answer;
  }
  // With exceptions off, malformed text yields a discarded value, which is no object and so fails
  // `isRecord`.
  json parsed = json::parse(*bytes, nullptr, false);
  if (!isRecord(parsed)) {
    answer.state = State::unreadable;
    return answer;
  }
  answer.state = State::readable;
  answer.record = std::move(parsed);
  return answer;
}

Status write(const std::string& uploadFile, const json& record, bool durable) {
  std::string bytes;
  try {
    // Serialised before the file is touched, so a record that cannot be dumped leaves the earlier
    // one in place.
    bytes = record.dump();
  } catch (const json::exception& e) {
    // Text that is not UTF-8 has no JSON form.
    writeLog("the record of the pending upload " + uploadFile + " cannot be written: " + e.what());
    return posixError(EILSEQ);
  }
  Status written = platform::replaceFileAtomically(recordFileFor(uploadFile), bytes, 0600, durable);
  if (!written) {
    writeLog("the record of the pending upload " + uploadFile + " could not be written: " +
             written.error().localizedDescription());
  } else if (const WriteObserver observe = writeObserver.load()) {
    observe(record);
  }
  return written;
}

void remove(const std::string& uploadFile) {
  const std::string file = recordFileFor(uploadFile);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    writeLog("the record file " + file + " could not be removed: " + std::strerror(errno));
  }
}

json settingsRecord(const json& record) {
  json kept = json::object();
  // An absent key is left out, not stored as null.
  for (const char* key : {"path", "epath", "options"}) {
    if (record.contains(key)) kept[key] = record[key];
  }
  return kept;
}

}  // namespace korimo::uploadrecord

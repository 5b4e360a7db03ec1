/*
 * Keeps each running move in a list in memory and, when its connection has options, as a JSON file
 * in the uploads folder. Beginning or rewriting a move puts the file in place before the list
 * changes, so a failed write leaves the list as it was. Ending one goes through the file first and
 * the list last. At a later start, adopting reads the files back, picks those of one connection
 * and lists the ones not listed yet. Callers get copies of the listed moves, so a later change
 * reaches the list only through the journal's methods.
 */
#include "engine/MoveJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/AppDelegateServices.h"
#include "engine/baseConnection.h"
#include "foundation/FileNameHelpers.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"
#include "platform/settings/AtomicFile.h"

namespace korimo {

namespace {

using json = nlohmann::json;

constexpr const char* recordSuffix = ".move";

std::string recordFile(const std::string& id) {
  return appendingPathComponent(appDelegate().uploadsFolderPath(), id + recordSuffix);
}

// A move begun or adopted by this very object matches by its pointer. A record read from disk has
// no owner yet, so class name and options decide; null options match nothing there, or two
// unrelated connections without options would share moves.
bool belongsTo(const RecordedMove& move, const baseConnection& connection) {
  if (move.owner == &connection) return true;
  const ConnectionOptions options = connection.options();
  return move.className == connection.className() && !options.is_null() && move.options == options;
}

json toJson(const RecordedMove& move) {
  return {{"class", move.className}, {"options", move.options}, {"src", move.src}, {"dst", move.dst},
          {"rs", move.rs},           {"rd", move.rd},           {"folder", move.folder}, {"plan", move.plan}};
}

// Nothing is answered for a record that lacks a needed field, has one of the wrong type or holds
// an empty path, so the typed reads below cannot throw for those fields. A missing plan is read as
// an empty object.
std::optional<RecordedMove> fromJson(const std::string& id, const json& j) {
  if (!j.is_object()) return std::nullopt;
  for (const char* key : {"class", "src", "dst", "rs", "rd"}) {
    if (!j.contains(key) || !j[key].is_string() || j[key].get<std::string>().empty()) return std::nullopt;
  }
  if (!j.contains("options") || !j.contains("folder") || !j["folder"].is_boolean()) return std::nullopt;
  RecordedMove move;
  move.id = id;
  move.className = j["class"];
  move.options = j["options"];
  move.src = j["src"];
  move.dst = j["dst"];
  move.rs = j["rs"];
  move.rd = j["rd"];
  move.folder = j["folder"];
  move.plan = j.value("plan", json::object());
  return move;
}

// Makes a removal in the uploads folder last across a crash.
void syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: without the flush the removal still holds in this process, but a crash could
  // bring the file back.
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

bool isAtOrInside(const std::string& path, const std::string& folder) {
  if (path == folder) return true;
  if (folder == "/") return path.starts_with("/");
  // The character after the folder's name must be a slash: "/a/bc" starts with "/a/b", but has 'c'
  // at index 4 and so is not inside it.
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

std::optional<std::string> rebased(const std::string& path, const std::string& from, const std::string& to) {
  if (!isAtOrInside(path, from)) return std::nullopt;
  if (path == from) return to;
  // The rest keeps its leading slash: "/a/b/c" from "/a/b" to "/x" gives "/x" + "/c". From "/"
  // nothing is cut, as its one character is that slash.
  return to + path.substr(from == "/" ? 0 : from.size());
}

MoveJournal& MoveJournal::shared() {
  static MoveJournal* journal = new MoveJournal();  // lives until the process ends
  return *journal;
}

Result<RecordedMove> MoveJournal::begin(RecordedMove move) {
  move.id = newUUIDString();
  // When the write fails, the move is not listed and the caller must not start it.
  if (!move.options.is_null()) {
    if (Status written = writeRecord(move); !written) return written.error();
  }
  std::lock_guard g(mu_);
  moves_.push_back(move);
  return move;
}

Status MoveJournal::writeRecord(const RecordedMove& move) {
  std::error_code ec;
  // A failure here is not checked on its own; the write below then fails and reports it.
  std::filesystem::create_directories(appDelegate().uploadsFolderPath(), ec);
  std::string bytes;
  try {
    bytes = toJson(move).dump();
  } catch (const json::exception&) {
    return posixError(EILSEQ);  // a name that is not UTF-8 has no JSON form
  }
  Status written = platform::replaceFileAtomically(recordFile(move.id), bytes, 0600);
  if (!written) {
    writeLog("the record of the move of " + move.src + " to " + move.dst +
             " could not be written: " + written.error().localizedDescription());
  }
  return written;
}

Status MoveJournal::rewrite(const RecordedMove& move) {
  if (!move.options.is_null()) {
    if (Status written = writeRecord(move); !written) return written;
  }
  std::lock_guard g(mu_);
  for (RecordedMove& listed : moves_) {
    if (listed.id != move.id) continue;
    const baseConnection* owner = listed.owner;
    listed = move;
    // The listed owner is kept, so a caller's copy with another pointer or none cannot detach the
    // move from its connection.
    listed.owner = owner;
  }
  return {};
}

void MoveJournal::end(const std::string& id) {
  const std::string file = recordFile(id);
  // A missing file is no failure: a move without options never had one.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    writeLog("the record of an ended move could not be removed: " + file);
  }
  syncFolder(appDelegate().uploadsFolderPath());
  // Delisted only after the file is gone; the other way round, a concurrent adopt could find the
  // file, miss the id in the list and take up an ended move again.
  std::lock_guard g(mu_);
  std::erase_if(moves_, [&](const RecordedMove& move) { return move.id == id; });
}

std::vector<RecordedMove> MoveJournal::movesOf(const baseConnection& connection) const {
  std::vector<RecordedMove> listed;
  {
    std::lock_guard g(mu_);
    if (moves_.empty()) return listed;
    listed = moves_;
  }
  // Matching runs on the copy, outside the lock, because it calls into the connection and mu_ is a
  // leaf.
  std::erase_if(listed, [&](const RecordedMove& move) { return !belongsTo(move, connection); });
  return listed;
}

std::vector<RecordedMove> MoveJournal::adopt(const baseConnection& connection) {
  namespace fs = std::filesystem;
  std::vector<RecordedMove> found;
  std::error_code ec;
  // A folder that cannot be opened sets `ec`, and the loop ends with nothing found.
  for (fs::directory_iterator it(appDelegate().uploadsFolderPath(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(recordSuffix)) continue;
    const std::string id = name.substr(0, name.size() - std::string(recordSuffix).size());
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // Parsing without exceptions yields a discarded value for broken text, which is no object and
    // so is refused by fromJson.
    auto move = fromJson(id, json::parse(bytes.str(), nullptr, false));
    if (!move) {
      writeLog("the record of an unfinished move cannot be read and is left alone: " + it->path().string());
      continue;
    }
    if (belongsTo(*move, connection)) found.push_back(std::move(*move));
  }
  // The check for listed ids and the insertion share one hold of the lock, so two adopting calls
  // cannot both list the same record.
  std::lock_guard g(mu_);
  std::erase_if(found, [&](const RecordedMove& move) {
    return std::any_of(moves_.begin(), moves_.end(), [&](const RecordedMove& m) { return m.id == move.id; });
  });
  for (RecordedMove& move : found) {
    move.owner = &connection;
    moves_.push_back(move);
  }
  return found;
}

bool MoveJournal::isRecordName(const std::string& name) {
  if (name.ends_with(recordSuffix)) return true;
  const auto infix = name.find(std::string(recordSuffix) + ".tmp-");
  // For "ab.move.tmp-1" the infix is at 2, so the name is tested as a temporary of its first 7
  // characters, "ab.move".
  return infix != std::string::npos &&
         platform::isAtomicTemporaryOf(name, name.substr(0, infix + std::string(recordSuffix).size()));
}

}  // namespace korimo

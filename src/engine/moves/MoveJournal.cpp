/*
 * Keeps the moves in two places: a JSON record file for each move whose connection has options,
 * and lists in memory that answer which paths are busy. A change goes to the file first and
 * reaches `moves_` only once the write succeeded, so a failed write leaves the listed state as it
 * was. Names taken by hold() go through the same path test as the listed moves. Where both locks
 * are needed, `updateMu_` is taken before `mu_`, and `mu_` is never held across file work. add(),
 * update(), release() and the removals end with wake(), after which waitUntilFree() looks at the
 * lists again.
 */
#include "engine/moves/MoveJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "engine/AppDelegateServices.h"
#include "engine/baseConnection.h"
#include "foundation/CallDeadline.h"
#include "foundation/Constants.h"
#include "foundation/Deadline.h"
#include "foundation/FileNameHelpers.h"
#include "foundation/Log.h"
#include "foundation/OwnFile.h"
#include "foundation/PathHelpers.h"
#include "platform/settings/AtomicFile.h"

namespace korimo {

namespace {

using json = nlohmann::json;

constexpr const char* recordSuffix = ".move";

// "" when the uploads folder cannot be had: then no record is written.
std::string recordFile(const std::string& id) {
  return fileInFolder(appDelegate().uploadsFolderPath(), id + recordSuffix);
}

// Who a connection is, read before the journal's lock is taken.
struct ConnectionIdentity {
  // Compared as an address only, so matching a move under the lock never calls into the
  // connection.
  const baseConnection* self;
  std::string className;
  ConnectionOptions options;
};

// Calls into the connection, so it has to run before `mu_` is taken: that is a leaf lock.
ConnectionIdentity identityOf(const baseConnection& connection) {
  return {&connection, connection.className(), connection.options()};
}

// The owner pointer settles it for a move begun or adopted by this very connection object.
// Otherwise class and options must both be equal, which lets a second object with the same
// settings see the move. Null options never match by value, since nothing would tell two such
// connections apart.
bool belongsTo(const RecordedMove& move, const ConnectionIdentity& connection) {
  if (move.owner == connection.self) return true;
  return move.className == connection.className && !connection.options.is_null() &&
         move.options == connection.options;
}

// Builds the identity on every call and so is not for use under `mu_`; adopt() calls it before
// locking.
bool belongsTo(const RecordedMove& move, const baseConnection& connection) {
  return belongsTo(move, identityOf(connection));
}

// Whether `path` touches the names `src` and `dst` (see holdsPath).
bool touches(const std::string& path, const std::string& src, const std::string& dst, bool inside) {
  for (const std::string* end : {&src, &dst}) {
    // With `inside` false a parent counts too: for `src` "/a/b" the path "/a" touches it, because
    // moving or removing "/a" would take "/a/b" along. With `inside` true only "/a/b" itself and
    // what lies below it do.
    if (isAtOrInside(path, *end) || (!inside && isAtOrInside(*end, path))) return true;
  }
  return false;
}

// The stored form of a plan ({} for none).
json planToJson(const std::optional<MovePlan>& plan) {
  // The empty object names no bucket or keys, so planFromJson reads it back as no plan.
  if (!plan) return json::object();
  json objects = json::array();
  for (const PlannedObject& object : plan->objects) {
    json o = {{"name", object.name}, {"etag", object.etag}};
    // Zero and false are left out here and below; reading then leaves the member at its default.
    if (object.modified > 0) o["modified"] = object.modified;
    if (object.dropOnly) o["dropOnly"] = true;
    if (object.size > 0) o["size"] = object.size;
    objects.push_back(std::move(o));
  }
  json j = {{"bucket", plan->bucket}, {"sourceKey", plan->sourceKey}, {"destinationKey", plan->destinationKey},
            {"size", plan->size}};
  // A record of the previous version had no versions: it keeps having none.
  // A plan not listed yet has no "objects" either: a binary that knows no
  // "listed" moves the source as it is then, as it did such records.
  if (plan->versioned && plan->listed) j["objects"] = std::move(objects);
  // Three cases must stay distinct on disk: "objects" (even an empty array) for a versioned,
  // listed plan, "listed": false for a versioned one not listed yet, and neither key for a plan
  // without versions.
  if (plan->versioned && !plan->listed) j["listed"] = false;
  if (plan->back) j["back"] = true;
  if (plan->looksFirst) j["looksFirst"] = true;
  if (!plan->replacedETag.empty()) j["replaces"] = plan->replacedETag;
  return j;
}

// A stored plan; nothing when it names no keys (a backend without plans)
// or is damaged.
std::optional<MovePlan> planFromJson(const json& j, bool folder) {
  if (!j.is_object()) return std::nullopt;
  for (const char* key : {"bucket", "sourceKey", "destinationKey"}) {
    // The types are tested before the assignments below because a JSON value of another type
    // throws when converted to a string.
    if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
  }
  MovePlan plan;
  plan.bucket = j["bucket"];
  plan.sourceKey = j["sourceKey"];
  plan.destinationKey = j["destinationKey"];
  plan.folder = folder;
  // Optional members of a wrong type are passed over and do not reject the plan.
  if (j.contains("size") && j["size"].is_number_unsigned()) plan.size = j["size"];
  if (plan.bucket.empty() || plan.sourceKey.empty() || plan.destinationKey.empty()) return std::nullopt;
  if (j.contains("back") && j["back"].is_boolean()) plan.back = j["back"];
  if (j.contains("looksFirst") && j["looksFirst"].is_boolean()) plan.looksFirst = j["looksFirst"];
  if (j.contains("replaces") && j["replaces"].is_string()) plan.replacedETag = j["replaces"];
  // Tested before "objects": a plan marked as not listed comes back without objects even if an
  // array is there too.
  if (j.contains("listed") && j["listed"] == false) {
    plan.versioned = true;
    plan.listed = false;
    return plan;
  }
  if (j.contains("objects") && j["objects"].is_array()) {
    plan.versioned = true;
    for (const json& o : j["objects"]) {
      // One malformed object rejects the whole plan, so that no plan comes back with an object
      // silently lacking from its list.
      if (!o.is_object() || !o.contains("name") || !o["name"].is_string() || !o.contains("etag") ||
          !o["etag"].is_string()) {
        return std::nullopt;
      }
      PlannedObject object;
      object.name = o["name"];
      object.etag = o["etag"];
      if (o.contains("modified") && o["modified"].is_number_integer()) object.modified = o["modified"];
      if (o.contains("dropOnly") && o["dropOnly"].is_boolean()) object.dropOnly = o["dropOnly"];
      if (o.contains("size") && o["size"].is_number_unsigned()) object.size = o["size"];
      plan.objects.push_back(std::move(object));
    }
  }
  return plan;
}

json toJson(const RecordedMove& move) {
  // Two members are not stored: `id`, which is the file's name, and `owner`, a pointer that means
  // nothing in another process.
  return {{"class", move.className}, {"options", move.options}, {"src", move.src},
          {"dst", move.dst},         {"rs", move.rs},           {"rd", move.rd},
          {"folder", move.folder},   {"plan", planToJson(move.plan)}, {"uploads", move.uploads},
          {"made", move.made},       {"back", move.back},       {"replaced", move.replaced}};
}

// A missing key or a value that is no array gives an empty list, and items that are not strings
// are skipped, so these lists are optional in a record.
std::vector<std::string> stringsOf(const json& j, const char* key) {
  std::vector<std::string> strings;
  if (!j.contains(key) || !j[key].is_array()) return strings;
  for (const json& item : j[key]) {
    if (item.is_string()) strings.push_back(item.get<std::string>());
  }
  return strings;
}

std::optional<RecordedMove> fromJson(const std::string& id, const json& j) {
  // Text that does not parse ends here as well: with exceptions off, the parser answers a
  // discarded value, which is no object.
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
  if (j.contains("plan")) move.plan = planFromJson(j["plan"], move.folder);
  move.uploads = stringsOf(j, "uploads");
  move.made = stringsOf(j, "made");
  move.replaced = stringsOf(j, "replaced");
  if (j.contains("back") && j["back"].is_boolean()) move.back = j["back"];
  return move;
}

// Makes a removal in the uploads folder last across a crash.
void syncFolder(const std::string& folder) {
  // An unlink changes the folder and not the file, so it is the folder that has to be flushed.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// A record file found in the uploads folder: its path, its id and what it
// holds (nothing when it cannot be read).
struct StoredRecord {
  std::string path, id;
  std::optional<RecordedMove> move;
};

// Every "<id>.move" in the uploads folder, read.
std::vector<StoredRecord> storedRecords() {
  namespace fs = std::filesystem;
  std::vector<StoredRecord> records;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing: the scan just ends
  // with what was found so far.
  for (fs::directory_iterator it(appDelegate().uploadsFolderPath(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(recordSuffix)) continue;
    // "ab12.move" has 9 characters and the suffix 5, which leaves the id "ab12".
    const std::string id = name.substr(0, name.size() - std::string(recordSuffix).size());
    const std::optional<std::string> bytes = readOwnRegularFile(it->path().string());
    // An unreadable file is still listed, with no move, so that adopt() can log its path.
    records.push_back({it->path().string(), id,
                       bytes ? fromJson(id, json::parse(*bytes, nullptr, false)) : std::nullopt});
  }
  return records;
}

}  // namespace

// `folder` is expected without a trailing slash, the root excepted.
bool isAtOrInside(const std::string& path, const std::string& folder) {
  if (path == folder) return true;
  // The root already ends in the slash that the test below looks for after the folder's name: for
  // "/a" it would find 'a' at index 1.
  if (folder == "/") return path.starts_with("/");
  // The character after the prefix keeps siblings apart: "/a/bc" starts with "/a/b" but has 'c' at
  // index 4, while "/a/b/c" has the slash there.
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

std::optional<std::string> rebased(const std::string& path, const std::string& from, const std::string& to) {
  if (!isAtOrInside(path, from)) return std::nullopt;
  if (path == from) return to;
  // "/a/b/c" from "/a/b" to "/x" drops 4 characters and gives "/x" + "/c". From the root nothing
  // is dropped, since the leading slash is also the separator.
  return to + path.substr(from == "/" ? 0 : from.size());
}

MoveJournal& MoveJournal::shared() {
  static MoveJournal* journal = new MoveJournal();  // lives until the process ends
  return *journal;
}

Result<RecordedMove> MoveJournal::add(RecordedMove move) {
  move.id = newUUIDString();
  if (!move.options.is_null()) {
    // A failed write returns before the move is listed, so no move with options runs without its
    // record.
    if (Status written = writeRecord(move); !written) return written.error();
  }
  const Time now = Clock::shared().now();
  {
    std::lock_guard g(mu_);
    moves_.push_back(move);
    movedOnAt_[move.id] = now;
  }
  wake();
  return move;
}

Status MoveJournal::writeRecord(const RecordedMove& move) {
  const std::string file = recordFile(move.id);
  if (file.empty()) {
    writeLog("the record of the move of " + move.src + " to " + move.dst +
             " cannot be written: the uploads folder cannot be used");
    return posixError(EACCES);
  }
  std::error_code ec;
  std::filesystem::create_directories(appDelegate().uploadsFolderPath(), ec);
  std::string bytes;
  try {
    bytes = toJson(move).dump();
  } catch (const json::exception&) {
    return posixError(EILSEQ);  // a name that is not UTF-8 has no JSON form
  }
  // Mode 0600 keeps the record to the user's own account: it holds the connection's options.
  Status written = platform::replaceFileAtomically(file, bytes, 0600);
  if (!written) {
    writeLog("the record of the move of " + move.src + " to " + move.dst +
             " could not be written: " + written.error().localizedDescription());
  }
  return written;
}

void MoveJournal::remove(const std::string& id) {
  // Without this lock an update() between its copy and its write could put back the file just
  // removed.
  std::lock_guard writing(updateMu_);
  removeHeld(id);
}

void MoveJournal::removeHeld(const std::string& id) {
  const std::string file = recordFile(id);
  // ENOENT is expected: a move of a connection without options never had a file. Any other failure
  // is logged and the move is delisted all the same.
  if (!file.empty() && ::unlink(file.c_str()) != 0 && errno != ENOENT) {
    writeLog("the record of an ended move could not be removed: " + file);
  }
  // Done before the move is delisted, so the waiters are let go only after the removal was
  // flushed.
  syncFolder(appDelegate().uploadsFolderPath());
  {
    std::lock_guard g(mu_);
    std::erase_if(moves_, [&](const RecordedMove& move) { return move.id == id; });
    movedOnAt_.erase(id);
  }
  wake();
}

bool MoveJournal::remove(const std::string& id, const std::function<bool(const RecordedMove&)>& when, bool done) {
  std::lock_guard writing(updateMu_);
  std::optional<RecordedMove> now = current(id);
  if (!now) return true;
  // `when` runs under `updateMu_`, so the record cannot change between the answer and the removal;
  // for the same reason it must not call update() or remove() itself.
  if (!when(*now)) return false;
  if (done && !now->uploads.empty()) {
    now->plan.reset();
    std::lock_guard g(mu_);
    // Kept as ended before removeHeld() delists it: a lookup that includes ended moves may briefly
    // see it twice but never misses it.
    ended_.push_back(std::move(*now));
  }
  removeHeld(id);
  return true;
}

Result<std::optional<RecordedMove>> MoveJournal::update(const std::string& id,
                                                       const std::function<bool(RecordedMove&)>& change) {
  // One thread at a time changes a move's record (the one carrying it on,
  // or a request that makes a folder at its old name) or removes it: the
  // journal's lock is not held while the file is written.
  std::lock_guard writing(updateMu_);
  std::optional<RecordedMove> changed = current(id);
  if (!changed) return inputOutputError("The move is no longer running");
  // `change` works on a copy with only `updateMu_` held. It must leave `id` alone, which names the
  // file and finds the listed entry again below.
  if (!change(*changed)) return std::optional<RecordedMove>();
  if (!changed->options.is_null()) {
    if (Status written = writeRecord(*changed); !written) return written.error();
  }
  const Time now = Clock::shared().now();
  {
    std::lock_guard g(mu_);
    for (RecordedMove& move : moves_) {
      // The entry is still there, because a removal needs `updateMu_` too.
      if (move.id == id) move = *changed;
    }
    if (auto at = movedOnAt_.find(id); at != movedOnAt_.end()) at->second = now;
  }
  wake();
  return changed;
}

// Answers a copy, which can be out of date as soon as the lock is released unless the caller holds
// `updateMu_`.
std::optional<RecordedMove> MoveJournal::current(const std::string& id) const {
  std::lock_guard g(mu_);
  for (const RecordedMove& move : moves_) {
    if (move.id == id) return move;
  }
  return std::nullopt;
}

std::vector<std::string> MoveJournal::idsOf(const std::string& className, const nlohmann::json& options) const {
  std::vector<std::string> ids;
  if (options.is_null()) return ids;
  // The folder is read before the lock is taken; a move listed in the meantime is picked up from
  // `moves_` below, and one found in both places is answered once.
  for (const StoredRecord& record : storedRecords()) {
    const auto& move = record.move;
    if (move && move->className == className && move->options == options) ids.push_back(record.id);
  }
  std::lock_guard g(mu_);
  for (const RecordedMove& move : moves_) {
    if (move.className == className && move.options == options &&
        std::find(ids.begin(), ids.end(), move.id) == ids.end()) {
      ids.push_back(move.id);
    }
  }
  return ids;
}

std::vector<RecordedMove> MoveJournal::movesOf(const baseConnection& connection) const {
  std::vector<RecordedMove> listed;
  const ConnectionIdentity who = identityOf(connection);
  std::lock_guard g(mu_);
  for (const RecordedMove& move : moves_) {
    if (belongsTo(move, who)) listed.push_back(move);
  }
  return listed;
}

bool MoveJournal::anyMoveOf(const baseConnection& connection, const std::function<bool(const RecordedMove&)>& visit,
                            bool ended) const {
  const ConnectionIdentity who = identityOf(connection);
  std::lock_guard g(mu_);
  if (ended) {
    for (const RecordedMove& move : ended_) {
      if (belongsTo(move, who) && visit(move)) return true;
    }
  }
  for (const RecordedMove& move : moves_) {
    if (belongsTo(move, who) && visit(move)) return true;
  }
  return false;
}

bool MoveJournal::holdsPath(const baseConnection& connection, const std::string& path, bool inside) const {
  const ConnectionIdentity who = identityOf(connection);
  std::lock_guard g(mu_);
  // A hold knows its connection by pointer only, whereas a listed move also matches an equal
  // connection.
  for (const HeldNames& held : held_) {
    if (held.owner == who.self && touches(path, held.src, held.dst, inside)) return true;
  }
  for (const RecordedMove& move : moves_) {
    if (belongsTo(move, who) && touches(path, move.src, move.dst, inside)) return true;
  }
  return false;
}

Result<std::string> MoveJournal::hold(const baseConnection& connection, const std::string& src,
                                      const std::string& dst) {
  const ConnectionIdentity who = identityOf(connection);
  HeldNames names{newUUIDString(), &connection, src, dst, Clock::shared().now()};
  std::lock_guard g(mu_);
  // Compares both new names with both names of the other, parents included: while "/a/b" to "/c"
  // is held, a request for "/a" to "/d" is refused.
  auto busy = [&](const std::string& a, const std::string& b) {
    return touches(src, a, b, false) || touches(dst, a, b, false);
  };
  for (const HeldNames& held : held_) {
    if (held.owner == who.self && busy(held.src, held.dst)) return posixError(EBUSY);
  }
  for (const RecordedMove& move : moves_) {
    if (belongsTo(move, who) && busy(move.src, move.dst)) return posixError(EBUSY);
  }
  // Added under the same lock as the checks above, so two requests for overlapping names cannot
  // both pass.
  held_.push_back(names);
  return names.token;
}

// add() does not look at the holds, so a request can list its record first and release afterwards,
// with no gap in which its names are free.
void MoveJournal::release(const std::string& token) {
  {
    std::lock_guard g(mu_);
    std::erase_if(held_, [&](const HeldNames& held) { return held.token == token; });
  }
  wake();
}

void MoveJournal::wake() { progress_.notify(); }

void MoveJournal::noteProgress(const std::string& id) {
  const Time now = Clock::shared().now();
  {
    std::lock_guard g(mu_);
    // Looked up and not inserted: progress reported after the move ended leaves no entry behind.
    if (auto at = movedOnAt_.find(id); at != movedOnAt_.end()) at->second = now;
  }
  wake();
}

bool MoveJournal::waitUntilFree(const baseConnection& connection, const std::string& path) const {
  const Time::duration stall = std::chrono::duration_cast<Time::duration>(Seconds(transferWaitTimeout));
  const ConnectionIdentity who = identityOf(connection);
  // The last progress of the moves and requests that touch `path`; nothing
  // once none does.
  auto touchedAt = [&]() -> std::optional<Time> {
    std::optional<Time> last;
    auto note = [&](Time at) { last = last ? std::max(*last, at) : at; };
    std::lock_guard g(mu_);
    for (const HeldNames& held : held_) {
      if (held.owner == who.self && touches(path, held.src, held.dst, false)) note(held.since);
    }
    for (const RecordedMove& move : moves_) {
      if (!belongsTo(move, who) || !touches(path, move.src, move.dst, false)) continue;
      const auto at = movedOnAt_.find(move.id);
      // A move without a noted time counts as the clock's epoch: it still blocks the path but does
      // not pass for progress.
      note(at != movedOnAt_.end() ? at->second : Time());
    }
    return last;
  };
  // The stall is counted from the start of the wait, even when the last progress is older.
  Time seen = Clock::shared().now();
  for (;;) {
    // With a stall of 60 s, say, progress seen at second 50 moves the end from 60 to 110.
    const Deadline end = Deadline::at(seen + stall);
    progress_.waitUntil(end.time(), [&] {
      const std::optional<Time> last = touchedAt();
      return !last || *last > seen;
    });
    const std::optional<Time> last = touchedAt();
    // Tested before the deadline, so a path that came free at the last moment still answers true.
    if (!last) return true;
    if (*last > seen) {
      seen = *last;
      // The call that waits is moving on too.
      noteCallProgress();
      continue;
    }
    // If the wait returned early without progress, the loop goes round with the same end, as
    // `seen` has not changed.
    if (end.passed()) return false;
  }
}

std::vector<RecordedMove> MoveJournal::adopt(const baseConnection& connection) {
  std::vector<RecordedMove> found;
  for (StoredRecord& record : storedRecords()) {
    if (!record.move) {
      writeLog("the record of an unfinished move cannot be read and is left alone: " + record.path);
      continue;
    }
    if (belongsTo(*record.move, connection)) found.push_back(std::move(*record.move));
  }
  const Time now = Clock::shared().now();
  std::lock_guard g(mu_);
  // Dropping the moves already listed and adding the rest happen under one lock, so two calls
  // cannot list the same record twice.
  std::erase_if(found, [&](const RecordedMove& move) {
    return std::any_of(moves_.begin(), moves_.end(), [&](const RecordedMove& m) { return m.id == move.id; });
  });
  for (RecordedMove& move : found) {
    // Set before the copy is listed, so the listed move and the answered one both name this
    // connection as owner.
    move.owner = &connection;
    moves_.push_back(move);
    movedOnAt_[move.id] = now;
  }
  return found;
}

bool MoveJournal::isRecordName(const std::string& name) {
  return name.ends_with(recordSuffix) || isTemporaryRecordName(name);
}

bool MoveJournal::isTemporaryRecordName(const std::string& name) {
  // In "ab.move.tmp-1" the infix starts at 2, and 2 + 5 characters give "ab.move", the record file
  // whose temporary this would have to be.
  const auto infix = name.find(std::string(recordSuffix) + ".tmp-");
  return infix != std::string::npos &&
         platform::isAtomicTemporaryOf(name, name.substr(0, infix + std::string(recordSuffix).size()));
}

}  // namespace korimo

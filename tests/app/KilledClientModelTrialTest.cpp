// A trial of the client as people use it: several workers do random file
// operations on a real mount of a service connection (the client in a
// process of its own against the local test service) while a schedule of
// faults runs: S3 errors, slow answers, the service stopped and resumed, a
// refused login, garbled replies, another client writing through the
// control API, and kill -9 of the client followed by a start on the
// settings it left. Each worker owns a folder of its own and a shadow model
// of what every name in it must hold.
//
// Every call's answer is checked against the model: a success must be
// possible and is applied (and must survive whatever follows, a kill
// included); an error means nothing changed, and ENOENT / EEXIST must agree
// with the model. Only a call that a kill cut short leaves both outcomes
// possible; each name then holds a small set of possible states until a
// read tells which one it is. Names are followed one by one, so the sets of
// two names are not tied together, except after a folder rename a kill cut:
// the next look at its new name settles which outcome the client chose, and
// then every file of the folder must be at that one name. Another client
// writes only files of its own (/ext), which may show any version it
// stored until the end. While the service garbles replies, reads are not
// compared (the client may hand out bytes before its check of the whole
// copy refuses them). At the end the faults are lifted, the uploads drain
// (the wait lasts for as long as their number keeps going down), the client
// is quit and started again, and the service's objects and the volume must
// both equal the model.
//
// KORIMO_TRIAL_SEED, KORIMO_TRIAL_SECONDS (of random operations) and
// KORIMO_TRIAL_WORKERS choose another run; KORIMO_TRIAL_KEEP_GOING=1 goes on
// after the first disagreement; KORIMO_TRIAL_FAULTS (a comma list of
// quiet, errors, slow, stop, login, garble, other, kill, killrename) keeps
// only those kinds of fault; KORIMO_TRIAL_LOG names a file that keeps
// the client's log. A failure prints the seed, the faults and the history
// of every name that disagrees, with the client's log lines about it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ClientProcess.h"
#include "backend/KorimoConnection.h"
#include "backend/KorimoCredentials.h"
#include "engine/ConnectionSettings.h"
#include "engine/EngineGlobals.h"
#include "engine/MountTestSupport.h"
#include "engine/uploads/UploadRecordFile.h"
#include "foundation/UserDefaults.h"
#include "platform/xdg/XdgPaths.h"
#include "support/FileContents.h"
#include "support/TestService.h"
#include "support/MountRoute.h"
#include "support/ClientFolders.h"

namespace korimo::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

// Pending uploads (records beside their files) and moves under way.
std::size_t pendingWork() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(uploadsFolder(), ec)) {
    if (uploadrecord::uploadFileOf(item.path().string()) || item.path().extension() == ".move") ++n;
  }
  return n;
}

std::string errnoName(int e) {
  switch (e) {
    case 0: return "ok";
    case ENOENT: return "ENOENT";
    case EEXIST: return "EEXIST";
    case EIO: return "EIO";
    case EBUSY: return "EBUSY";
    case EPERM: return "EPERM";
    case ENOTCONN: return "ENOTCONN";
    case ENOTEMPTY: return "ENOTEMPTY";
    case ENOTDIR: return "ENOTDIR";
    case EISDIR: return "EISDIR";
    case ENOSPC: return "ENOSPC";
    case ESTALE: return "ESTALE";
    case ETIMEDOUT: return "ETIMEDOUT";
    case EAGAIN: return "EAGAIN";
    case EINVAL: return "EINVAL";
    case EACCES: return "EACCES";
    default: return "errno " + std::to_string(e);
  }
}

// A name's possible states: its bytes, or none when it is absent. A folder
// is named with a closing "/" and holds "" when present.
using State = std::optional<std::string>;
// The size of the pages a write to a local file is made of.
constexpr std::size_t kPage = 4096;
using States = std::vector<State>;

void addState(States& states, State state) {
  if (std::find(states.begin(), states.end(), state) == states.end()) states.push_back(std::move(state));
}

bool anyPresent(const States& s) {
  return std::any_of(s.begin(), s.end(), [](const State& x) { return x.has_value(); });
}
bool anyAbsent(const States& s) {
  return std::any_of(s.begin(), s.end(), [](const State& x) { return !x.has_value(); });
}

std::string describeStates(const States& states) {
  std::string out;
  for (const auto& s : states) {
    if (!out.empty()) out += " or ";
    out += s ? std::to_string(s->size()) + " bytes" : "absent";
  }
  return out.empty() ? "nothing" : out;
}

std::size_t firstDifference(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return i;
  }
  return n;
}

// Where `seen` departs from each possible state.
std::string howItDiffers(const std::string& seen, const States& states) {
  std::ostringstream out;
  out << seen.size() << " bytes; the model holds ";
  bool first = true;
  for (const auto& s : states) {
    out << (first ? "" : ", or ");
    first = false;
    if (!s) {
      out << "absent";
      continue;
    }
    out << s->size() << " bytes (first difference at byte " << firstDifference(seen, *s) << ")";
  }
  return out.str();
}

// One line of the trial's time line.
std::string stamp(SteadyClock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  std::ostringstream out;
  out << "t+" << ms / 1000 << "." << (ms % 1000) / 100 << "s";
  return out.str();
}

// ---- what the workers share ---------------------------------------------------

// The workers' way onto the volume: a worker's operation runs inside the
// gate, and a kill closes it: no operation starts while the killed volume is
// detached and the next client mounts (a call then would reach the bare
// folder below the mount point).
class Gate {
 public:
  // Waits until the gate is open; answers the number of kills so far.
  bool enter(const std::atomic<bool>& stop) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !closed_ || stop.load(); });
    if (stop.load()) return false;
    ++inside_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    --inside_;
    changed_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    kills_.fetch_add(1);
  }
  // Waits until the operations under way when the gate closed are over.
  bool drained(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return inside_ == 0; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    closed_ = false;
    changed_.notify_all();
  }
  void wakeAll() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
  std::uint64_t kills() const { return kills_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  int inside_ = 0;
  std::atomic<std::uint64_t> kills_{0};
};

struct Shared {
  std::uint64_t seed = 0;
  std::string routeName;
  std::string mountPoint;  // changes only while the gate is closed
  SteadyClock::time_point start = SteadyClock::now();
  Gate gate;
  std::atomic<bool> stop{false};
  bool keepGoing = false;
  std::atomic<int> inFolderRename{0};
  // While the service garbles replies, a read may show bytes of a reply
  // before the client's check of the whole copy refuses it: such reads are
  // not compared. The count moves on at each start and end of such a time.
  std::atomic<bool> garbling{false};
  std::atomic<std::uint64_t> garbleChanges{0};
  // What the run did, told at its end.
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::uint64_t> cut{0};
  std::atomic<std::uint64_t> kills{0};
  std::atomic<std::uint64_t> folderRenames{0};
  std::map<std::string, int> folderRenameErrors;  // guarded by mutex

  std::mutex mutex;  // guards what follows
  std::deque<std::string> faults;
  std::vector<std::string> failures;
  // The files another client writes: every version it stored, oldest first.
  std::map<std::string, std::vector<std::string>> external;
  // Those whose last PUT got no answer: any version may be the last.
  std::set<std::string> externalUnsure;

  void fault(const std::string& line) {
    std::lock_guard lock(mutex);
    faults.push_back(stamp(start) + " " + line);
    std::cout << "[ trial    ] " << faults.back() << std::endl;
    if (faults.size() > 400) faults.pop_front();
  }
  void fail(const std::string& text) {
    {
      std::lock_guard lock(mutex);
      failures.push_back(text);
    }
    if (!keepGoing) stop.store(true);
  }
  std::string faultLines(std::size_t last = 60) {
    std::lock_guard lock(mutex);
    std::ostringstream out;
    const std::size_t from = faults.size() > last ? faults.size() - last : 0;
    for (std::size_t i = from; i < faults.size(); ++i) out << "    " << faults[i] << "\n";
    return out.str();
  }
};

// ---- a worker ---------------------------------------------------------------------

class Worker {
 public:
  Worker(Shared& shared, int id, std::uint64_t seed) : shared_(shared), id_(id), dir_("/w" + std::to_string(id)) {
    rng_.seed(seed);
    for (int i = 0; i < 4; ++i) files_.push_back(dir_ + "/f" + std::to_string(i));
    temporary_ = dir_ + "/.t0";
    smallFolders_ = {dir_ + "/a", dir_ + "/b", dir_ + "/c"};
    bulkFolders_ = {dir_ + "/m", dir_ + "/n"};
    for (const auto& name : files_) model_[name] = {State()};
    model_[temporary_] = {State()};
    for (const auto& folder : smallFolders_) {
      model_[folder + "/"] = {State()};
      for (int i = 0; i < 3; ++i) model_[folder + "/x" + std::to_string(i)] = {State()};
    }
    for (const auto& folder : bulkFolders_) {
      model_[folder + "/"] = {State()};
      for (int i = 0; i < kBulk; ++i) model_[folder + "/b" + std::to_string(i)] = {State()};
    }
    model_[dir_ + "/"] = {std::string()};
  }

  const std::string& dir() const { return dir_; }
  std::map<std::string, States>& model() { return model_; }

  // A file the service holds before the first start: the first write into
  // it brings the rest of its bytes in.
  std::string seedFile() {
    std::string bytes = randomBytes(2000 + rng_() % 90000);
    model_[files_[0]] = {bytes};
    note(files_[0], "stored on the service before the first start (" + std::to_string(bytes.size()) + " bytes)");
    return bytes;
  }

  void run() {
    while (!shared_.stop.load()) {
      if (!shared_.gate.enter(shared_.stop)) return;
      ++step_;
      randomOperation();
      shared_.gate.leave();
    }
  }

  std::string history(const std::string& path) const {
    std::ostringstream out;
    auto found = history_.find(path);
    if (found == history_.end()) return "    (no operation touched it)\n";
    const auto& lines = found->second;
    const std::size_t from = lines.size() > 80 ? lines.size() - 80 : 0;
    if (from > 0) out << "    (" << from << " earlier lines left out)\n";
    for (std::size_t i = from; i < lines.size(); ++i) out << "    " << lines[i] << "\n";
    return out.str();
  }

  void note(const std::string& path, const std::string& line) {
    auto& lines = history_[path];
    lines.push_back(stamp(shared_.start) + " w" + std::to_string(id_) + "#" + std::to_string(step_) + " " + line);
    if (lines.size() > 400) lines.erase(lines.begin(), lines.begin() + 100);
  }

  // Reports a disagreement about `path` and settles the name on `seen`.
  void disagree(const std::string& path, const std::string& what, std::optional<States> seen = std::nullopt) {
    note(path, "DISAGREES: " + what);
    std::ostringstream out;
    out << "route " << shared_.routeName << ", seed " << shared_.seed << " (KORIMO_TRIAL_SEED): " << path << ": "
        << what << "\n  history of " << path << ":\n"
        << history(path);
    shared_.fail(out.str());
    if (seen) model_[path] = *seen;
  }

 private:
  static constexpr int kBulk = 60;

  // ---- answers ------------------------------------------------------------------
  struct Answer {
    long rc = 0;
    int err = 0;
    bool cut = false;     // a kill came while the call ran and it failed: either outcome
    bool killed = false;  // a kill came while the call ran
    bool ok() const { return rc >= 0; }
    std::string text() const {
      if (cut) return (rc >= 0 ? "ok" : errnoName(err)) + " (cut by a kill)";
      return rc >= 0 ? "ok" : errnoName(err);
    }
  };

  template <typename F>
  Answer call(F f) {
    const std::uint64_t kills = shared_.gate.kills();
    errno = 0;
    const long rc = static_cast<long>(f());
    Answer a;
    a.rc = rc;
    a.err = rc < 0 ? errno : 0;
    a.killed = shared_.gate.kills() != kills;
    a.cut = rc < 0 && (a.killed || a.err == ENOTCONN || a.err == ECONNABORTED);
    shared_.calls.fetch_add(1);
    if (rc < 0) shared_.errors.fetch_add(1);
    if (a.cut) shared_.cut.fetch_add(1);
    return a;
  }

  // A call a kill cut short: what it would have done stays possible beside
  // what was there.
  void eitherOutcome(const std::vector<std::string>& paths, const std::function<void()>& apply) {
    std::map<std::string, States> before;
    for (const auto& p : paths) before[p] = model_[p];
    apply();
    for (const auto& p : paths) {
      for (auto& s : before[p]) addState(model_[p], s);
    }
  }

  std::string full(const std::string& path) const { return shared_.mountPoint + path; }

  // The folder holding `path` (a folder's own name ends with "/").
  static std::string parentOf(std::string path) {
    if (!path.empty() && path.back() == '/') path.pop_back();
    return path.substr(0, path.rfind('/') + 1);
  }

  // A success about `path` that needs it present: keeps the present states.
  bool mustBePresent(const std::string& path, const std::string& what) {
    States& s = model_[path];
    States kept;
    for (auto& x : s) {
      if (x) kept.push_back(x);
    }
    if (kept.empty()) {
      disagree(path, what + " although the model has no such item (" + describeStates(s) + ")");
      return false;
    }
    s = kept;
    return true;
  }
  bool mustBeAbsent(const std::string& path, const std::string& what) {
    States& s = model_[path];
    if (!anyAbsent(s)) {
      disagree(path, what + " although the model holds it (" + describeStates(s) + ")", States{State()});
      return false;
    }
    s = {State()};
    return true;
  }
  // ENOENT for `path`: the name (or a folder above it) is absent.
  void noSuchItem(const std::string& path, const std::string& what, bool creating) {
    const std::string parent = parentOf(path);
    if (creating) {
      if (!anyAbsent(model_[parent])) disagree(parent, what + " answered ENOENT in a folder the model holds");
      return;
    }
    if (anyAbsent(model_[path]) || anyAbsent(model_[parent])) {
      if (!anyAbsent(model_[parent])) model_[path] = {State()};
      return;
    }
    disagree(path, what + " answered ENOENT although the model holds it (" + describeStates(model_[path]) + ")",
             States{State()});
  }
  // The transformation of every present state of `path`.
  void transform(const std::string& path, const std::function<void(std::string&)>& f) {
    for (auto& s : model_[path]) {
      if (s) f(*s);
    }
    States dedup;
    for (auto& s : model_[path]) addState(dedup, s);
    model_[path] = dedup;
  }

  // ---- the operations ---------------------------------------------------------------
  // A folder rename that a kill cut: the states before it.
  struct CutRename {
    std::string from;
    std::string to;
    std::map<std::string, States> before;
  };
  std::optional<CutRename> cutRename_;

  // Looks at the new name of a folder rename a kill cut: there, the rename
  // happened, and every file of the folder is under the new name only;
  // absent, nothing moved. An error leaves it to the next look.
  void settleCutRename() {
    const CutRename cut = *cutRename_;
    struct stat st {};
    const Answer a = call([&] { return ::stat(full(cut.to).c_str(), &st); });
    const std::string line = "look at " + cut.to + " after the cut rename: " + a.text();
    for (const auto& [p, states] : cut.before) note(p, line);
    if (!a.ok() && a.err != ENOENT) return;
    cutRename_.reset();
    for (const auto& [p, states] : cut.before) model_[p] = states;
    if (!a.ok()) return;
    for (const auto& [p, states] : cut.before) {
      if (p.rfind(cut.from + "/", 0) != 0) continue;
      model_[cut.to + p.substr(cut.from.size())] = states;
      model_[p] = {State()};
    }
  }

  void randomOperation() {
    if (cutRename_) return settleCutRename();
    const int pick = static_cast<int>(rng_() % 100);
    if (pick < 14) return writeAt();
    if (pick < 24) return append();
    if (pick < 32) return create();
    if (pick < 38) return truncateFile();
    if (pick < 46) return saveThroughTemporary();
    if (pick < 54) return remove();
    if (pick < 58) return makeFolder();
    if (pick < 63) return renameFolder();
    if (pick < 68) return list();
    if (pick < 76) return statFile();
    if (pick < 90) return readAndCompare(anyFile());
    if (pick < 96) return bulkWrite();
    return readExternal();
  }

  std::string anyFile() {
    const int pick = static_cast<int>(rng_() % 10);
    if (pick < 4) return files_[rng_() % files_.size()];
    if (pick < 8) return smallFolders_[rng_() % smallFolders_.size()] + "/x" + std::to_string(rng_() % 3);
    if (pick < 9) return bulkFolders_[rng_() % 2] + "/b" + std::to_string(rng_() % kBulk);
    return temporary_;
  }

  std::size_t chunk() { return rng_() % 10 == 0 ? 1 + rng_() % 150000 : 1 + rng_() % 4000; }

  std::string randomBytes(std::size_t n) {
    std::string s(n, '\0');
    std::uint64_t x = rng_();
    for (std::size_t i = 0; i < n; ++i) {
      if (i % 8 == 0) x = rng_();
      s[i] = static_cast<char>(x >> ((i % 8) * 8));
    }
    return s;
  }

  // Opens `path`; answers the descriptor or -1 after the model took the
  // answer in (`creating`: with O_CREAT).
  int openFile(const std::string& path, int flags, const std::string& what) {
    const Answer a = call([&] { return ::open(full(path).c_str(), flags | O_CLOEXEC, 0644); });
    const bool creating = (flags & O_CREAT) != 0;
    const bool exclusive = (flags & O_EXCL) != 0;
    note(path, what + ": open " + a.text());
    if (a.cut) {
      if (creating) eitherOutcome({path}, [&] {
          for (auto& s : model_[path]) {
            if (!s) s = std::string();
          }
          if (flags & O_TRUNC) transform(path, [](std::string& c) { c.clear(); });
        });
      return -1;
    }
    if (!a.ok()) {
      if (a.err == ENOENT) noSuchItem(path, what + ": open", creating);
      if (a.err == EEXIST && exclusive) mustBePresent(path, what + ": open answered EEXIST");
      return -1;
    }
    if (exclusive) {
      mustBeAbsent(path, what + ": an exclusive create succeeded");
      model_[path] = {std::string()};
    } else if (creating) {
      for (auto& s : model_[path]) {
        if (!s) s = std::string();
      }
    } else if (!mustBePresent(path, what + ": open succeeded")) {
      model_[path] = {std::string()};
    }
    if (flags & O_TRUNC) transform(path, [](std::string& c) { c.clear(); });
    return static_cast<int>(a.rc);
  }

  void closeFile(int fd, const std::string& path) {
    const Answer a = call([&] { return ::close(fd); });
    if (!a.ok()) note(path, "close " + a.text());
  }

  // Writes `data` at `offset` (none: at the end) through `fd`.
  bool writeThrough(int fd, const std::string& path, std::optional<std::size_t> offset, const std::string& data) {
    const Answer a = call([&] {
      return offset ? ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(*offset))
                    : ::write(fd, data.data(), data.size());
    });
    const auto apply = [&](std::size_t n) {
      transform(path, [&](std::string& c) {
        const std::size_t at = offset ? *offset : c.size();
        if (c.size() < at + n) c.resize(at + n, '\0');
        c.replace(at, n, data, 0, n);
      });
    };
    note(path, std::string(offset ? "pwrite @" + std::to_string(*offset) : "append") + " +" +
                   std::to_string(data.size()) + ": " + (a.ok() ? std::to_string(a.rc) + " written" : a.text()));
    if (a.cut) {
      // The client writes what it is given into its own copy of the file;
      // a kill in the middle of that write stops it at a page of the file,
      // as it stops a write to a local disk: any such part may stay.
      States outcomes;
      for (const State& before : model_[path]) {
        addState(outcomes, before);
        if (!before) continue;
        const std::size_t at = offset ? *offset : before->size();
        for (std::size_t n = kPage - at % kPage; n < data.size(); n += kPage) {
          std::string torn = *before;
          if (torn.size() < at + n) torn.resize(at + n, '\0');
          torn.replace(at, n, data, 0, n);
          addState(outcomes, std::move(torn));
        }
      }
      apply(data.size());
      for (auto& outcome : outcomes) addState(model_[path], std::move(outcome));
      return false;
    }
    if (!a.ok()) return false;
    apply(static_cast<std::size_t>(a.rc));
    if (a.killed && static_cast<std::size_t>(a.rc) < data.size()) {
      // The kernel sends a long write in parts: the client may have written
      // the part whose answer the kill cut off.
      eitherOutcome({path}, [&] {
        transform(path, [&](std::string& c) {
          const std::size_t at = offset ? *offset : c.size() - static_cast<std::size_t>(a.rc);
          if (c.size() < at + data.size()) c.resize(at + data.size(), '\0');
          c.replace(at, data.size(), data);
        });
      });
    }
    return static_cast<std::size_t>(a.rc) == data.size();
  }

  std::size_t someLength(const std::string& path) {
    std::size_t longest = 0;
    for (const auto& s : model_[path]) {
      if (s) longest = std::max(longest, s->size());
    }
    return longest;
  }

  void writeAt() {
    const std::string path = anyFile();
    const std::size_t offset = rng_() % (someLength(path) + 2000);
    const std::string data = randomBytes(chunk());
    const int fd = openFile(path, O_WRONLY, "write");
    if (fd < 0) return;
    writeThrough(fd, path, offset, data);
    closeFile(fd, path);
  }

  void append() {
    const std::string path = anyFile();
    const std::string data = randomBytes(chunk());
    const int flags = rng_() % 3 == 0 ? (O_WRONLY | O_APPEND | O_CREAT) : (O_WRONLY | O_APPEND);
    const int fd = openFile(path, flags, "append");
    if (fd < 0) return;
    writeThrough(fd, path, std::nullopt, data);
    closeFile(fd, path);
  }

  void create() {
    const std::string path = anyFile();
    const int flags = rng_() % 2 == 0 ? (O_WRONLY | O_CREAT | O_EXCL) : (O_WRONLY | O_CREAT | O_TRUNC);
    const int fd = openFile(path, flags, (flags & O_EXCL) ? "create exclusive" : "create or truncate");
    if (fd < 0) return;
    writeThrough(fd, path, 0, randomBytes(chunk()));
    closeFile(fd, path);
  }

  void truncateFile() {
    const std::string path = anyFile();
    const std::size_t current = someLength(path);
    const std::size_t length = rng_() % 3 == 0 ? 0 : rng_() % (current + 20000);
    const Answer a = call([&] { return ::truncate(full(path).c_str(), static_cast<off_t>(length)); });
    note(path, "truncate to " + std::to_string(length) + ": " + a.text());
    const auto apply = [&] { transform(path, [&](std::string& c) { c.resize(length, '\0'); }); };
    if (a.cut) return eitherOutcome({path}, apply);
    if (!a.ok()) {
      if (a.err == ENOENT) noSuchItem(path, "truncate", false);
      return;
    }
    if (mustBePresent(path, "truncate succeeded")) apply();
  }

  // What editors do on every save: the new bytes go to a temporary name
  // (written, synced, closed), which is then renamed over the file.
  void saveThroughTemporary() {
    std::string target = anyFile();
    if (target == temporary_) target = files_[rng_() % files_.size()];
    const std::string data = randomBytes(chunk());
    const int fd = openFile(temporary_, O_WRONLY | O_CREAT | O_EXCL, "save of " + target);
    if (fd < 0) {
      // A temporary file left by an earlier save goes first.
      if (!shared_.stop.load()) unlinkFile(temporary_, "remove of a left temporary file");
      return;
    }
    const bool written = writeThrough(fd, temporary_, std::nullopt, data);
    const Answer synced = call([&] { return ::fsync(fd); });
    if (!synced.ok()) note(temporary_, "fsync " + synced.text());
    closeFile(fd, temporary_);
    if (!written) return;
    renameFile(temporary_, target);
  }

  void renameFile(const std::string& from, const std::string& to) {
    const Answer a = call([&] { return ::rename(full(from).c_str(), full(to).c_str()); });
    const std::string line = "rename " + from + " -> " + to + ": " + a.text();
    note(from, line);
    note(to, line);
    const auto apply = [&] {
      States moved;
      for (auto& s : model_[from]) {
        if (s) addState(moved, s);
      }
      model_[to] = moved;
      model_[from] = {State()};
    };
    if (a.cut) return eitherOutcome({from, to}, apply);
    if (!a.ok()) {
      // ENOENT: the source is absent, or the target's folder.
      if (a.err == ENOENT && !anyAbsent(model_[parentOf(to)])) noSuchItem(from, "rename", false);
      return;
    }
    if (mustBePresent(from, "rename succeeded")) apply();
  }

  void unlinkFile(const std::string& path, const std::string& what) {
    const Answer a = call([&] { return ::unlink(full(path).c_str()); });
    note(path, what + ": unlink " + a.text());
    if (a.cut) return eitherOutcome({path}, [&] { model_[path] = {State()}; });
    if (!a.ok()) {
      if (a.err == ENOENT) noSuchItem(path, what, false);
      return;
    }
    mustBePresent(path, what + " succeeded");
    model_[path] = {State()};
  }

  void remove() { unlinkFile(anyFile(), "rm"); }

  // A folder of a group made anew; each group keeps a free name, so that
  // its folders can be renamed.
  void makeFolder() {
    const auto& group = rng_() % 3 == 0 ? bulkFolders_ : smallFolders_;
    std::vector<std::string> free;
    std::size_t maybePresent = 0;
    for (const auto& f : group) {
      if (anyPresent(model_[f + "/"])) ++maybePresent;
      if (!anyPresent(model_[f + "/"])) free.push_back(f);
    }
    // Now and then one that may be there already (EEXIST).
    if (free.empty() || (maybePresent + 1 >= group.size() && rng_() % 4 != 0)) return list();
    const std::string folder = (rng_() % 8 == 0 ? group[rng_() % group.size()] : free[rng_() % free.size()]) + "/";
    const Answer a = call([&] { return ::mkdir(full(folder).c_str(), 0755); });
    note(folder, "mkdir: " + a.text());
    if (a.cut) return eitherOutcome({folder}, [&] { model_[folder] = {std::string()}; });
    if (!a.ok()) {
      if (a.err == EEXIST) mustBePresent(folder, "mkdir answered EEXIST");
      return;
    }
    mustBeAbsent(folder, "mkdir succeeded");
    model_[folder] = {std::string()};
  }

  // A small folder (or the one of many small files) to a name that is free.
  void renameFolder() {
    const auto& group = rng_() % 3 == 0 ? bulkFolders_ : smallFolders_;
    std::vector<std::string> present;
    std::vector<std::string> free;
    for (const auto& f : group) {
      const States& s = model_[f + "/"];
      if (!anyAbsent(s)) present.push_back(f);
      if (!anyPresent(s)) free.push_back(f);
    }
    if (present.empty() || free.empty()) return makeFolder();
    const std::string from = present[rng_() % present.size()];
    const std::string to = free[rng_() % free.size()];
    std::vector<std::string> touched;
    for (const auto& [path, states] : model_) {
      if (path.rfind(from + "/", 0) == 0 || path.rfind(to + "/", 0) == 0) touched.push_back(path);
    }
    shared_.inFolderRename.fetch_add(1);
    const Answer a = call([&] { return ::rename(full(from).c_str(), full(to).c_str()); });
    shared_.inFolderRename.fetch_sub(1);
    const std::string line = "folder rename " + from + " -> " + to + ": " + a.text();
    for (const auto& p : touched) note(p, line);
    const auto apply = [&] {
      for (const auto& p : touched) {
        if (p.rfind(from + "/", 0) != 0) continue;
        model_[to + p.substr(from.size())] = model_[p];
        model_[p] = {State()};
      }
    };
    if (a.cut) {
      // Both outcomes stay possible until the next look tells which one the
      // client chose, and then every file is at that name, all of them.
      CutRename cut{from, to, {}};
      for (const auto& p : touched) cut.before[p] = model_[p];
      eitherOutcome(touched, apply);
      cutRename_ = std::move(cut);
      return;
    }
    if (!a.ok()) {
      {
        std::lock_guard lock(shared_.mutex);
        ++shared_.folderRenameErrors[errnoName(a.err)];
      }
      if (a.err == ENOENT) noSuchItem(from + "/", "folder rename", false);
      return;
    }
    shared_.folderRenames.fetch_add(1);
    apply();
  }

  void list() {
    const int pick = static_cast<int>(rng_() % 6);
    const std::string folder = pick < 2 ? dir_ + "/"
                               : pick < 5 ? smallFolders_[rng_() % smallFolders_.size()] + "/"
                                          : bulkFolders_[rng_() % 2] + "/";
    std::set<std::string> names;
    int err = 0;
    const std::uint64_t kills = shared_.gate.kills();
    DIR* d = ::opendir(full(folder).c_str());
    if (d == nullptr) {
      err = errno;
    } else {
      errno = 0;
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.insert(name);
        errno = 0;
      }
      err = errno;
      ::closedir(d);
    }
    if (shared_.gate.kills() != kills || err == ENOTCONN) return;
    note(folder, "ls: " + (err ? errnoName(err) : std::to_string(names.size()) + " names"));
    if (err == ENOENT && d == nullptr) return noSuchItem(folder, "ls", false);
    if (err) return;
    if (!mustBePresent(folder, "ls succeeded")) return;
    for (const auto& [path, states] : model_) {
      if (path.size() <= folder.size() || path.rfind(folder, 0) != 0) continue;
      std::string rest = path.substr(folder.size());
      if (!rest.empty() && rest.back() == '/') rest.pop_back();
      if (rest.find('/') != std::string::npos) continue;
      const bool listed = names.erase(rest) != 0;
      if (listed && !anyPresent(states)) {
        disagree(path, "ls of " + folder + " shows it although the model has no such item");
      } else if (!listed && !anyAbsent(states)) {
        disagree(path, "ls of " + folder + " misses it although the model holds it (" + describeStates(states) + ")");
      }
    }
    for (const auto& name : names) disagree(folder + name, "ls of " + folder + " shows a name the trial never made");
  }

  void statFile() {
    const std::string path = anyFile();
    struct stat st {};
    const Answer a = call([&] { return ::stat(full(path).c_str(), &st); });
    note(path, "stat: " + (a.ok() ? std::to_string(st.st_size) + " bytes" : a.text()));
    if (a.cut) return;
    if (!a.ok()) {
      if (a.err == ENOENT) noSuchItem(path, "stat", false);
      return;
    }
    if (!mustBePresent(path, "stat succeeded")) return;
    States fit;
    for (const auto& s : model_[path]) {
      if (s && s->size() == static_cast<std::size_t>(st.st_size)) fit.push_back(s);
    }
    if (fit.empty()) {
      disagree(path,
               "stat shows " + std::to_string(st.st_size) + " bytes; the model holds " + describeStates(model_[path]));
    }
  }

  // Reads the whole file through a fresh descriptor; none on an error.
  // `garbled`: the service may have garbled replies meanwhile.
  std::optional<std::string> readWhole(const std::string& path, Answer& answer, bool& garbled) {
    const std::uint64_t changes = shared_.garbleChanges.load();
    garbled = shared_.garbling.load();
    auto bytes = readWholeNow(path, answer);
    garbled = garbled || shared_.garbling.load() || shared_.garbleChanges.load() != changes;
    return bytes;
  }
  std::optional<std::string> readWholeNow(const std::string& path, Answer& answer) {
    answer = call([&] { return ::open(full(path).c_str(), O_RDONLY | O_CLOEXEC); });
    if (!answer.ok()) return std::nullopt;
    const int fd = static_cast<int>(answer.rc);
    std::string out;
    char buffer[65536];
    for (;;) {
      const Answer r = call([&] { return ::read(fd, buffer, sizeof buffer); });
      if (!r.ok()) {
        if (r.err == EINTR) continue;
        answer = r;
        ::close(fd);
        return std::nullopt;
      }
      if (r.rc == 0) break;
      out.append(buffer, static_cast<std::size_t>(r.rc));
    }
    ::close(fd);
    return out;
  }

  void readAndCompare(const std::string& path) {
    Answer a;
    bool garbled = false;
    const auto bytes = readWhole(path, a, garbled);
    note(path, "read: " + (bytes ? std::to_string(bytes->size()) + " bytes" : a.text()) +
                   (garbled ? " (while replies were garbled)" : ""));
    if (a.cut) return;
    if (!bytes) {
      if (a.err == ENOENT) noSuchItem(path, "read", false);
      return;
    }
    if (!mustBePresent(path, "read succeeded")) return;
    const States& states = model_[path];
    if (std::find(states.begin(), states.end(), State(*bytes)) != states.end()) {
      model_[path] = {*bytes};
      return;
    }
    if (garbled) return;
    disagree(path, "read " + howItDiffers(*bytes, states), States{*bytes});
  }

  // Many small files at once in the bulk folder (made when missing), so that
  // many uploads are pending at a kill.
  void bulkWrite() {
    std::string folder;
    for (const auto& f : bulkFolders_) {
      if (!anyAbsent(model_[f + "/"])) folder = f;
    }
    if (folder.empty()) return makeFolder();
    const int count = 10 + static_cast<int>(rng_() % 50);
    for (int i = 0; i < count && !shared_.stop.load(); ++i) {
      const std::string path = folder + "/b" + std::to_string(rng_() % kBulk);
      const int fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, "bulk write");
      if (fd < 0) return;
      const bool written = writeThrough(fd, path, 0, randomBytes(1 + rng_() % 3000));
      closeFile(fd, path);
      if (!written) return;
    }
  }

  // A file only another client writes: any version it stored may show
  // until the folder's listing expires.
  void readExternal() {
    std::vector<std::string> versions;
    std::string path;
    {
      std::lock_guard lock(shared_.mutex);
      if (shared_.external.empty()) return;
      auto it = shared_.external.begin();
      std::advance(it, static_cast<long>(rng_() % shared_.external.size()));
      path = it->first;
    }
    Answer a;
    bool garbled = false;
    const auto bytes = readWhole(path, a, garbled);
    {
      std::lock_guard lock(shared_.mutex);
      versions = shared_.external[path];
    }
    note(path, "read: " + (bytes ? std::to_string(bytes->size()) + " bytes" : a.text()) +
                   (garbled ? " (while replies were garbled)" : ""));
    if (a.cut || garbled || (!bytes && a.err != ENOENT)) return;
    if (!bytes) return disagree(path, "read answered ENOENT for a file another client stored");
    if (std::find(versions.begin(), versions.end(), *bytes) == versions.end()) {
      States states(versions.begin(), versions.end());
      disagree(path, "read " + howItDiffers(*bytes, states) + " (any version another client stored)");
    }
  }

  Shared& shared_;
  int id_;
  std::string dir_;
  std::mt19937_64 rng_;
  std::vector<std::string> files_;
  std::string temporary_;
  std::vector<std::string> smallFolders_;
  std::vector<std::string> bulkFolders_;
  std::map<std::string, States> model_;
  std::map<std::string, std::vector<std::string>> history_;
  std::uint64_t step_ = 0;
};

// ---- the trial ---------------------------------------------------------------------

class KilledClientModelTrial : public ::testing::TestWithParam<Route> {
 protected:
  void TearDown() override {
    if (suspended_) TestService::shared().resume();
    client_.reset();
    detachClientMounts();
  }

  // An account with the bucket "vol" saved as a connection that mounts at
  // start, its login in the secret store, the route chosen in the settings.
  void prepare(Route route) {
    KORIMO_REQUIRE_TEST_SERVICE();
    if (auto why = whyMountsUnavailable()) GTEST_SKIP() << *why;
    std::error_code ec;
    fs::remove_all(uploadsFolder(), ec);
    auto& service = TestService::shared();
    ASSERT_TRUE(service.reset());
    ASSERT_TRUE(service.addAccount("trial@example.org", "trial-pw"));
    ASSERT_TRUE(service.createBucket("vol"));
    ::setenv("KORIMO_SERVICE_DOMAIN", service.domain().c_str(), 1);
    KorimoCredentials stored;
    stored.Email = "trial@example.org";
    stored.Password = "trial-pw";
    stored.save();
    if (KorimoCredentials::loadFromStore().Email != stored.Email) {
      GTEST_SKIP() << "no secret store here (run under scripts/with-session-bus.sh)";
    }
    auto& defaults = standardUserDefaults();
    defaults.removeObjectForKey(std::string(korimoClassName) + ".uploads");
    defaults.setObject(json::array({json{{"remotePath", "/vol"}}}), bucketSettingsDefaultsKey);
    ConnectionSettings::setConnectionAutoMount(true, json{{"remotePath", "/vol"}}, korimoClassName);
    defaults.setBool(route == Route::hvd, forceHVDMountKey);
    ASSERT_TRUE(defaults.synchronize());
    // From here on the clients own the settings file.
  }

  // Starts a client on the settings and folders the last one left; answers
  // whether its volume came up.
  bool startClient() {
    client_ = std::make_unique<ClientProcess>();
    client_->setOutputFile(logFile_);
    if (!client_->start()) return false;
    auto mount = waitForClientMount(90s);
    if (!mount) return false;
    shared_.mountPoint = *mount;
    return true;
  }

  // kill -9 of the client and a start on what it left; the workers wait
  // meanwhile, and go on as soon as the new volume answers.
  // `ended`: the client ended by itself, and is only started again.
  bool killAndRestart(bool duringFolderRename, bool ended = false) {
    auto& gate = shared_.gate;
    if (ended) {
      gate.close();
      shared_.kills.fetch_add(1);
    } else if (duringFolderRename) {
      const auto until = SteadyClock::now() + 15s;
      while (shared_.inFolderRename.load() == 0 && SteadyClock::now() < until && !shared_.stop.load()) {
        std::this_thread::sleep_for(2ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(rng_() % 15));
    }
    if (!ended) {
      shared_.fault(std::string("kill -9 of the client") +
                    (shared_.inFolderRename.load() ? " while a folder rename runs" : ""));
      gate.close();
      shared_.kills.fetch_add(1);
      client_->sendSignal(SIGKILL);
    }
    if (!ended && !client_->waitExit(30s)) {
      shared_.fail("the killed client did not end within 30 s");
      return false;
    }
    if (!gate.drained(60s)) {
      shared_.fail("calls on the killed client's volume did not return within 60 s");
      return false;
    }
    detachClientMounts();
    if (!startClient()) {
      shared_.fail("the client started after a kill did not mount its volume within 90 s");
      return false;
    }
    shared_.fault("the client started again; its volume is mounted at " + shared_.mountPoint);
    gate.open();
    return true;
  }

  bool knob(const std::string& name, const json& value) {
    shared_.fault("knob " + name + " = " + value.dump());
    return TestService::shared().setKnob(name, value);
  }

  // Waits `span` unless the run stops first.
  // Also notices a client that ended by itself.
  void hold(std::chrono::milliseconds span) {
    const auto until = SteadyClock::now() + span;
    while (SteadyClock::now() < until && !shared_.stop.load()) {
      std::this_thread::sleep_for(20ms);
      if (!client_ || !client_->running()) continue;
      if (auto status = client_->waitExit(1ms)) clientEnded(*status);
    }
  }

  void clientEnded(int status) {
    std::string how = "status " + std::to_string(status);
    if (WIFEXITED(status)) how = "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) how = "signal " + std::to_string(WTERMSIG(status));
    shared_.fault("the client ended by itself (" + how + ")");
    std::ifstream in(logFile_);
    std::deque<std::string> tail;
    for (std::string line; std::getline(in, line);) {
      tail.push_back(line.size() > 240 ? line.substr(0, 240) + "…" : line);
      if (tail.size() > 40) tail.pop_front();
    }
    std::ostringstream out;
    out << "route " << shared_.routeName << ", seed " << shared_.seed << " (KORIMO_TRIAL_SEED): the client ended by itself ("
        << how << "); the end of its log:\n";
    for (const auto& line : tail) out << "    " << line << "\n";
    shared_.fail(out.str());
    if (shared_.keepGoing) killAndRestart(false, true);
  }

  std::chrono::milliseconds someTime(int minMs, int maxMs) {
    return std::chrono::milliseconds(minMs + static_cast<int>(rng_() % static_cast<unsigned>(maxMs - minMs)));
  }

  std::string randomText(std::size_t n) {
    std::string s(n, 'a');
    for (auto& c : s) c = static_cast<char>('a' + rng_() % 26);
    return s;
  }

  void externalWrite() {
    const std::string path = "/ext/e" + std::to_string(rng_() % 3);
    const std::string bytes = randomText(1 + rng_() % 20000);
    {
      // A version counts as possible from the moment it is sent.
      std::lock_guard lock(shared_.mutex);
      shared_.external[path].push_back(bytes);
    }
    shared_.fault("another client stores " + path + " (" + std::to_string(bytes.size()) + " bytes)");
    // Just after the service went on it may still be busy with what waited:
    // the PUT (the same bytes each time) is sent again for a while.
    const auto until = SteadyClock::now() + 60s;
    while (!TestService::shared().putObject("vol", path.substr(1), bytes)) {
      if (SteadyClock::now() > until) {
        // Not the client's doing: the version may or may not be stored.
        shared_.fault("the control API did not store " + path + " within 60 s; any version may stay");
        std::lock_guard lock(shared_.mutex);
        shared_.externalUnsure.insert(path);
        return;
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  // One fault of the schedule, lifted before the next.
  // The kinds of fault, by the names KORIMO_TRIAL_FAULTS takes (a comma
  // list; all of them by default).
  static constexpr const char* kFaultNames[] = {"quiet", "errors", "slow",  "stop",  "login",
                                                "garble", "other", "kill", "kill", "killrename"};

  bool faultChosen(std::size_t kind) const {
    const char* chosen = std::getenv("KORIMO_TRIAL_FAULTS");
    if (chosen == nullptr || *chosen == '\0') return true;
    std::stringstream list(chosen);
    for (std::string name; std::getline(list, name, ',');) {
      if (name == kFaultNames[kind]) return true;
    }
    return false;
  }

  void oneFault() {
    auto& service = TestService::shared();
    std::size_t kind = rng_() % std::size(kFaultNames);
    if (!faultChosen(kind)) {
      // A run with some kinds only: the time of the others passes quietly.
      hold(someTime(500, 3000));
      return;
    }
    switch (kind) {
      case 0:
        hold(someTime(1000, 5000));
        return;
      case 1: {
        static const char* const methods[] = {"PUT", "DELETE", "GET", "HEAD", "POST"};
        json rule = {{"status", rng_() % 2 ? 500 : 503}, {"count", 3 + static_cast<int>(rng_() % 40)}};
        if (rng_() % 2) rule["method"] = methods[rng_() % 5];
        knob("s3Failures", json::array({rule}));
        hold(someTime(2000, 10000));
        knob("s3Failures", json::array());
        return;
      }
      case 2:
        knob("slowMs", {{"s3", 300 + static_cast<int>(rng_() % 4000)}});
        hold(someTime(3000, 12000));
        knob("slowMs", json::object());
        return;
      case 3: {
        const auto span = someTime(2000, 35000);
        shared_.fault("the service stopped for " + std::to_string(span.count()) + " ms");
        suspended_ = service.suspend();
        hold(span);
        if (suspended_) service.resume();
        suspended_ = false;
        shared_.fault("the service goes on");
        return;
      }
      case 4:
        knob("wrongPassword", true);
        shared_.fault("every key issued so far expires");
        service.control("POST", "/expire-keys", json::object());
        hold(someTime(3000, 20000));
        knob("wrongPassword", false);
        return;
      case 5: {
        static const char* const modes[] = {"otherBytes", "short", "lengthShort", "lengthLong", "errorDocument"};
        shared_.garbling.store(true);
        shared_.garbleChanges.fetch_add(1);
        knob("s3GetReply", {{"mode", modes[rng_() % 5]}, {"count", 1 + static_cast<int>(rng_() % 8)}});
        knob("malformedXml", {{"s3", 1 + static_cast<int>(rng_() % 3)}});
        hold(someTime(2000, 8000));
        knob("s3GetReply", nullptr);
        knob("malformedXml", json::object());
        shared_.garbleChanges.fetch_add(1);
        shared_.garbling.store(false);
        return;
      }
      case 6:
        externalWrite();
        hold(someTime(500, 3000));
        return;
      case 7:
      case 8:
        killAndRestart(false);
        hold(someTime(500, 4000));
        return;
      default:
        killAndRestart(true);
        hold(someTime(500, 4000));
        return;
    }
  }

  // Waits until no upload or move is pending; the deadline moves on while
  // their number goes down.
  bool drained(std::string& why) {
    std::size_t last = pendingWork();
    auto lastProgress = SteadyClock::now();
    const auto stall = std::chrono::seconds(envNumber("KORIMO_TRIAL_DRAIN_STALL_SECONDS", 180));
    while (last != 0) {
      std::this_thread::sleep_for(200ms);
      const std::size_t now = pendingWork();
      if (now < last) lastProgress = SteadyClock::now();
      last = now;
      if (SteadyClock::now() - lastProgress > stall) {
        std::ostringstream out;
        out << last << " pending uploads or moves did not move for " << stall.count() << " s:";
        std::error_code ec;
        for (const auto& item : fs::directory_iterator(uploadsFolder(), ec)) {
          auto upload = uploadrecord::uploadFileOf(item.path().string());
          if (upload) {
            const uploadrecord::Read read = uploadrecord::read(*upload);
            out << "\n    " << (read.state == uploadrecord::State::readable ? read.record.value("path", "?") : "?")
                << " (" << item.path().filename().string() << ")";
          } else if (item.path().extension() == ".move") {
            out << "\n    move " << item.path().filename().string();
          }
        }
        why = out.str();
        return false;
      }
    }
    return true;
  }

  // The client's log lines that name `path` (the last 25).
  std::string logLinesAbout(const std::string& path) {
    std::ifstream in(logFile_);
    std::deque<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (line.find(path) == std::string::npos) continue;
      lines.push_back(line.size() > 400 ? line.substr(0, 400) + "…" : line);
      if (lines.size() > 25) lines.pop_front();
    }
    std::ostringstream out;
    for (const auto& l : lines) out << "    " << l << "\n";
    return out.str();
  }

  // The end: the service's objects and the volume against the model.
  void compareWithModel() {
    auto& service = TestService::shared();
    std::map<std::string, std::string> objects;
    for (const auto& key : service.listKeys("vol", "")) {
      if (!key.empty() && key.back() == '/') continue;
      if (auto bytes = service.getObject("vol", key)) objects["/" + key] = *bytes;
    }
    std::set<std::string> known;
    for (auto& w : workers_) {
      for (auto& [path, states] : w->model()) {
        if (path.back() == '/') continue;
        known.insert(path);
        const auto object = objects.find(path);
        const State onService = object == objects.end() ? State() : State(object->second);
        if (std::find(states.begin(), states.end(), onService) == states.end()) {
          w->disagree(path, "at the end the service holds " +
                                (onService ? howItDiffers(*onService, states) : "no object; the model holds " +
                                                                                      describeStates(states)) +
                                "\n  client log lines about it:\n" + logLinesAbout(path));
          continue;
        }
        // The volume of the client started again reads what the service holds.
        std::string bytes;
        const bool read = fileContentsIfAny(shared_.mountPoint + path, bytes);
        const State onVolume = read ? State(bytes) : State();
        if (onVolume != onService) {
          w->disagree(path, "at the end the volume shows " +
                                (onVolume ? std::to_string(onVolume->size()) + " bytes" : std::string("nothing")) +
                                " but the service holds " +
                                (onService ? std::to_string(onService->size()) + " bytes" : std::string("nothing")) +
                                "\n  client log lines about it:\n" + logLinesAbout(path));
        }
      }
    }
    for (const auto& [path, versions] : shared_.external) {
      known.insert(path);
      const bool unsure = shared_.externalUnsure.count(path) != 0;
      const auto fits = [&](const std::string& bytes) {
        return unsure ? std::find(versions.begin(), versions.end(), bytes) != versions.end() : bytes == versions.back();
      };
      const auto object = objects.find(path);
      if (object == objects.end() || !fits(object->second)) {
        shared_.fail("at the end the service does not hold the last version another client stored of " + path);
      }
      std::string bytes;
      if (!fileContentsIfAny(shared_.mountPoint + path, bytes) || (object != objects.end() && bytes != object->second)) {
        shared_.fail("at the end the volume does not show the version of " + path + " that the service holds");
      }
    }
    for (const auto& [path, bytes] : objects) {
      if (known.count(path) == 0) {
        shared_.fail("at the end the service holds " + path + " (" + std::to_string(bytes.size()) +
                     " bytes), a name the trial never made\n  client log lines about it:\n" + logLinesAbout(path));
      }
    }
  }

  static bool fileContentsIfAny(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return false;
    out = buffer.str();
    return true;
  }

  void runTrial(Route route) {
    prepare(route);
    if (IsSkipped() || HasFatalFailure()) return;
    shared_.routeName = route == Route::fuse ? "FUSE" : "HVD";
    shared_.seed = envNumber("KORIMO_TRIAL_SEED", route == Route::fuse ? 51001 : 51002);
    shared_.keepGoing = envNumber("KORIMO_TRIAL_KEEP_GOING", 0) != 0;
    const auto seconds = std::chrono::seconds(envNumber("KORIMO_TRIAL_SECONDS", 60));
    const int workerCount = static_cast<int>(std::max<std::uint64_t>(1, envNumber("KORIMO_TRIAL_WORKERS", 4)));
    const char* log = std::getenv("KORIMO_TRIAL_LOG");
    logFile_ = log != nullptr && *log != '\0' ? std::string(log) : (fs::path(platform::dataHome()) / "trial-client.log").string();
    rng_.seed(shared_.seed);
    const std::string run = "route " + shared_.routeName + ", seed " + std::to_string(shared_.seed) +
                            " (KORIMO_TRIAL_SEED), " + std::to_string(seconds.count()) +
                            " s (KORIMO_TRIAL_SECONDS), " + std::to_string(workerCount) +
                            " workers (KORIMO_TRIAL_WORKERS); the client's log: " + logFile_;
    std::cout << "[ trial    ] " << run << std::endl;

    auto& service = TestService::shared();
    shared_.start = SteadyClock::now();
    for (int i = 0; i < workerCount; ++i) {
      workers_.push_back(std::make_unique<Worker>(shared_, i, shared_.seed * 1000 + static_cast<std::uint64_t>(i)));
      ASSERT_TRUE(service.putObject("vol", workers_.back()->dir().substr(1) + "/f0", workers_.back()->seedFile()));
    }
    for (int i = 0; i < 3; ++i) {
      const std::string path = "/ext/e" + std::to_string(i);
      const std::string bytes = randomText(100 + rng_() % 5000);
      shared_.external[path].push_back(bytes);
      ASSERT_TRUE(service.putObject("vol", path.substr(1), bytes));
    }
    ASSERT_TRUE(startClient()) << "the volume did not come up";

    std::vector<std::thread> threads;
    for (auto& w : workers_) threads.emplace_back([&w] { w->run(); });
    const auto until = SteadyClock::now() + seconds;
    while (SteadyClock::now() < until && !shared_.stop.load()) oneFault();
    shared_.stop.store(true);
    shared_.gate.wakeAll();
    if (suspended_) service.resume();
    suspended_ = false;
    for (auto& t : threads) t.join();
    std::cout << "[ trial    ] " << shared_.calls.load() << " calls, " << shared_.errors.load() << " answered an error, "
              << shared_.cut.load() << " cut by one of " << shared_.kills.load() << " kills; "
              << shared_.folderRenames.load() << " folder renames succeeded, failed ones "
              << ::testing::PrintToString(shared_.folderRenameErrors) << std::endl;

    std::string failures;
    const auto collect = [&] {
      std::lock_guard lock(shared_.mutex);
      for (std::size_t i = 0; i < shared_.failures.size() && i < 12; ++i) failures += shared_.failures[i] + "\n";
      if (shared_.failures.size() > 12) {
        failures += "(and " + std::to_string(shared_.failures.size() - 12) + " more disagreements)\n";
      }
      shared_.failures.clear();
    };
    collect();
    if (failures.empty() || shared_.keepGoing) {
      // The faults go, the uploads drain, and a client quit and started
      // again shows what the service holds.
      shared_.fault("the faults are lifted");
      service.control("POST", "/knobs",
                      json{{"s3Failures", nullptr}, {"slowMs", nullptr}, {"wrongPassword", nullptr},
                           {"s3GetReply", nullptr}, {"malformedXml", nullptr}});
      if (!client_->running() && !startClient()) shared_.fail("the client did not come up for the end");
      std::string why;
      if (!drained(why)) shared_.fail("the uploads do not drain: " + why);
      client_->sendSignal(SIGTERM);
      if (!client_->waitExit(90s)) shared_.fail("the client did not quit within 90 s");
      client_.reset();
      detachClientMounts();
      shared_.fault("the client quit; it starts again for the comparison");
      if (!startClient() || !client_->waitLaunched(90s)) {
        shared_.fail("the client started for the comparison did not mount");
      } else if (!drained(why)) {
        shared_.fail("the uploads do not drain after the last start: " + why);
      } else {
        shared_.keepGoing = true;
        compareWithModel();
      }
      collect();
    }
    if (!failures.empty()) {
      ADD_FAILURE() << "the trial disagrees with its model (" << run << ")\n"
                    << failures << "  faults (the last ones):\n"
                    << shared_.faultLines();
    }
  }

  Shared shared_;
  std::mt19937_64 rng_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<ClientProcess> client_;
  std::string logFile_;
  bool suspended_ = false;
};

TEST_P(KilledClientModelTrial, AcknowledgedChangesSurviveFaultsAndKills) { runTrial(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Routes, KilledClientModelTrial, ::testing::Values(Route::fuse, Route::hvd),
                         [](const ::testing::TestParamInfo<Route>& route) {
                           return std::string(route.param == Route::fuse ? "Fuse" : "Hvd");
                         });

}  // namespace
}  // namespace korimo::test

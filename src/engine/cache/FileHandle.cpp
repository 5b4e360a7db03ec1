#include "engine/cache/FileHandle.h"

#include <algorithm>
#include <cerrno>

#include "engine/cache/DataFile.h"
#include "engine/cache/cacheObj.h"

namespace korimo {

void FileHandle::attach(UserData* userData) {
  if (userData != nullptr) *userData = std::make_shared<FileHandle>();
}

FileHandle* FileHandle::of(const UserData* userData) {
  if (userData == nullptr) return nullptr;
  const auto* held = std::any_cast<std::shared_ptr<FileHandle>>(userData);
  return held != nullptr ? held->get() : nullptr;
}

namespace {

// How often an open follows the entry's file when it moved just then.
constexpr int moveRetries = 3;

bool isMissing(const Error& error) { return error.isPosix() && error.code == ENOENT; }

}  // namespace

Result<std::shared_ptr<DataFile>> FileHandle::fileOf(const std::shared_ptr<cacheObj>& entry) {
  for (int attempt = 0;; ++attempt) {
    const std::string path = entry->localUrl();
    {
      std::lock_guard lock(mu_);
      // The entry's file moves (between the uploads and cache folders) and
      // an entry is replaced by a new one (a fresh download): then the file
      // is opened anew.
      if (file_ && entry_.lock() == entry && file_->path() == path) return file_;
      auto opened = DataFile::open(path);
      if (opened) {
        entry_ = entry;
        file_ = opened.value();
        return file_;
      }
      if (!isMissing(opened.error()) || attempt + 1 >= moveRetries) return opened.error();
    }
    // Moved between the look at its name and the open: open it where it is.
    if (entry->localUrl() == path) return posixError(ENOENT);
  }
}

FileHandle::Answered FileHandle::resolvedAnswered() {
  Answered answered;
  {
    std::lock_guard lock(mu_);
    answered = answered_;
  }
  if (!answered.set || !answered.etag.empty()) return answered;
  // Bytes of a copy whose version was not told yet when they were read:
  // the copy knows it by now, unless it started over since.
  if (auto entry = answered.entry.lock()) {
    const cacheObj::CopyVersion copy = entry->copyVersion();
    if (copy.generation == answered.generation && !copy.etag.empty()) {
      answered.etag = copy.etag;
      std::lock_guard lock(mu_);
      if (answered_.set && answered_.etag.empty() && answered_.entry.lock() == entry &&
          answered_.generation == answered.generation) {
        answered_.etag = copy.etag;
      }
    }
  }
  return answered;
}

namespace {

// What decides whether a source fits the version an open file answered
// before: the version answered (if any) and the one of the source.
struct FitCase {
  const FileHandle::Source& source;
  bool bind;
  std::uint64_t openedAt;  // when the open file was opened (VersionPin::nextEvent)
  bool answered;           // the open file answered bytes before
  bool spoiled;            // of a copy found to disagree with its version since
  bool sameEntry;          // they came from the source's entry
  bool sameGeneration;     // of the copy's generation the source is of
  bool answeredEtagKnown;
  bool sourceEtagKnown;
  bool sameEtag;
};

// A row of the fit table: where `applies` holds, `fits` is the outcome.
struct FitRule {
  bool (*applies)(const FitCase&);
  bool (*fits)(const FitCase&);
};

// The fit table, in order of precedence: the first row that applies
// decides; where none does, the source fits.
constexpr FitRule fitRules[] = {
    // Some of what it answered was of a copy whose bytes were found not to
    // be the version's: nothing more, or the program would join wrong
    // bytes and right ones.
    {[](const FitCase& f) { return f.answered && f.spoiled; }, [](const FitCase&) { return false; }},
    // The very copy it read: changed since by writes made here only (an
    // upload of them gives the copy their version's ETag).
    {[](const FitCase& f) { return f.answered && f.sameEntry && f.sameGeneration; },
     [](const FitCase&) { return true; }},
    // Both versions known: the same one.
    {[](const FitCase& f) { return f.answered && f.answeredEtagKnown && f.sourceEtagKnown; },
     [](const FitCase& f) { return f.sameEtag; }},
    // The same copy, unless it started over (on another version).
    {[](const FitCase& f) { return f.answered && f.sameEntry; },
     [](const FitCase& f) { return f.sameGeneration; }},
    // The version of the bytes cannot be told yet: a read may go on and
    // wait for them, but none is answered at the risk of another one.
    {[](const FitCase& f) { return f.answered && f.answeredEtagKnown; },
     [](const FitCase& f) { return !f.bind; }},
    // Else no version is known on either side (a service that names none):
    // nothing to hold the bytes to.
    {[](const FitCase& f) { return f.answered; }, [](const FitCase&) { return true; }},
    // Opened before the version of the copy was found gone: the kernel may
    // have answered its first reads from pages of that version.
    {[](const FitCase& f) {
       return !f.answered && f.source.entry && f.source.entry->version().lastDrop() > f.openedAt;
     },
     [](const FitCase&) { return false; }},
};

bool fitsByRules(const FitCase& fitCase) {
  for (const FitRule& rule : fitRules) {
    if (rule.applies(fitCase)) return rule.fits(fitCase);
  }
  return true;
}

}  // namespace

bool FileHandle::admits(const Source& source, bool bind) {
  const Answered answered = resolvedAnswered();
  const bool sameEntry = answered.set && source.entry && answered.entry.lock() == source.entry;
  const FitCase fitCase{source,
                        bind,
                        openedAt_,
                        answered.set,
                        std::any_of(answered.spoiled.begin(), answered.spoiled.end(),
                                    [](const auto& mark) { return mark && mark->load(); }),
                        sameEntry,
                        answered.generation == source.generation,
                        !answered.etag.empty(),
                        !source.etag.empty(),
                        answered.etag == source.etag};
  const bool fits = fitsByRules(fitCase);
  if (!fits || !bind) return fits;
  std::lock_guard lock(mu_);
  if (!answered_.set || source.entry) {
    // The first bytes answered, or bytes of a copy of the same version:
    // later reads of that copy are compared by its generation.
    const std::string etag = source.etag.empty() ? answered.etag : source.etag;
    const bool sameCopy = answered_.set && source.entry && answered_.entry.lock() == source.entry &&
                          answered_.generation == source.generation;
    if (answered_.set && !sameCopy && !answered_.etag.empty() && !etag.empty() && answered_.etag != etag) {
      return false;
    }
    std::vector<std::shared_ptr<const std::atomic<bool>>> spoiled = std::move(answered_.spoiled);
    if (source.entry) {
      auto mark = source.entry->spoiledMark();
      if (std::find(spoiled.begin(), spoiled.end(), mark) == spoiled.end()) spoiled.push_back(std::move(mark));
    }
    answered_ = Answered{true, source.entry, source.generation, etag, std::move(spoiled)};
  }
  return true;
}

bool FileHandle::answeredSpoiledBytes() {
  std::lock_guard lock(mu_);
  return std::any_of(answered_.spoiled.begin(), answered_.spoiled.end(),
                     [](const auto& mark) { return mark && mark->load(); });
}

std::string FileHandle::answeredEtag() { return resolvedAnswered().etag; }

std::optional<std::uint64_t> FileHandle::answeredGeneration(const std::shared_ptr<cacheObj>& entry) {
  std::lock_guard lock(mu_);
  if (!answered_.set || answered_.entry.lock() != entry) return std::nullopt;
  return answered_.generation;
}

Result<std::shared_ptr<DataFile>> dataFileFor(const std::shared_ptr<cacheObj>& entry, const UserData* userData) {
  if (FileHandle* handle = FileHandle::of(userData)) return handle->fileOf(entry);
  for (int attempt = 0;; ++attempt) {
    const std::string path = entry->localUrl();
    auto opened = DataFile::open(path);
    if (opened || !isMissing(opened.error()) || attempt + 1 >= moveRetries || entry->localUrl() == path) return opened;
  }
}

}  // namespace korimo

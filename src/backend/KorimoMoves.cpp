// Moves on the service that outlive their request (engine/moves/MoveJournal.h):
// the plan a record keeps (bucket, keys and the versions of the objects to
// move, so that the move is carried on after a restart without looking the
// source up by a name the volume no longer shows; PlannedMove.h), and the
// listings of a folder whose move is still running,
// which show every item once, under its new name (from the plan while the
// service cannot be asked for want of a login).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "backend/AS3Connection.h"
#include "backend/KorimoConnection.h"
#include "backend/PlannedMove.h"
#include "engine/moves/MoveJournal.h"
#include "engine/moves/RunningMove.h"
#include "foundation/Constants.h"
#include "foundation/FileNameHelpers.h"
#include "foundation/Log.h"
#include "foundation/PathHelpers.h"

namespace korimo {


namespace {

// What a move of `source` to `destination` needs before anything is
// listed: the source's entry and the destination's key.
struct MoveEnds {
  S3FileObjectPtr source;
  std::string destinationRealPath;
};

Result<MoveEnds> moveEnds(KorimoConnection& connection, const std::string& source, const std::string& destination) {
  if (source.empty() || source == "/" || slashSeparatedPartCount(connection.remotePathFor(source)) == 2) {
    return inputOutputError("The volume's root or a bucket is never moved (" + source + ")");
  }
  auto sourceEntry = connection.entryForPath(source);
  if (!sourceEntry) return sourceEntry.error();
  auto destinationParent = connection.entryForPath(deletingLastPathComponent(destination));
  if (!destinationParent) return destinationParent.error();
  if ((*sourceEntry)->bucket != (*destinationParent)->bucket) return posixError(EXDEV);
  // The adapter is looked up first so that its error reaches the caller
  // unchanged.
  auto adapter = connection.bucketConnection((*sourceEntry)->bucket);
  if (!adapter) return adapter.error();
  return MoveEnds{*sourceEntry, appendingPathComponent((*destinationParent)->realPath, lastPathComponent(destination))};
}

}  // namespace

Result<std::optional<MovePlan>> KorimoConnection::remoteMovePlan(const std::string& source, const std::string& destination) {
  auto ends = moveEnds(*this, source, destination);
  if (!ends) return ends.error();
  const S3FileObjectPtr& entry = ends->source;
  // Every object the move is to move, each with the version it has now.
  auto plan = planMove(*this, entry->bucket, entry->realPath, ends->destinationRealPath, entry->isDirectory,
                       entry->fileSize, source);
  if (!plan) return plan.error();
  return std::optional<MovePlan>(std::move(plan).value());
}

Result<std::optional<MovePlan>> KorimoConnection::remoteMoveKeys(const std::string& source, const std::string& destination) {
  auto ends = moveEnds(*this, source, destination);
  if (!ends) return ends.error();
  const S3FileObjectPtr& entry = ends->source;
  if (!entry->isDirectory) return remoteMovePlan(source, destination);
  MovePlan plan;
  plan.bucket = entry->bucket;
  plan.sourceKey = entry->realPath;
  plan.destinationKey = ends->destinationRealPath;
  plan.folder = true;
  plan.versioned = true;
  plan.looksFirst = true;
  plan.listed = false;
  return std::optional<MovePlan>(std::move(plan));
}

MoveAttemptResult KorimoConnection::remoteMoveAsPlanned(RunningMove& move) { return runPlannedMove(*this, move); }

Result<std::shared_ptr<fileAttributes>> KorimoConnection::remoteMoveItem(const std::string& source,
                                                                         const std::string& destination) {
  auto sourceEntry = entryForPath(source);
  auto plan = remoteMovePlan(source, destination);
  if (!plan) return plan.error();
  RecordedMove move;
  move.rs = source;
  move.rd = destination;
  move.folder = sourceEntry && (*sourceEntry)->isDirectory;
  move.plan = std::move(plan).value();
  // A step of a folder walk: its job keeps its own state.
  return RunningMove::runUnrecorded(*this, std::move(move));
}

Status KorimoConnection::showRunningMoves(const std::string& path, const S3FileObjectPtr& folder,
                                          KorimoDirectoryContent& listing) {
  // What the listing needs of each running move, taken under the journal's
  // lock without the plan's objects (a plan may hold hundreds of thousands).
  struct Shown {
    std::string src, rs, rd;
    std::vector<std::string> made;
    MovePlan keys;
  };
  std::vector<Shown> moves;
  MoveJournal::shared().anyMoveOf(*this, [&](const RecordedMove& move) {
    if (!move.plan) return false;
    Shown shown{move.src, move.rs, move.rd, move.made, {}};
    const MovePlan& plan = *move.plan;
    shown.keys.bucket = plan.bucket;
    shown.keys.sourceKey = plan.sourceKey;
    shown.keys.destinationKey = plan.destinationKey;
    // A move turned back has its ends swapped. Its plan is the move back
    // (keys already the other way round), unless it is still the first
    // way's plan.
    if (move.back && !plan.back) std::swap(shown.keys.sourceKey, shown.keys.destinationKey);
    shown.keys.folder = plan.folder;
    shown.keys.size = plan.size;
    moves.push_back(std::move(shown));
    return false;
  });
  for (Shown& move : moves) {
    const MovePlan* const keys = &move.keys;
    const Time d = defaultModificationDate();
    // The folders made at the old name while the move runs (remote paths):
    // the only items there.
    std::vector<std::string> made;
    for (const std::string& shown : move.made) {
      if (auto real = rebased(shown, move.src, move.rs)) made.push_back(*real);
    }
    auto showMadeFolders = [&] {
      for (const std::string& real : made) {
        if (deletingLastPathComponent(real) != path) continue;
        auto key = rebased(real, move.rs, keys->sourceKey);
        if (!key) continue;
        listing.setEntry(lastPathComponent(real), std::make_shared<KorimoFileAttributes>(
                                                      std::make_shared<S3FileObject>(keys->bucket, *key, d, true, 0)));
      }
    };
    // The item shows under its new name only; at the old name, only what
    // was made there after the move began. The objects still there belong
    // to the move.
    if (deletingLastPathComponent(move.rs) == path) {
      listing.removeEntry(lastPathComponent(move.rs));
      showMadeFolders();
    }
    if (isAtOrInside(path, move.rs) && folder->bucket == keys->bucket) {
      for (const auto& name : listing.names()) listing.removeEntry(name);
      showMadeFolders();
      continue;
    }
    if (deletingLastPathComponent(move.rd) == path && !listing.entry(lastPathComponent(move.rd))) {
      // A file is read where it is until it has moved.
      const std::string key = keys->folder ? keys->destinationKey : keys->sourceKey;
      listing.setEntry(lastPathComponent(move.rd),
                       std::make_shared<KorimoFileAttributes>(std::make_shared<S3FileObject>(
                           keys->bucket, key, d, keys->folder, keys->size)));
    }
    if (!keys->folder || !isAtOrInside(path, move.rd) || folder->bucket != keys->bucket) continue;
    // A folder inside the moving one: what has moved and what has not. The
    // old side is listed first: an item moved in between is then found on
    // the new side, so every item shows, once; an item on both sides (copied,
    // its old object not removed yet) is read from the new one.
    std::optional<std::string> oldKey = rebased(folder->realPath, keys->destinationKey, keys->sourceKey);
    std::optional<std::string> newKey = rebased(folder->realPath, keys->sourceKey, keys->destinationKey);
    if (!oldKey) oldKey = folder->realPath;
    if (!newKey) newKey = folder->realPath;
    auto before = listFolderItems(std::make_shared<S3FileObject>(keys->bucket, *oldKey, d, true, 0));
    if (!before) return before.error();
    auto after = listFolderItems(std::make_shared<S3FileObject>(keys->bucket, *newKey, d, true, 0));
    if (!after) return after.error();
    for (const auto& name : listing.names()) listing.removeEntry(name);
    for (const auto* side : {&*before, &*after}) {
      for (const S3FileObjectPtr& item : *side) {
        listing.setEntry(sanitizedFileName(lastPathComponent(item->realPath)),
                         std::make_shared<KorimoFileAttributes>(item));
      }
    }
  }
  return {};
}

std::shared_ptr<KorimoDirectoryContent> KorimoConnection::plannedListing(const std::string& path) {
  FolderEntries entries;
  bool found = false;
  // Taken before the journal's leaf lock, under which no other lock is.
  const Time d = defaultModificationDate();
  MoveJournal::shared().anyMoveOf(*this, [&](const RecordedMove& move) {
    if (!move.plan || !move.plan->folder) return false;
    const MovePlan& plan = *move.plan;
    // The keys of the name left and of the name kept, as showRunningMoves
    // takes them; the folder's own key and the one it had before the move.
    std::string sourceKey = plan.sourceKey, destinationKey = plan.destinationKey;
    if (move.back && !plan.back) std::swap(sourceKey, destinationKey);
    const std::optional<std::string> newKey = rebased(path, move.rd, destinationKey);
    if (!newKey) return false;
    const std::optional<std::string> oldKey = rebased(*newKey, destinationKey, sourceKey);
    if (!oldKey) return false;
    found = true;
    // The planned objects below this folder, named as below the moved one.
    const std::string below = *oldKey == sourceKey ? std::string() : oldKey->substr(sourceKey.size() + 1) + "/";
    std::set<std::string> folders;
    for (const PlannedObject& object : plan.objects) {
      if (!object.name.starts_with(below)) continue;
      const std::string rest = object.name.substr(below.size());
      if (rest.empty()) continue;  // the folder's own marker
      if (const auto slash = rest.find('/'); slash != std::string::npos) {
        if (slash > 0) folders.insert(rest.substr(0, slash));
        continue;
      }
      // Read where it was planned from: whether it has moved yet is not
      // known here, and the listing is asked for again once it can be.
      const Time modified = object.modified > 0 ? Time(std::chrono::seconds(object.modified)) : d;
      entries.emplace_back(sanitizedFileName(rest),
                           std::make_shared<KorimoFileAttributes>(std::make_shared<S3FileObject>(
                               plan.bucket, appendingPathComponent(*oldKey, rest), modified, false, object.size,
                               object.etag)));
    }
    for (const std::string& name : folders) {
      entries.emplace_back(sanitizedFileName(name),
                           std::make_shared<KorimoFileAttributes>(std::make_shared<S3FileObject>(
                               plan.bucket, appendingPathComponent(*newKey, name), d, true, 0)));
    }
    return true;
  });
  if (!found) return nullptr;
  auto listing = std::make_shared<KorimoDirectoryContent>(std::move(entries));
  // What the listing held here showed (another client's item at the new
  // name, an item's side of the move) stays as it was shown.
  if (std::shared_ptr<folderContent> held = folderContentCache.get(path)) {
    for (const auto& [name, attributes] : held->content()) {
      if (attributes) listing->setEntry(name, attributes);
    }
  }
  // Answered for the moment only: the next look asks the service again.
  listing->expire();
  return listing;
}

Status KorimoConnection::remoteCreateFolderMarker(const std::string& path) {
  if (path.empty() || path == "/" || slashSeparatedPartCount(remotePathFor(path)) < 3) {
    return inputOutputError("A folder is made only inside a bucket (" + path + ")");
  }
  auto parent = entryForPath(deletingLastPathComponent(path));
  if (!parent) return parent.error();
  const std::string key = appendingPathComponent((*parent)->realPath, lastPathComponent(path));
  return withBucketAdapter((*parent)->bucket, [&](AS3Connection& adapter) { return adapter.createDirectoryAtPath(key); });
}

Result<S3FileObjectPtr> KorimoConnection::freshEntryForPath(const std::string& path) {
  auto listing = listDirectory(deletingLastPathComponent(path));
  if (!listing) return listing.error();
  auto found = (*listing)->entry(lastPathComponent(path));
  if (auto* attributes = dynamic_cast<KorimoFileAttributes*>(found.get())) return attributes->entry();
  return posixError(ENOENT);
}

}  // namespace korimo

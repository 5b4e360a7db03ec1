// What a move on an S3 store is to move, taken when the move is recorded,
// before anything moves (the backend's planMove): the bucket, the source and
// destination keys, and every source object with the version (ETag and
// date) it had then: for a file the file, for a folder every object below
// it, its marker included. It travels in the move's record (RecordedMove);
// only the journal's record reader and writer know its stored form
// (MoveJournal.cpp). A record of the previous version holds no versions
// (`versioned` false). A folder's plan may be recorded before its listing
// (`listed` false: keys only): the move's first attempt lists it and
// records the objects before any of them moves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korimo {

struct PlannedObject {
  // Below the folder's key prefix ("" for the folder's marker); "" for a file.
  std::string name;
  std::string etag;           // without its quotes
  std::int64_t modified = 0;  // Last-Modified, whole seconds since the epoch (0: unknown)
  // Of a move back: the source of the move was not removed (it had changed),
  // so only the copy goes.
  bool dropOnly = false;
  // Its size as planned (0 also when unknown: a record of an earlier
  // version): a listing made from the plan while the service cannot be
  // asked shows it.
  std::uint64_t size = 0;
};

struct MovePlan {
  std::string bucket;
  std::string sourceKey, destinationKey;  // "/" + key, as an object's real path
  bool folder = false;
  std::uint64_t size = 0;
  bool versioned = false;  // false: a record without versions
  bool listed = true;      // false: the objects are still to be listed
  bool back = false;       // a move back of what had moved
  // The run looks at each destination before it copies there, and never
  // copies over an object the plan did not put there (false: a record of
  // an earlier version, which copied without looking).
  bool looksFirst = false;
  // Of a file move onto an existing file: the version of the file it
  // replaces, as planned (empty: none was there).
  std::string replacedETag;
  std::vector<PlannedObject> objects;

  // The object path of `object` at the source and at the destination.
  std::string sourcePath(const PlannedObject& object) const {
    return folder ? sourceKey + "/" + object.name : sourceKey;
  }
  std::string destinationPath(const PlannedObject& object) const {
    return folder ? destinationKey + "/" + object.name : destinationKey;
  }
};

}  // namespace korimo

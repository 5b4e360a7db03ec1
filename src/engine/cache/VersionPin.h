// The version of a remote object (its ETag) that one download into the
// cache and the ranged reads beside it all read, so that no copy and no read
// ever joins bytes of two versions. Whichever request learns the version
// first pins it; a request that finds the object changed drops it, and the
// download starts over on the new version.
//
// Threads: any number at once. Lock: `lock_` guards the fields (a leaf
// lock, held only for their own reads and writes).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/RankedMutex.h"

namespace korimo {

class VersionPin {
 public:
  // The pinned ETag; "" while none is.
  std::string etag() const;
  // Pins `etag` when none is pinned; answers whether it is the pinned one
  // now (false: another version is pinned).
  bool pin(const std::string& etag);
  // Forgets `etag` when it is the one pinned (the object changed since).
  void drop(const std::string& etag);
  // How many pinned versions were dropped so far.
  std::uint64_t drops() const;
  // The ETag of the version dropped last; "" before any.
  std::string droppedEtag() const;
  // The event number (nextEvent) of the last drop; 0 before any.
  std::uint64_t lastDrop() const;
  // Takes over the last drop of an earlier copy of the same item (an event
  // number), so that files opened before it stay held to that drop.
  void takeEarlierDrop(std::uint64_t event);
  // A new number of the process-wide sequence of opens and drops, which
  // tells whether an open file was opened before a version was found gone.
  static std::uint64_t nextEvent();
  // Whether `etag` (in quotes or not) is 32 hexadecimal digits: the MD5 of
  // the bytes of an object stored in one piece, against which a complete
  // copy is checked (a multipart object's ETag ends in "-<parts>").
  static bool isContentDigest(const std::string& etag);
  // `etag` as a request carries it and a reply names it: in quotes ("" for
  // none).
  static std::string quoted(const std::string& etag);
  // What a reply of version `etag` told of its bytes beyond the ETag:
  // whether its encryption (KMS or a customer's key) makes the ETag no
  // digest of them, and the MD5 this client stored with the object ("" for
  // none). Kept while `etag` is the pinned version; forgotten with it.
  void noteContent(const std::string& etag, bool etagIsNoDigest, const std::string& storedMd5);
  // The MD5 of the pinned version's bytes as far as known: the ETag where it
  // is a content digest and no reply showed encryption that makes it none,
  // else the stored one a reply named; "" when there is none.
  std::string contentMd5() const;
  // Whether a reply of the pinned version showed encryption that makes its
  // ETag no digest of its bytes.
  bool etagIsNoDigest() const;
  // The MD5 stored with the pinned version that a reply named; "" for none.
  std::string storedMd5() const;
  // Set by the download that ended with a complete copy of the pinned
  // version: whether its bytes could be checked for their length only (no
  // digest of them was to be had). Forgotten with the version.
  void noteLengthOnlyCopy(bool lengthOnly);
  bool lengthOnlyCopy() const;
  // The pinned ETag while no version was dropped since `drops` was read
  // from drops(); "" otherwise (read in one hold, so that a version pinned
  // after a drop is never taken for the one before it).
  std::string etagSince(std::uint64_t drops) const;

 private:
  mutable RankedMutex lock_{lockRank::leaf, "VersionPin::lock_"};
  // protects the following
  std::string etag_;
  std::uint64_t drops_ = 0;
  std::string droppedEtag_;
  std::uint64_t lastDrop_ = 0;
  bool etagIsNoDigest_ = false;
  std::string storedMd5_;
  bool lengthOnlyCopy_ = false;
};

}  // namespace korimo

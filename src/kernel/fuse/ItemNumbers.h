// The inode numbers of one mounted volume. libfuse's high-level API numbers
// its nodes itself and gives a path a new number whenever the kernel has
// forgotten it (a cache drop, an invalidated folder), which tools that
// compare numbers (tar's check of a placeholder before it puts a link in
// its place, rsync, find -samefile, du) take for another file. Both mount
// routes therefore answer these numbers instead (use_ino): an item keeps
// its number for as long as it exists in the volume, through renames and
// the kernel forgetting it.
//
// A number needs no table while its item stays where it was first seen: it
// is a hash of the item's origin, which is its path. The table holds only
// what moved or went through this volume (the high-level API never says
// when the kernel lets an item go, so nothing else could be given back):
// - a renamed item keeps its origin (a folder's items below it follow);
// - a removed item's name, and a renamed item's old name, get a fresh
//   origin, so that what is made there later is another item with another
//   number.
// An entry goes when its item goes: removed or replaced through the volume,
// or missing from a listing of its folder. A listing drops only entries
// that no change or lookup used since it began (begin()), so an item
// renamed or made while a listing was read keeps its number. A walk of a
// bucket, lookups of missing names (however many at once) and the kernel
// forgetting items leave nothing here. 1 is the volume's root; two items
// share a number only by a 64-bit hash collision.
//
// A renamed item's origin is often a path (where it was first seen), and a
// new item at that path would take the same origin, and number, were
// nothing kept there. So the entry of a vacated name that guards an origin
// still in use ("guards") stays for as long as that origin (or one below it)
// is some item's; no listing drops it meanwhile. It goes, unless something
// was looked up at its name since, as soon as no item uses that origin any
// more (a file saved through a temporary file leaves no entry per save).
//
// Names that differ only in their Unicode normalisation are one item in a
// volume: paths are keyed decomposed, so every spelling shares one number.
//
// An item also has a generation: 0 until another client's version replaces
// the file (renewed()), then one more each time. The kernel gets a new
// inode for each generation (EntryGenerations.h), so that programs that
// opened the old version never read pages or a size of the new one, and
// new opens start with no page of the old. Generations follow renames and
// go with removals, as numbers do; a listing leaves them.
//
// Lock: `mu_`, a leaf lock, held for the table work only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/RankedMutex.h"

namespace korimo::platform {

class ItemNumbers {
 public:
  static constexpr std::uint64_t rootNumber = 1;

  ItemNumbers();
  ~ItemNumbers();
  ItemNumbers(const ItemNumbers&) = delete;
  ItemNumbers& operator=(const ItemNumbers&) = delete;

  // A mark for a listing; pass it to listed when the listing is read.
  std::uint64_t begin();
  // The number of the item at the volume path `path` ("/" or "/a/b"). Take
  // it before the item is looked up, so that an item renamed meanwhile
  // answers the number it had rather than that of its old name's next item.
  std::uint64_t numberOf(const std::string& path);
  // The item at `from` (and all below it) is at `to` now; what was at `to`
  // is gone.
  void moved(const std::string& from, const std::string& to);
  // The item at `path` (and all below it) is gone.
  void removed(const std::string& path);
  // A listing of `folder` begun at `mark` shows `names`: their numbers, in
  // order. Entries of items of the folder not among them go, except for
  // names `keep` answers true for while an item is there; none go when the
  // listing is not `complete` (it showed only some of the folder's items).
  std::vector<std::uint64_t> listed(const std::string& folder, const std::vector<std::string>& names,
                                    std::uint64_t mark, bool (*keep)(const std::string& name) = nullptr,
                                    bool complete = true);

  // The generation of the item at `path` (0 unless renewed).
  std::uint64_t generationOf(const std::string& path) const;
  // The item at `path` is another version now, the one before it being
  // `gone` (its ETag; "" when not known): a new generation, unless the last
  // renewal was for that same version going.
  void renewed(const std::string& path, const std::string& gone);

  // How many entries the table holds (moved and removed items only).
  std::size_t size() const;

 private:
  struct Entry {
    std::string origin;      // what the item's number is the hash of
    std::uint64_t used = 0;  // the mark of the last change or lookup that used it
    bool vacant = false;     // made for a name whose item went: nothing there yet
    std::string guards;      // a vacant entry's: the origin a new item there would take without it
    std::uint64_t made = 0;  // the mark it was made at
  };

  std::string originOf(const std::string& key) const;
  std::string freshOrigin();
  // Every change of entries_ goes through these two, which keep the counts
  // of origins in use and the guards' index.
  void put(const std::string& key, Entry entry);
  void drop(std::map<std::string, Entry, std::less<>>::iterator it);
  void eraseFrom(const std::string& key);
  // An entry for the vacated name `key` (its item gone or moved), made when
  // a new item there must not take an origin still in use, or always with
  // `always`.
  void vacate(const std::string& key, std::uint64_t used, bool always);
  bool inUseAtOrBelow(const std::string& origin) const;
  bool guardNeeded(const Entry& entry) const;
  // Drops the guards no longer needed for the origins that went out of use.
  void dropIdleGuards();
  static std::uint64_t numberFor(const std::string& origin);
  // The generations at and below `key` go (mu_ held).
  void eraseGenerationsFrom(const std::string& key);
  // The generations at and below `from` go to `to`; those at `to` go (mu_
  // held).
  void moveGenerations(const std::string& from, const std::string& to);

  mutable RankedMutex mu_{lockRank::leaf, "ItemNumbers::mu_"};
  // protected by mu_: decomposed volume path -> entry, in path order so that
  // an item's entries and those below it lie together.
  std::map<std::string, Entry, std::less<>> entries_;
  // protected by mu_: how many entries have each origin that is a path.
  std::map<std::string, std::size_t, std::less<>> originsInUse_;
  // protected by mu_: guarded origin -> keys of the entries guarding it.
  std::multimap<std::string, std::string, std::less<>> guards_;
  // protected by mu_: origins whose last user went since the last look.
  std::vector<std::string> wentOutOfUse_;
  // protected by mu_: decomposed path -> generation of the renewed items,
  // with the version whose going made the last one.
  struct Generation {
    std::uint64_t number = 0;
    std::string gone;
  };
  std::map<std::string, Generation, std::less<>> generations_;
  std::uint64_t clock_ = 0;
  std::uint64_t nextOrigin_ = 0;
};

}  // namespace korimo::platform

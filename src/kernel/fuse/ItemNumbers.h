// The inode numbers of one mounted volume. libfuse's high-level API numbers
// its nodes itself and gives a path a new number whenever the kernel has
// forgotten it (a cache drop, an invalidated folder), which tools that
// compare numbers (tar's check of a placeholder before it puts a link in
// its place, rsync, find -samefile, du) take for another file. Both mount
// routes therefore answer these numbers instead (use_ino): an item keeps
// its number for as long as it exists in the volume, through renames too.
//
// A number is given at the first answer that names the item (a lookup or a
// listing) and goes when the item goes: removed or replaced through the
// volume, or missing from a listing. A listing drops only numbers that no
// request has used since it began (begin()), so an item made while a listing
// was read keeps its number. A lookup takes its number before it asks for
// the item (lookUp()), so an item renamed meanwhile keeps its number; when
// the item is not found, only a number that lookup gave and nobody used
// since goes. Numbers are never given twice; 1 is the volume's root.
//
// Names that differ only in their Unicode normalisation are one item in a
// volume: paths are keyed decomposed, so every spelling shares one number.
//
// Lock: `mu_`, a leaf lock, held for the table work only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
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

  // What a lookup took before it asked for the item: pass it to notFound.
  struct Lookup {
    std::uint64_t number = 0;
    std::uint64_t stamp = 0;  // the use it made of the number
    bool given = false;       // the number was given by this lookup
  };

  // A mark for a listing; pass it to listed when the listing is read.
  std::uint64_t begin();
  // The number of the item at `path`, taken before the item is looked up.
  Lookup lookUp(const std::string& path);
  // The number of the item at the volume path `path` ("/" or "/a/b"),
  // given now when it has none.
  std::uint64_t numberOf(const std::string& path);
  // The item at `from` (and all below it) is at `to` now; what was at `to`
  // is gone.
  void moved(const std::string& from, const std::string& to);
  // The item at `path` (and all below it) is gone.
  void removed(const std::string& path);
  // The lookup `lookup` did not find `path`.
  void notFound(const std::string& path, const Lookup& lookup);
  // A listing of `folder` begun at `mark` shows `names`: their numbers, in
  // order. Items of the folder not among them lose their numbers, except
  // names `keep` answers true for.
  std::vector<std::uint64_t> listed(const std::string& folder, const std::vector<std::string>& names,
                                    std::uint64_t mark, bool (*keep)(const std::string& name) = nullptr);

  // How many items hold a number (the root included).
  std::size_t count() const;

 private:
  struct Node {
    std::uint64_t number = 0;
    std::uint64_t used = 0;  // the mark of the last request that used it
    std::unordered_map<std::string, std::unique_ptr<Node>> children;
  };

  Node* find(const std::string& path);
  Node* findOrMake(const std::string& path);
  std::unique_ptr<Node> detach(const std::string& path);
  void touch(Node& node);
  static std::size_t countBelow(const Node& node);

  mutable RankedMutex mu_{lockRank::leaf, "ItemNumbers::mu_"};
  // protected by mu_
  Node root_;
  std::uint64_t nextNumber_ = rootNumber + 1;
  std::uint64_t clock_ = 0;
};

}  // namespace korimo::platform

// folderContent: one cached folder listing, a table from entry name (plain
// name, no path) to that entry's fileAttributes. Names keep the order in
// which they were first stored (the listing's own order); replacing an entry
// keeps its place. Expires after lifetime() (30 s; subclasses may answer
// their own, see InternalCacheObj.h).
//
// A name is never listed without attributes: storing a null pointer under a
// name removes the name.
//
// Lock: the listing itself (the recursive Monitor of internalCacheObj). It
// guards order_ and index_ as well as the expiry. Every public method takes
// it. The entries' own monitors are never taken while it is held: the
// listing only stores and hands out the pointers.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/FileAttributes.h"
#include "foundation/InternalCacheObj.h"

namespace korimo {

// Entries of a listing in order, as given to and answered by folderContent.
using FolderEntries = std::vector<std::pair<std::string, std::shared_ptr<fileAttributes>>>;

class folderContent : public internalCacheObj {
 public:
  // Holds the given entries in their order (a repeated name replaces the
  // earlier attributes in the earlier place) and expires lifetime() seconds
  // from now.
  explicit folderContent(FolderEntries content);

  // Stores `attributes` under `name`, replacing earlier ones in place; a new
  // name goes to the end. A null `attributes` removes the name.
  virtual void setEntry(const std::string& name, std::shared_ptr<fileAttributes> attributes);

  // Removes `name`; nothing happens when it is not listed.
  virtual void removeEntry(const std::string& name);

  // The attributes listed under `name`, or null.
  virtual std::shared_ptr<fileAttributes> entry(const std::string& name);

  // All names, in the listing's order (not sorted).
  virtual std::vector<std::string> names();

  // Number of entries.
  virtual std::size_t count();

  // A snapshot of all entries, in the listing's order.
  FolderEntries content();

 private:
  using Entries = std::list<std::pair<std::string, std::shared_ptr<fileAttributes>>>;

  // The monitor must be held (or the listing is still being built).
  void _store(const std::string& name, std::shared_ptr<fileAttributes> attributes);
  void _remove(const std::string& name);

  // guarded by *this
  Entries order_;                                            // listing order
  std::unordered_map<std::string, Entries::iterator> index_;  // name -> place in order_
};

}  // namespace korimo

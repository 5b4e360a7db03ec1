// fileAttributes: the attributes of one file or folder, as listed in a
// folder listing or made by the engine for a local change. The dictionary
// may be computed lazily: a subclass overrides initAttributes(), which runs
// on first use and may store its result with setAttributes().
//
// Once a non-empty dictionary is held, setAttributes() and
// changeAttributes() leave it alone (they answer false); single keys of a
// filled dictionary change only through setSize(), setModificationDate()
// and setPermissions().
//
// Lock: the entry itself (a recursive Monitor). It guards attributes_ and
// initializing_. Every public method takes it; initAttributes() runs while
// it is held and may call back into this object on the same thread. The
// callback of changeAttributes() also runs under it, so it must be short,
// must not block and must not take other locks. No other lock is taken
// while it is held.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "foundation/Clock.h"
#include "foundation/FileAttributeDictionary.h"
#include "foundation/Monitor.h"

namespace korimo {

class fileAttributes : public Monitor {
 public:
  // No dictionary yet: the first use computes it with initAttributes().
  fileAttributes();
  // Holds the given dictionary (initAttributes() will not run, even when it
  // is empty).
  explicit fileAttributes(FileAttributeDict attributes);
  ~fileAttributes() override;

  // True for every entry of this family. Takes no lock.
  virtual bool isValid() const;

  // A copy of the dictionary, computed first when absent.
  virtual FileAttributeDict attributes();

  // Stores `attributes` when the held dictionary is absent or empty and
  // answers true; otherwise changes nothing and answers false.
  virtual bool setAttributes(FileAttributeDict attributes);

  // Lets `change` edit a copy of the dictionary and writes it back with the
  // rule of setAttributes(), all under one hold of the lock. Answers whether
  // the change was stored.
  bool changeAttributes(const std::function<void(FileAttributeDict&)>& change);

  // Set one key, computing the dictionary first when absent.
  virtual void setSize(std::uint64_t size);
  virtual void setModificationDate(Time date);
  virtual void setPermissions(std::uint32_t permissions);

  // True exactly when the type is present and is `directory`.
  virtual bool isDirectory();

 protected:
  // Fills an absent dictionary; runs with the monitor held, at most once at
  // a time (a nested use of the dictionary from inside it sees what is held
  // so far). Base: an empty dictionary. An override calls the base first and
  // may then store the computed dictionary with setAttributes(); if it
  // leaves nothing in place, an empty dictionary is used.
  virtual void initAttributes();

 private:
  // The held dictionary, computed first when absent; monitor must be held.
  FileAttributeDict& _presentAttributes();

  // guarded by *this
  std::optional<FileAttributeDict> attributes_;
  bool initializing_ = false;  // initAttributes() is running
};

}  // namespace korimo

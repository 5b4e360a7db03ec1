// fileSystemAttributes: the cached volume attributes of one path, with the
// flag that a refresh from the backend is under way. Lives 45 s; an entry
// whose expiry lies more than an hour away from now is stale and may be
// dropped by its holder.
//
// Lock: the entry itself (the recursive Monitor of internalCacheObj). It
// guards attributes_ and updatingNow_ as well as the expiry. Every public
// method takes it; the change* methods run their callback while holding it,
// so the callback must be short, must not block and must not take other
// locks. No other lock is taken while it is held.
#pragma once

#include <functional>
#include <optional>

#include "foundation/FileAttributeDictionary.h"
#include "foundation/InternalCacheObj.h"

namespace korimo {

class fileSystemAttributes : public internalCacheObj {
 public:
  // Holds the given attributes, not updating, expiring 45 s from now.
  explicit fileSystemAttributes(FileSystemAttributeDict attributes);

  // 45 s.
  double lifetime() const override;

  // A copy of the held attributes.
  virtual FileSystemAttributeDict attributes();
  // Replaces the held attributes, whatever they were.
  virtual void setAttributes(FileSystemAttributeDict attributes);
  // Lets `change` edit the attributes in place; the read, the change and the
  // write-back happen under one hold of the lock, so concurrent changes are
  // never lost.
  void changeAttributes(const std::function<void(FileSystemAttributeDict&)>& change);

  // True when the expiry lies more than 3600 s away from now, in either
  // direction.
  virtual bool isStale();

  // True while a refresh of this entry has been queued and not finished.
  virtual bool updatingNow();
  virtual void setUpdatingNow(bool updating);
  // As changeAttributes, for the flag (e.g. test-and-set).
  void changeUpdatingNow(const std::function<void(bool&)>& change);

 protected:
  // Fills absent attributes; the monitor is held. Base: an empty dictionary.
  // An override must leave attributes in place (if it does not, an empty
  // dictionary is used).
  virtual void initAttributes();

 private:
  // The held attributes, made present first; the monitor must be held.
  FileSystemAttributeDict& _presentAttributes();

  // guarded by *this
  std::optional<FileSystemAttributeDict> attributes_;
  bool updatingNow_ = false;
};

}  // namespace korimo

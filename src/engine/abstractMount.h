// The root of the engine's class tree: the first virtual operations of a
// mountable volume with do-nothing answers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/FileSystemDelegate.h"
#include "foundation/FileAttributes.h"
#include "foundation/FolderContent.h"
#include "foundation/Result.h"

namespace korimo {

class abstractMount : public FileSystemDelegate {
 public:
  ~abstractMount() override = default;

  virtual bool isMounted() const { return false; }
  virtual bool mount() { return false; }
  virtual void unmount() {}
  // The listed attributes of the item, loading its parent's listing when
  // needed; the base class cannot answer (ENOTSUP).
  virtual Result<std::shared_ptr<fileAttributes>> requireItemAttributes(const std::string& path);
  // Makes `attributes` the attributes of "/".
  virtual void setRootAttributes(const std::shared_ptr<fileAttributes>& attributes);
  // The cached listing of a remote folder, never loading.
  virtual std::shared_ptr<folderContent> cachedFolderContent(const std::string& path);
};

}  // namespace korimo

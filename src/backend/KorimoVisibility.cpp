// Public links and the visibility (ACL) of objects and whole folders.
#include "backend/KorimoConnection.h"
#include "foundation/DispatchQueue.h"
#include "foundation/Log.h"

namespace korimo {

std::optional<std::string> KorimoConnection::publicLink(const std::string& path) {
  auto entry = entryForPath(path);
  if (!entry) return std::nullopt;
  const S3FileObjectPtr object = *entry;
  // Links are for files: a folder's or a bucket's would change the ACL of
  // the bucket itself.
  if (object->isDirectory) return std::nullopt;
  std::string link;
  auto status = withBucketAdapter(object->bucket, [&](AS3Connection& adapter) {
    Status made = adapter.makePublicItemAtPath(object->realPath);
    if (made) link = adapter.httpLinkAtPath(object->realPath.substr(1));
    return made;
  });
  if (!status) return std::nullopt;
  return link;
}

bool KorimoConnection::makePublic(const std::string& path, VisibilityDone done) {
  return changeVisibility(path, true, std::move(done));
}

bool KorimoConnection::makePrivate(const std::string& path, VisibilityDone done) {
  return changeVisibility(path, false, std::move(done));
}

namespace {

Status setVisibility(AS3Connection& adapter, const std::string& realPath, bool makePublic) {
  return makePublic ? adapter.makePublicItemAtPath(realPath) : adapter.makePrivateItemAtPath(realPath);
}

}  // namespace

bool KorimoConnection::changeVisibility(const std::string& path, bool makePublic, VisibilityDone done) {
  auto entry = entryForPath(path);
  if (!entry) {
    if (done) done({path});
    return false;
  }
  const S3FileObjectPtr object = *entry;
  if (!object->isDirectory) {
    auto status = withBucketAdapter(object->bucket, [&](AS3Connection& adapter) {
      return setVisibility(adapter, object->realPath, makePublic);
    });
    if (done) done(status ? std::vector<std::string>{} : std::vector<std::string>{object->realPath});
    return static_cast<bool>(status);
  }
  // A folder: every object below it, in the background; a failure is
  // logged and the work goes on with the next object.
  auto self = std::static_pointer_cast<KorimoConnection>(shared_from_this());
  globalQueue()->async([self, object, makePublic, done = std::move(done)] {
    std::vector<std::string> failed;
    self->changeFolderVisibility(object, makePublic, failed);
    if (!failed.empty()) {
      writeLog("Changing the visibility of " + object->realPath + " failed for " + std::to_string(failed.size()) +
               " item(s)");
    }
    if (done) done(failed);
  });
  return false;
}

void KorimoConnection::changeFolderVisibility(const S3FileObjectPtr& folder, bool makePublic,
                                              std::vector<std::string>& failed) {
  // Every item as the service names it (two names may look alike on the
  // volume; both must change).
  auto items = listFolderItems(folder);
  if (!items) {
    writeLog("Cannot list " + folder->realPath + ": " + items.error().localizedDescription());
    failed.push_back(folder->realPath);
    return;
  }
  for (const S3FileObjectPtr& item : *items) {
    if (item->isDirectory) {
      changeFolderVisibility(item, makePublic, failed);
      continue;
    }
    auto status = withBucketAdapter(item->bucket, [&](AS3Connection& adapter) {
      return setVisibility(adapter, item->realPath, makePublic);
    });
    if (!status) {
      writeLog("Cannot change the visibility of " + item->realPath + ": " + status.error().localizedDescription());
      failed.push_back(item->realPath);
    }
  }
}

}  // namespace korimo

#include "engine/FileHandle.h"

#include "engine/DataFile.h"
#include "engine/cacheObj.h"

namespace korimo {

void FileHandle::attach(UserData* userData) {
  if (userData != nullptr) *userData = std::make_shared<FileHandle>();
}

FileHandle* FileHandle::of(const UserData* userData) {
  if (userData == nullptr) return nullptr;
  const auto* held = std::any_cast<std::shared_ptr<FileHandle>>(userData);
  return held != nullptr ? held->get() : nullptr;
}

Result<std::shared_ptr<DataFile>> FileHandle::fileOf(const std::shared_ptr<cacheObj>& entry) {
  const std::string path = entry->localUrl();
  std::lock_guard lock(mu_);
  // The entry's file moves (into the uploads folder) and an entry is
  // replaced by a new one (a fresh download): then the file is opened anew.
  if (file_ && entry_.lock() == entry && file_->path() == path) return file_;
  auto opened = DataFile::open(path);
  if (!opened) return opened.error();
  entry_ = entry;
  file_ = opened.value();
  return file_;
}

Result<std::shared_ptr<DataFile>> dataFileFor(const std::shared_ptr<cacheObj>& entry, const UserData* userData) {
  if (FileHandle* handle = FileHandle::of(userData)) return handle->fileOf(entry);
  return DataFile::open(entry->localUrl());
}

}  // namespace korimo

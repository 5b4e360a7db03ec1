// The attribute "dictionaries" that the caches hold and the filesystem
// answers: one for a file or folder, one for the whole volume. Each key is an
// optional field; a missing key is an absent value, and a dictionary with no
// key set is empty.
//
// Plain values: copy them freely; they carry no lock of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/Clock.h"

namespace korimo {

// The kind of an item.
enum class FileType { directory, regular, symbolicLink };

// Attributes of one file or folder.
struct FileAttributeDict {
  std::optional<FileType> type;
  std::optional<std::uint64_t> size;            // bytes
  std::optional<Time> modificationDate;
  std::optional<Time> creationDate;
  std::optional<std::uint32_t> posixPermissions;  // mode bits, e.g. 0644
  // The remote side's tag of the content's version (an ETag without its
  // quotes), when it names one: two listings that show the same tag and
  // size show the same content, whatever dates they give it.
  std::optional<std::string> etag;

  // True when no key is set.
  bool empty() const {
    return !type && !size && !modificationDate && !creationDate && !posixPermissions && !etag;
  }

  friend bool operator==(const FileAttributeDict&, const FileAttributeDict&) = default;
};

// Attributes of the volume that holds a path.
struct FileSystemAttributeDict {
  std::optional<std::uint64_t> size;       // total bytes
  std::optional<std::uint64_t> freeSize;   // free bytes
  std::optional<std::uint64_t> nodes;      // total file nodes
  std::optional<std::uint64_t> freeNodes;  // free file nodes

  // True when no key is set.
  bool empty() const { return !size && !freeSize && !nodes && !freeNodes; }

  friend bool operator==(const FileSystemAttributeDict&,
                         const FileSystemAttributeDict&) = default;
};

}  // namespace korimo

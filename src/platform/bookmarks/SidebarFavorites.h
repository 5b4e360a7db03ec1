// The file manager's sidebar favourites: the GTK bookmarks file
// ($XDG_CONFIG_HOME/gtk-3.0/bookmarks), one "file://URI [label]" per line,
// rewritten atomically (temporary file, fsync, rename; a symbolic link to
// the file is followed). URIs are "file://" plus the path with every byte
// outside A-Z a-z 0-9 - _ . ~ ! $ & ' ( ) * + , = : @ / written as %XX.
//
// Lock: one process-wide mutex serialises each read-modify-write of the
// file; other lines of the file are kept byte for byte.
#pragma once

#include <optional>
#include <string>

namespace korimo::platform {

// Adds a bookmark for the folder at `path` as the last line unless one for
// it exists; answers the bookmark's URI, or none when the file cannot be
// written (or `path` is not absolute).
std::optional<std::string> appendFavoriteItemWithURL(const std::string& path);

// Removes every bookmark line whose URI equals `item`.
void removeFavoriteItemWithItem(const std::string& item);

}  // namespace korimo::platform

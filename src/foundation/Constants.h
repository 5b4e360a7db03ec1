// Process-wide constants shared by every subsystem: extensions of encrypted
// items, keys of a saved connection, notification names and the timing of
// the filesystem engine. All are immutable; read them from any thread.
#pragma once

namespace korimo {

// Path extension of a remote file whose content is encrypted under a plain name.
inline constexpr const char* encryptedFileExtension = "mountencr";
// Path extension of a remote item whose name is encrypted too.
inline constexpr const char* encryptedNameFileExtension = "mountencr2";

// Keys of a saved connection entry (a dictionary kept in the list stored
// under "CustomPluginSettings").
inline constexpr const char* mountClassNameKey = "MountFSClassName";   // String
inline constexpr const char* mountOptionsKey = "MountFSOptions";       // dictionary
inline constexpr const char* mountLabelKey = "MountFSLabel";           // String
inline constexpr const char* mountAutoMountKey = "MountFSAutoMount";   // Bool
inline constexpr const char* mountAppleDoubleKey = "MountFSAppleDouble";  // Bool
inline constexpr const char* mountEncryptKey = "MountFSEncrypt";       // Bool
inline constexpr const char* mountTypeKey = "MountFSType";             // String

// Notification names, posted on the default centre with no object.
inline constexpr const char* attachedPluginsDidChangeNotification = "AttachedPluginsDidChange";
inline constexpr const char* uploadsDidChangeNotification = "UploadsDidChangeNotification";

// Timing of the filesystem engine, in seconds of the process clock (tests run
// that clock faster instead of changing these).
inline constexpr double daemonTimeout = 30.0;         // request time-out the volume announces; waits derive from it
inline constexpr double listingStallTimeout = daemonTimeout - 0.3;  // a listing with no page for this long fails
inline constexpr double transferWaitTimeout = 15.0;   // longest wait for a transfer of the same file
// Longest wait of a folder rename for its move before it answers success:
// the kernel holds both folders of a pending rename, so everything else in
// them waits as long. The move lists the folder and goes on in the
// background once its record is written; a small one has ended by then.
inline constexpr double folderRenameAnswerWait = 1.0;
inline constexpr double cacheSweepInterval = 3600.0;  // period of each connection's cache sweep
inline constexpr double cachedFileMaxIdleTime = 28800.0;  // idle cached files older than this go
inline constexpr double uploadDelay = 5.0;            // quiet time before a written file uploads
inline constexpr int maxConcurrentTransfers = 5;      // N: downloads N, uploads 3N, time-out queue 5N
inline constexpr int uploadRetryLimit = 5;            // failed attempts before an upload error

}  // namespace korimo

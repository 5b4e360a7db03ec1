// The ranks of the locks: the `#` column of the table in docs/locking.md,
// one name per row (rows with several locks share a rank; such locks are
// never held together). A thread that holds a lock may take only locks of
// a higher rank. Leaf locks rank above all others but the clock: nothing
// else is taken while one is held.
#pragma once

namespace korimo::lockRank {

// The parts of one multipart upload take turns at the caller's progress,
// which locks the cache entry: a part worker holds no other lock then.
inline constexpr int partsProgressTurn = 0;
inline constexpr int reloginTurn = 1;
inline constexpr int bucketSettings = 2;
inline constexpr int connectionSettings = 3;
inline constexpr int recordRebuild = 3;
inline constexpr int launchAtLoginSync = 3;
inline constexpr int mount = 4;
inline constexpr int registry = 5;
inline constexpr int encryptionWindows = 6;
inline constexpr int hvdRoute = 7;
inline constexpr int moveRecordUpdate = 8;
inline constexpr int connectionHandles = 9;
inline constexpr int cachedFiles = 10;
inline constexpr int stopTransfer = 11;
inline constexpr int cacheEntry = 12;
inline constexpr int cipher = 13;
inline constexpr int waitingUploads = 14;
inline constexpr int nameMaps = 15;
inline constexpr int encryptorPaths = 16;
inline constexpr int folderContentCache = 17;
inline constexpr int fsAttributesCache = 18;
inline constexpr int lastWriteOperation = 18;
inline constexpr int userDefaults = 18;
inline constexpr int settingsStore = 19;
inline constexpr int cacheAttributes = 20;
inline constexpr int bucketConnections = 21;
inline constexpr int availableBuckets = 22;
inline constexpr int bucketNames = 23;
inline constexpr int s3Adapter = 24;
inline constexpr int s3ClientRegistry = 25;
inline constexpr int s3Transfer = 26;
inline constexpr int relogin = 27;
inline constexpr int badgeServer = 28;
inline constexpr int queue = 29;
inline constexpr int kernelAdapter = 30;
inline constexpr int workerPool = 31;
inline constexpr int timerService = 32;
// A WakeSignal's watches run under it at each notify(), which may come from
// under any lock of the table; the watches take only leaf locks.
inline constexpr int wakeWatches = 98;
// The localiser's locks: held while string tables and the data-folder
// lookup (leaf locks) are read.
inline constexpr int localizer = 99;
inline constexpr int leaf = 100;
// The clock is read everywhere, a leaf lock's holder included, and takes
// nothing itself: the last lock of all.
inline constexpr int clock = 101;

}  // namespace korimo::lockRank

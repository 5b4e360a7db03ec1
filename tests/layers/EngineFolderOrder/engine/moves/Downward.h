// Downward and to the core: allowed.
#include "engine/cache/cacheObj.h"
#include "engine/baseConnection.h"
#include "engine/moves/RunningMove.h"

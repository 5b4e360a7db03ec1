// The core's sources tie the folders: any folder is below them.
#include "engine/fileops/OpenFile.h"

// Wrong way: the core's headers are below every folder.
#include "engine/reads/ReadRange.h"

// Wrong way: the cache is below the uploads.
#include "engine/uploads/UploadJob.h"

// Qt tests run without a display: the offscreen platform unless the
// environment already names one.
#pragma once

#include <cstdlib>

namespace korimo::test {

inline void useOffscreenPlatform() { ::setenv("QT_QPA_PLATFORM", "offscreen", 0); }

}  // namespace korimo::test

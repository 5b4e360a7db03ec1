#include "engine/CacheConstants.h"

namespace korimo {

std::atomic<int>& cryptoBlockSize() {
  // Made once, thread-safely, on first use.
  static std::atomic<int> size{65536};
  return size;
}

}  // namespace korimo

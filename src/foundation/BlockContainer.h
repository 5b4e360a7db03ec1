// An object holding one closure, so a closure can travel through interfaces
// that take an object and run it later (for example an exception guard).
#pragma once

#include <functional>
#include <utility>

namespace korimo {

class blockContainer {
 public:
  explicit blockContainer(std::function<void()> block) : block(std::move(block)) {}

  // Calls the held closure (nothing when it is empty).
  void runBlock() const {
    if (block) block();
  }

  std::function<void()> block;
};

}  // namespace korimo

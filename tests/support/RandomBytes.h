// Test data that differs at every size and seed, the same on every run.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace korimo::test {

// `size` bytes from a generator seeded with `seed`.
inline std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

}  // namespace korimo::test

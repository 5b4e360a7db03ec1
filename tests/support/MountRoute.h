// The two ways a volume reaches the kernel, for tests that run once on each:
// the FUSE layer and the HVD library.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace korimo::test {

enum class Route { fuse, hvd };

// The name of a route's instance of a parameterised test.
inline std::string routeName(const ::testing::TestParamInfo<Route>& info) {
  return info.param == Route::fuse ? "Fuse" : "Hvd";
}

}  // namespace korimo::test

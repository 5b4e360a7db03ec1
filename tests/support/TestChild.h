// Bodies that a test runs in a child process of its own (for example one
// that is killed on purpose). A test starts its own executable with
// KORIMO_TEST_CHILD=<name> in the environment; the test entry then runs the
// registered body instead of the tests and exits with its status.
#pragma once

#include <functional>
#include <string>

namespace korimo::test {

// Registers a child body under `name`; use at namespace scope:
//   const bool registered = registerTestChild("name", [] { ...; return 0; });
bool registerTestChild(const std::string& name, std::function<int()> body);

// Runs the body named by KORIMO_TEST_CHILD, if any; answers its exit status,
// or -1 when no child was asked for.
int runRequestedTestChild();

}  // namespace korimo::test

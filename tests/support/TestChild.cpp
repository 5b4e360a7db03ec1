/*
 * Maps child names to bodies and runs the one the environment asks for.
 */
#include "support/TestChild.h"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace korimo::test {

namespace {

std::map<std::string, std::function<int()>>& children() {
  // Built on first use, so registrations that run during the static initialisation of other source
  // files find a constructed table.
  static std::map<std::string, std::function<int()>> table;
  return table;
}

}  // namespace

bool registerTestChild(const std::string& name, std::function<int()> body) {
  children()[name] = std::move(body);
  return true;
}

int runRequestedTestChild() {
  const char* name = std::getenv("KORIMO_TEST_CHILD");
  if (name == nullptr || *name == '\0') return -1;
  auto it = children().find(name);
  if (it == children().end()) {
    std::fprintf(stderr, "no test child named %s\n", name);
    return 2;
  }
  return it->second();
}

}  // namespace korimo::test

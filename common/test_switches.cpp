/*
 * Both checks read the process environment again on every call; nothing is cached.
 */
#include "test_switches.h"

#include <cstdlib>

namespace cc {

bool test_switches_on() {
#ifdef CORVOCAST_TEST_SWITCHES
  const char *hooks = std::getenv("CORVOCAST_TEST_HOOKS");
  return hooks != nullptr;
#else
  return false;
#endif
}

const char *test_env(const char *name) {
  if (!test_switches_on()) return nullptr;
  const char *value = std::getenv(name);
  // An empty value is treated as unset, the same as a missing one.
  return value && *value ? value : nullptr;
}

}  // namespace cc

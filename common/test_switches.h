// The one gate for the tests' environment overrides. A build made with CORVOCAST_TEST_SWITCHES honours them only
// while CORVOCAST_TEST_HOOKS is set; a build without (what a user installs) ignores them all.
#pragma once

namespace cc {

// True when this build carries the test switches and CORVOCAST_TEST_HOOKS is set in the environment.
bool test_switches_on();

// The value of the test-only environment variable `name`, or nullptr while the switches are off or it is unset or
// empty.
const char *test_env(const char *name);

}  // namespace cc

// Where the online service lives and how requests reach it. The addresses are the product's; the tests' overrides
// (other addresses, a private certificate authority, plain http, a shorter sign-in wait) pass the one test gate
// (test_switches.h) and are ignored by the build a user installs.
#pragma once

#include "version.h"

#include <cstdint>
#include <string>

namespace corvohub {

struct Config {
  std::string api_host;          // https origin without a trailing slash: authorisation and integration API
  std::string studio_host;       // the web studio (links to episodes)
  std::string keychain_service;  // the application's bundle identifier
  std::string user_agent = "CorvoCast/" CC_VERSION;
  std::string lang = "en";       // the UI language, "sv" or "en": Accept-Language and the sign-in pages
  std::string ca_file;           // test only: trust this certificate authority instead of the system's
  bool allow_http = false;       // test only: plain http to the service
  int login_wait_secs = 300;     // how long a sign-in waits for the browser's redirect
  // Total time-outs of the integration requests (tests shorten them).
  long shows_timeout_ms = 30000;
  long text_timeout_ms = 110000;
  long slot_timeout_ms = 30000;
  long put_timeout_ms = 1800000;
  long create_timeout_ms = 280000;
};

// The current configuration (a copy). Until set_config is called: config_from_environment().
Config config();
void set_config(Config config);

// Product defaults, then CORVOCAST_HUB_API and CORVOCAST_HUB_STUDIO; with CORVOCAST_TEST_HOOKS set also
// CORVOCAST_HUB_CA (a PEM file), CORVOCAST_HUB_ALLOW_HTTP=1 and CORVOCAST_HUB_LOGIN_WAIT (seconds).
Config config_from_environment();

// Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
int64_t now_secs();

// a + b, held at the ends of the 64-bit range instead of wrapping.
int64_t add_saturating(int64_t a, int64_t b);
// a - b, likewise.
int64_t sub_saturating(int64_t a, int64_t b);

}  // namespace corvohub

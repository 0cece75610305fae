/*
 * Holds the process-wide service configuration, built from the environment on first use or
 * replaced by set_config, both under one mutex, and hands it out as copies. Also the clock and the
 * saturating arithmetic that time stamps use.
 */
#include "corvohub/config.h"

#include "bundle_id.h"
#include "test_switches.h"

#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>

namespace corvohub {

namespace {

// Process-wide: the configuration every request reads, replaced whole by set_config.
std::mutex g_config_lock;
std::optional<Config> g_config;

std::string env(const char *name) {
  const char *value = cc::test_env(name);
  return value ? value : "";
}

std::string without_trailing_slash(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

}  // namespace

Config config_from_environment() {
  Config c;
  c.api_host = CORVOHUB_API_HOST;
  c.studio_host = CORVOHUB_STUDIO_HOST;
  c.keychain_service = cc::kBundleId;
  if (auto api = env("CORVOCAST_HUB_API"); !api.empty()) c.api_host = api;
  if (auto studio = env("CORVOCAST_HUB_STUDIO"); !studio.empty()) c.studio_host = studio;
  c.api_host = without_trailing_slash(c.api_host);
  c.studio_host = without_trailing_slash(c.studio_host);
  c.ca_file = env("CORVOCAST_HUB_CA");
  c.allow_http = env("CORVOCAST_HUB_ALLOW_HTTP") == "1";
  if (auto wait = env("CORVOCAST_HUB_LOGIN_WAIT"); !wait.empty()) {
    // atoi gives 0 for text that is no number, so "abc", "0" or a negative value keeps the default
    // of 300 s.
    int secs = std::atoi(wait.c_str());
    if (secs > 0) c.login_wait_secs = secs;
  }
  return c;
}

Config config() {
  std::lock_guard<std::mutex> hold(g_config_lock);
  if (!g_config) g_config = config_from_environment();
  // A copy, so a later set_config leaves a configuration a caller already holds unchanged.
  return *g_config;
}

void set_config(Config config) {
  std::lock_guard<std::mutex> hold(g_config_lock);
  // Hosts set here are trimmed like the ones from the environment.
  config.api_host = without_trailing_slash(std::move(config.api_host));
  config.studio_host = without_trailing_slash(std::move(config.studio_host));
  g_config = std::move(config);
}

int64_t now_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

int64_t add_saturating(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Overflow is only possible when b has a's sign, so b's sign tells which end to hold: INT64_MAX
  // + 1 stays INT64_MAX.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t sub_saturating(int64_t a, int64_t b) {
  int64_t difference;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  // Subtracting a negative b can only overflow upward: 0 - INT64_MIN gives INT64_MAX.
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace corvohub

/*
 * Builds the updater's configuration from values fixed at compile time, the location of the
 * running executable and, in test builds, environment overrides, then derives the manifest address
 * from it. Compilation stops unless the build defines the host, key and CA file.
 */
#include "app_update/config.h"

#include "app_update/install.h"
#include "test_switches.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#ifndef CORVOCAST_UPDATE_HOST
#error "CORVOCAST_UPDATE_HOST must be defined by the build"
#endif
#ifndef CORVOCAST_UPDATE_PUBKEY
#error "CORVOCAST_UPDATE_PUBKEY must be defined by the build"
#endif
#ifndef CORVOCAST_UPDATE_CA_FILE
#error "CORVOCAST_UPDATE_CA_FILE must be defined by the build"
#endif

namespace app_update {

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

void override_from(const char *name, std::string &value) {
  // cc::test_env answers null outside test builds or for an empty variable, which leaves the
  // built-in value.
  if (const char *set = cc::test_env(name)) value = set;
}

}  // namespace

Config product_config(const std::string &running_version, const std::string &lang) {
  Config config;
  config.host = CORVOCAST_UPDATE_HOST;
  config.public_key = CORVOCAST_UPDATE_PUBKEY;
  config.ca_file = CORVOCAST_UPDATE_CA_FILE;
  config.running_version = running_version;
  config.lang = lang;
  std::error_code ec;
  // If the executable path cannot be resolved, the root stays empty and install_writable later
  // refuses it.
  const auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (!ec) config.install_root = find_install_root(exe.string());
  override_from("CORVOCAST_UPDATE_HOST", config.host);
  override_from("CORVOCAST_UPDATE_PUBKEY", config.public_key);
  override_from("CORVOCAST_UPDATE_CA", config.ca_file);
  override_from("CORVOCAST_UPDATE_ROOT", config.install_root);
  return config;
}

std::string update_url(const Config &config) {
  std::string url = config.host + "/api/app/updates/" + kProduct + "/{{target}}/{{arch}}/{{current_version}}?lang=" +
                    (config.lang == "sv" ? "sv" : "en");
  url = replace_all(std::move(url), "{{target}}", kTarget);
  url = replace_all(std::move(url), "{{arch}}", kArch);
  return replace_all(std::move(url), "{{current_version}}", config.running_version);
}

bool self_updating(const Config &config) { return install_writable(config.install_root); }

}  // namespace app_update

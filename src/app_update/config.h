// What one update check needs to know: where to ask, which key signs releases, where the install is, and the
// limits of its transfers. The product's values are fixed at build time; test builds may override some of them
// from the environment (see product_config).
#pragma once

#include "http_client.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace app_update {

// The words of this platform in the update address and the manifest.
inline constexpr const char *kProduct = "corvocast-linux";
inline constexpr const char *kTarget = "linux";
inline constexpr const char *kArch = "x86_64";
inline constexpr const char *kPlatformKey = "linux-x86_64";

struct Config {
  std::string host;              // "https://api.example" (scheme and authority, no path)
  std::string public_key;        // Base64 of the minisign public-key file
  std::string ca_file;           // a staging feed's or the tests' CA, trusted instead of the system's
  std::string install_root;      // the install to update; empty when the program runs from none
  std::string running_version;   // "1.4.3"
  std::string lang = "en";       // "sv" or "en"
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds stall_timeout = cc::http::kStallWindow;  // the low-speed window; tests shorten it
  size_t manifest_max_bytes = size_t{1} << 20;
  size_t archive_max_bytes = size_t{512} << 20;
  size_t unpacked_max_bytes = size_t{2} << 30;
};

// The product's configuration for the running program. In test builds CORVOCAST_UPDATE_HOST,
// CORVOCAST_UPDATE_PUBKEY, CORVOCAST_UPDATE_CA and CORVOCAST_UPDATE_ROOT replace the host, the key, the trust
// store and the install; other builds ignore them.
Config product_config(const std::string &running_version, const std::string &lang);

// The manifest's address for one check: the endpoint with its target, arch and running version filled in and
// the UI language as "?lang=".
std::string update_url(const Config &config);

// Whether this install updates itself: it is a versioned install the user can write. A distribution package
// (or a build tree) updates through its own means.
bool self_updating(const Config &config);

}  // namespace app_update

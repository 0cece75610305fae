// The updater's requests through the one HTTP client (http_client.h): https only (redirects too, to https), a
// connect time-out, a stall time-out (less than the client's low-speed minimum within that long ends the transfer,
// also before the status and also when a byte trickles in now and then), and a size cap on the body. Errors are the
// updater's own texts, chosen so that error_key sorts them (transport failures carry a network word).
#pragma once

#include "http_client.h"
#include "result.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace app_update {

struct HttpOptions {
  std::string ca_file;  // empty: the system's trust store
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds stall_timeout = cc::http::kStallWindow;
  size_t max_bytes = 1 << 20;
  std::string user_agent;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// One GET, held in memory. Any HTTP status is a response; only transport failures are errors.
cc::Result<HttpResponse> http_get(const std::string &url, const HttpOptions &options);

// The updater's text for an exchange that did not complete.
std::string transport_error_text(const cc::http::Exchange &exchange);

}  // namespace app_update

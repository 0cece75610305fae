// The updater's HTTPS client on libcurl: https only (redirects too), a connect time-out, a stall time-out (no
// byte for that long ends the transfer), and a size cap on the body. Errors are the updater's own texts, chosen
// so that error_key sorts them (transport failures carry a network word, never curl's own text).
#pragma once

#include "result.h"

#include <chrono>
#include <cstddef>
#include <string>

namespace app_update {

struct HttpOptions {
  std::string ca_file;  // empty: the system's trust store
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds stall_timeout{30000};
  size_t max_bytes = 1 << 20;
  std::string user_agent;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// One GET, held in memory. Any HTTP status is a response; only transport failures are errors.
cc::Result<HttpResponse> http_get(const std::string &url, const HttpOptions &options);

// The updater's text for a libcurl result code.
std::string transport_error_text(int curl_code);

}  // namespace app_update

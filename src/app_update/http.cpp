#include "app_update/http.h"

#include <curl/curl.h>

#include <mutex>

namespace app_update {

namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
  std::string body;
  size_t max_bytes = 0;
  bool too_large = false;
  bool stalled = false;
  std::chrono::milliseconds stall{0};
  Clock::time_point last_progress = Clock::now();
  curl_off_t last_down = -1, last_up = -1;
};

size_t on_data(char *data, size_t size, size_t count, void *self) {
  auto &t = *static_cast<Transfer *>(self);
  const size_t n = size * count;
  if (t.body.size() + n > t.max_bytes) {
    t.too_large = true;
    return 0;  // ends the transfer with a write error
  }
  t.body.append(data, n);
  return n;
}

// Called by libcurl while the transfer runs, also while nothing arrives: no new byte for the stall time-out ends
// it. This covers a server that accepts and never answers as well as one that stops after its headers.
int on_progress(void *self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto &t = *static_cast<Transfer *>(self);
  const auto now = Clock::now();
  if (down != t.last_down || up != t.last_up) {
    t.last_down = down;
    t.last_up = up;
    t.last_progress = now;
    return 0;
  }
  if (now - t.last_progress > t.stall) {
    t.stalled = true;
    return 1;
  }
  return 0;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string transport_error_text(int code) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "network: dns lookup of the update host failed";
    case CURLE_COULDNT_CONNECT:
      return "network: could not connect to the update host";
    case CURLE_OPERATION_TIMEDOUT:
      return "network: the update host timed out";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "network: tls connection to the update host refused (certificate not trusted)";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "network: the transfer broke off";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "refused: the update address or a redirect is not https";
    case CURLE_TOO_MANY_REDIRECTS:
      return "refused: too many redirects";
    case CURLE_URL_MALFORMAT:
      return "refused: malformed update address";
    case CURLE_FILESIZE_EXCEEDED:
      return "refused: the answer is larger than allowed";
    default:
      return "network: the transfer failed";
  }
}

cc::Result<HttpResponse> http_get(const std::string &url, const HttpOptions &options) {
  global_init();
  CURL *curl = curl_easy_init();
  if (!curl) return cc::fail("http client unavailable");
  Transfer t;
  t.max_bytes = options.max_bytes;
  t.stall = options.stall_timeout;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  if (!options.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (t.too_large) return cc::fail(transport_error_text(CURLE_FILESIZE_EXCEEDED));
  if (t.stalled) return cc::fail(transport_error_text(CURLE_OPERATION_TIMEDOUT));
  if (code != CURLE_OK) return cc::fail(transport_error_text(code));
  return HttpResponse{status, std::move(t.body)};
}

}  // namespace app_update

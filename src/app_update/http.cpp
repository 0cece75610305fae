/*
 * Wraps cc::http::send for the updater. http_get copies the options into a Request that keeps
 * redirects to the same scheme, and turns any exchange that did not complete into a text from
 * transport_error_text.
 */
#include "app_update/http.h"

namespace app_update {

std::string transport_error_text(const cc::http::Exchange &exchange) {
  using cc::http::Ended;
  switch (exchange.ended) {
    case Ended::ConnectFailed: return "network: could not connect to the update host";
    case Ended::TimedOut: return "network: the update host timed out";
    case Ended::Stalled: return "network: the update host stalled (timed out waiting for data)";
    case Ended::TlsRefused: return "network: tls connection to the update host refused (certificate not trusted)";
    case Ended::Broken: return "network: the transfer broke off";
    case Ended::Refused: return "refused: the update address is not https";
    case Ended::RedirectRefused: return "refused: a redirect leaves https";
    case Ended::TooLarge: return "refused: the answer is larger than allowed";
    case Ended::Stopped: return "cancelled";
    case Ended::Complete:
    // Complete and Declined have no text of their own and fall through to the generic text, which
    // still carries the word network for error_key.
    case Ended::Declined: break;
  }
  return "network: the transfer failed";
}

cc::Result<HttpResponse> http_get(const std::string &url, const HttpOptions &options) {
  cc::http::Request request;
  request.url = url;
  request.ca_file = options.ca_file;
  request.user_agent = options.user_agent;
  request.redirects = cc::http::Redirects::SameScheme;
  request.connect_timeout = options.connect_timeout;
  request.low_speed_window = options.stall_timeout;
  request.max_body = options.max_bytes;
  cc::http::Exchange exchange = cc::http::send(request);
  // Only the transport decides failure; a 404 or 500 comes back as a response whose status the
  // caller must check.
  if (!exchange.complete()) return cc::fail(transport_error_text(exchange));
  return HttpResponse{exchange.response.status, std::move(exchange.response.body)};
}

}  // namespace app_update

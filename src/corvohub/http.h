// The one place that sends the online client's requests, through the one HTTP client (http_client.h) with the
// service's settings: the user agent and Accept-Language on every request, a connect time-out of 20 s and a total
// time-out per request, https only (plain http only when a test configures it), no redirects; a header value with a
// control character is refused before anything is sent. Also the error key of a failed answer (`err_for`) and form
// encoding.
#pragma once

#include "http_client.h"
#include "result.h"
#include "corvohub/config.h"
#include "corvohub/record.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvohub {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: pairs in the given order, blanks as "+", everything but letters, digits and
// "*-._" percent-encoded.
std::string form_encode(const Pairs &pairs);

// Form-encoded text back to pairs, in order ("+" is a blank; a broken escape stays as written; bytes that are no
// UTF-8 become U+FFFD).
Pairs form_decode(std::string_view text);

using cc::http::valid_header_value;

// The one HTTP client's request, exchange and outcome (http_client.h); this module adds the service's settings.
using Request = cc::http::Request;
using Response = cc::http::Response;
using Exchange = cc::http::Exchange;
using Ended = cc::http::Ended;

// A form body with its content type.
void set_form(Request &request, const Pairs &pairs);
// The access token as a bearer token.
void set_bearer(Request &request, const std::string &token);
// A total time-out in milliseconds.
void set_timeout(Request &request, long timeout_ms);

// `request` with "X-Corvo-Workspace" from the record's workspace_id (none when it is absent, empty or longer than
// kMaxIdBytes). A value that is no valid header value turns the request into a failed one.
Request with_ws(Request request, const Stored &record);

// The largest answer body read; a longer one counts as unreadable.
inline constexpr size_t kMaxBody = 4 * 1024 * 1024;

// The service's client: every request it sends carries the user agent and Accept-Language, trusts the configured
// store (a test's CA), goes over https only (plain http to loopback only when a test configures it), never follows
// a redirect (a 3xx is the answer: a secret never leaves the origin it was meant for), connects within 20 s, reads
// at most kMaxBody, and counts a body that drips as stalled. A request's own total time-out bounds the wait for
// the status, since the service may work out its answer for a while.
class Client {
 public:
  Exchange send(Request request) const;

 private:
  friend cc::Result<Client> client();
  explicit Client(Config config) : config_(std::move(config)) {}
  Config config_;
};

// "chErr.network" when the client cannot be built.
cc::Result<Client> client();

// The body as text: charset from Content-Type (UTF-8 without one, or when unknown), a byte-order mark choosing
// UTF-8 or UTF-16 and removed, undecodable bytes as U+FFFD.
std::string decode_text(std::string_view content_type, std::string_view bytes);

// The body of an answer with a status in 200..299; otherwise "chErr.network" when no status arrived, the key of
// err_for for another status (a redirect too), "chErr.server" when the body did not arrive whole.
cc::Result<std::string> answer_body(Exchange exchange);

// The error key of an answer whose status lies outside 200..299. Never fails; the general case writes
// "[corvohub] HTTP {status}: {first 240 characters}" to standard error.
std::string err_for(const Response &response);

}  // namespace corvohub

// The one place that builds and sends the online client's requests (libcurl with OpenSSL): the user agent and
// Accept-Language on every request, a connect time-out of 20 s and a total time-out per request, https only (plain
// http only when a test configures it), also for redirects; a header value with a control character is refused
// before anything is sent. Also the error key of a failed answer (`err_for`) and form encoding.
#pragma once

#include "result.h"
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

// No control character other than horizontal tab and no byte 127.
bool valid_header_value(std::string_view value);

struct Request {
  std::string method = "GET";
  std::string url;
  Pairs headers;
  std::string body;
  long timeout_ms = 30000;
  std::string build_error;  // set: the request fails as "chErr.network" when sent, and nothing is sent
  // multipart/form-data text fields in this order, sent instead of `body` when `multipart` is set.
  bool multipart = false;
  Pairs fields;
  // A streamed body of exactly `upload_size` bytes with that Content-Length (the method is sent as given, no
  // "Expect: 100-continue"). `read` fills up to n bytes and answers how many, or -1 to fail the transfer; it is
  // asked again until `upload_size` bytes came.
  std::function<long(char *buffer, size_t n)> read;
  int64_t upload_size = 0;
  // Asked about ten times a second while the exchange runs, also while the peer stalls; true stops it (Stopped).
  std::function<bool()> stop;
  // The address goes out as written: dot segments are not merged.
  bool path_as_is = false;

  // A form body with its content type.
  Request &form(const Pairs &pairs);
  Request &bearer(const std::string &token);
  Request &header(std::string name, std::string value);
};

// `request` with "X-Corvo-Workspace" from the record's workspace_id (none when it is absent or empty). A value
// that is no valid header value turns the request into a failed one.
Request with_ws(Request request, const Stored &record);

struct Response {
  long status = 0;
  std::string content_type;
  std::string body;
};

// How an exchange ended. Before the status line: nothing usable arrived ("chErr.network" for every caller). After
// it: the status is known, but the body could not be read whole.
enum class Ended {
  Complete,
  NotSent,           // refused before sending, could not connect, TLS, or another transport failure
  TimeoutBeforeStatus,
  TimeoutInBody,
  BodyFailed,        // the connection broke or the body exceeded the limit after the status arrived
  Stopped,           // the request's stop() asked to end it, or its read() failed
};

struct Exchange {
  Ended ended = Ended::NotSent;
  Response response;
  bool has_status() const { return ended == Ended::Complete || ended == Ended::TimeoutInBody || ended == Ended::BodyFailed; }
};

// The largest answer body read; a longer one counts as unreadable.
inline constexpr size_t kMaxBody = 4 * 1024 * 1024;

// A configured client: user agent, Accept-Language, connect time-out, allowed protocols, trust.
class Client {
 public:
  ~Client();
  Client(Client &&) noexcept;
  Client(const Client &) = delete;
  Exchange send(const Request &request);

 private:
  friend cc::Result<Client> client();
  Client() = default;
  void *curl_ = nullptr;
};

// "chErr.network" when the client cannot be built.
cc::Result<Client> client();

// The body as text: charset from Content-Type (UTF-8 without one, or when unknown), a byte-order mark choosing
// UTF-8 or UTF-16 and removed, undecodable bytes as U+FFFD.
std::string decode_text(std::string_view content_type, std::string_view bytes);

// The body of an answer with a status in 200..299; otherwise "chErr.network" when no status arrived, the key of
// err_for for another status, "chErr.server" when the body did not arrive whole.
cc::Result<std::string> answer_body(Exchange exchange);

// The error key of an answer whose status lies outside 200..299. Never fails; the general case writes
// "[corvohub] HTTP {status}: {first 240 characters}" to standard error.
std::string err_for(const Response &response);

}  // namespace corvohub

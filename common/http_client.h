// The one HTTP client for every request that leaves the machine: the online service, the update feed and the model
// hub (libcurl with OpenSSL; linked into the program and libCCKit, hidden in the library).
//
// What every exchange gets: https only (plain http only to a loopback address, and only when the request allows
// it), the system's trust store or one CA file, a connect deadline, an optional total deadline, the low-speed limit
// below (a peer that moves a few bytes now and then is stalled, not slow), a cap on the answer's body, the body kept
// in memory or appended to an open file, and a stop predicate that is asked about ten times a second, also while
// nothing moves.
// A redirect is the answer unless the request follows redirects, and then only without a body or credentials and
// only to the same scheme: nothing a request carries ever reaches an address it was not meant for.
//
// Each module maps the outcome (`Ended`) to its own error keys; nothing here knows them.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cc::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The low-speed limit, the one rule for every exchange: fewer than kStallBytes moved in the last kStallWindow (a
// sliding window, looked at every tenth of a second) is a stall: under 1 KiB a second over half a minute, which no
// transfer a user waits for survives. Bytes count once the peer has taken them: what it read of the request body
// (not what waits unread in the socket's queue) and what arrived of the answer.
inline constexpr uint64_t kStallBytes = 30 * 1024;
inline constexpr std::chrono::milliseconds kStallWindow{30000};

// No control character other than horizontal tab and no byte 127: what may stand in a header value.
bool valid_header_value(std::string_view value);

enum class Redirects {
  Answer,  // a 3xx is the answer itself; the address it names is never asked
  // Followed, at most five times, by a request without a body and without credentials, to an address of the same
  // scheme that the request's own scheme rule allows (so never from https to plain http).
  SameScheme,
};

struct Response {
  long status = 0;
  std::string content_type;  // the final answer's Content-Type, empty without one
  std::string body;  // the memory sink: the whole body of a complete exchange, else empty
  Headers headers = {};  // the final answer's, in arrival order, values trimmed

  // The first header of that name (any letter case); none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

struct Request {
  std::string method = "GET";  // "HEAD" asks for the head only
  std::string url;
  Headers headers;
  std::string body;  // sent as it is with any method but GET and HEAD
  // multipart/form-data text fields in this order, sent instead of `body` when `multipart` is set.
  bool multipart = false;
  Headers fields;
  // A streamed body of exactly `upload_size` bytes with that Content-Length. `read` fills up to n bytes and answers
  // how many, or -1 to end the exchange (Stopped); it is asked again until `upload_size` bytes came.
  std::function<long(char *buffer, size_t n)> read;
  int64_t upload_size = 0;
  bool path_as_is = false;  // the address goes out as written: dot segments are not merged

  std::string user_agent;  // empty: "CorvoCast/<version>"
  std::string ca_file;     // empty: the system's trust store
  bool loopback_http = false;  // plain http is accepted, to a loopback address only (the tests' peers)
  Redirects redirects = Redirects::Answer;

  std::chrono::milliseconds connect_timeout{20000};
  std::chrono::milliseconds timeout{0};  // the whole exchange, redirects included; 0: none
  // The low-speed limit (kStallBytes in the window) watches from the first byte of the request body until the
  // body has been taken by the peer, and from the answer's status until its last byte. Between the two, once the
  // whole body is taken, it holds only with `stall_before_status`: a peer that works out its answer (generated
  // text, a transcode) is bounded by the total deadline instead. Only tests shorten the window.
  std::chrono::milliseconds low_speed_window = kStallWindow;
  bool stall_before_status = true;

  // The largest body kept; a longer one ends the exchange as TooLarge (a stated Content-Length before any byte).
  uint64_t max_body = 4 * 1024 * 1024;
  // The file sink: the body is appended here instead of Response::body; a failed write ends as Declined.
  FILE *file = nullptr;
  // The final status and headers, before any byte of the body; may change the cap for this body. False ends the
  // exchange there (Declined).
  std::function<bool(const Response &head, uint64_t &max_body)> on_head;
  // Each piece of the body as it is kept (a checksum, progress).
  std::function<void(const char *data, size_t size)> on_body;
  // Asked while the exchange runs, about ten times a second; true ends it (Stopped).
  std::function<bool()> stop;

  // Set by header() for a value that may not stand in a header: the exchange is Refused before anything is sent.
  std::string build_error;

  // Appends a header; a value with a control character refuses the request (see build_error).
  Request &header(std::string name, std::string value);
};

// How an exchange ended.
enum class Ended {
  Complete,         // the whole answer arrived (whatever its status)
  Refused,          // refused before sending: a bad header value, an address that is not https, no client
  ConnectFailed,    // no connection: name lookup, refused, or the connect deadline
  TlsRefused,       // the peer's certificate is not trusted, has expired or names another host, or TLS failed
  RedirectRefused,  // a redirect the request's rule does not allow; the address it names was not asked
  TimedOut,         // the total deadline
  Stalled,          // the low-speed limit
  TooLarge,         // the body is longer than the cap
  Broken,           // the connection ended early: no answer, or a body shorter than stated
  Stopped,          // the stop predicate, or the upload's reader failed
  Declined,         // on_head refused the answer, or the file sink could not write
};

struct Exchange {
  Ended ended = Ended::Refused;
  bool status_arrived = false;  // the final status and headers arrived (response.status is the answer's)
  Response response;

  bool complete() const { return ended == Ended::Complete; }
};

// Runs one exchange on the calling thread.
Exchange send(const Request &request);

// A short English name of an outcome, for logs and test names.
const char *name_of(Ended ended);

}  // namespace cc::http

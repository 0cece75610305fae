#include "http_client.h"

#include "text.h"
#include "version.h"

#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <strings.h>
#include <sys/ioctl.h>

namespace cc::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxHops = 5;
// The body of a redirect that is followed is read and dropped; more than this of it is no redirect.
constexpr uint64_t kMaxHopBody = 64 * 1024;

bool global_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The scheme of an address ("https", "http"), lower-case, and whether its host is a loopback address; none when the
// address does not parse.
struct Target {
  std::string scheme;
  bool loopback = false;
};

std::optional<Target> target_of(const std::string &url) {
  CURLU *parsed = curl_url();
  if (!parsed) return std::nullopt;
  std::optional<Target> out;
  char *scheme = nullptr, *host = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    Target t;
    t.scheme = scheme;
    for (char &c : t.scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const std::string_view h(host);
    t.loopback = h == "127.0.0.1" || h == "[::1]" || strcasecmp(host, "localhost") == 0;
    out = t;
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parsed);
  return out;
}

// https always; plain http only to a loopback address and only when the request allows it.
bool allowed(const Target &t, const Request &request) {
  return t.scheme == "https" || (t.scheme == "http" && request.loopback_http && t.loopback);
}

bool carries_body(const Request &request) {
  return request.multipart || request.read || !request.body.empty() ||
         (request.method != "GET" && request.method != "HEAD");
}

bool carries_credentials(const Request &request) {
  for (const auto &[name, value] : request.headers)
    if (strcasecmp(name.c_str(), "Authorization") == 0 || strcasecmp(name.c_str(), "Cookie") == 0 ||
        strcasecmp(name.c_str(), "Proxy-Authorization") == 0)
      return true;
  return false;
}

// One hop of an exchange: the head as it arrives, where the body goes, and why the transfer was ended from inside.
struct Hop {
  const Request &request;
  bool follow = false;  // the request follows redirects: a redirect's body is dropped
  long status = 0;
  Headers headers;
  bool has_location = false;
  bool final_head = false;  // the answer's status and headers are complete and it is not a redirect to follow
  bool redirect = false;    // the head is complete and it is a redirect to follow
  uint64_t cap = 0;
  uint64_t kept = 0;
  uint64_t received = 0;  // head and body bytes, for the low-speed limit
  std::optional<Ended> ended;  // set by a callback that ended the transfer
  Response response;

  explicit Hop(const Request &r) : request(r), follow(r.redirects == Redirects::SameScheme), cap(r.max_body) {}
};

size_t on_header(char *data, size_t size, size_t count, void *user) {
  auto &hop = *static_cast<Hop *>(user);
  const size_t n = size * count;
  hop.received += n;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    const auto space = line.find(' ');
    hop.status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    hop.headers.clear();
    hop.has_location = false;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (hop.status < 200) return n;  // an interim answer: the real one follows
    if (hop.follow && is_redirect(hop.status) && hop.has_location) {
      hop.redirect = true;
      return n;
    }
    hop.final_head = true;
    hop.response.status = hop.status;
    hop.response.headers = hop.headers;
    hop.response.content_type = hop.response.header("Content-Type").value_or("");
    if (hop.request.on_head && !hop.request.on_head(hop.response, hop.cap)) {
      hop.ended = Ended::Declined;
      return 0;
    }
    if (auto length = hop.response.header("Content-Length");
        length && hop.request.method != "HEAD" && std::strtoull(length->c_str(), nullptr, 10) > hop.cap) {
      hop.ended = Ended::TooLarge;
      return 0;
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = cc::trim_space(line.substr(0, colon));
  if (strcasecmp(name.c_str(), "Location") == 0) hop.has_location = true;
  hop.headers.emplace_back(std::move(name), cc::trim_space(line.substr(colon + 1)));
  return n;
}

size_t on_body(char *data, size_t size, size_t count, void *user) {
  auto &hop = *static_cast<Hop *>(user);
  const size_t n = size * count;
  hop.received += n;
  if (!hop.final_head) {
    hop.kept += n;
    if (hop.kept > kMaxHopBody) {
      hop.ended = Ended::TooLarge;
      return 0;
    }
    return n;
  }
  if (hop.kept + n > hop.cap) {
    hop.ended = Ended::TooLarge;
    return 0;
  }
  if (hop.request.file) {
    if (std::fwrite(data, 1, n, hop.request.file) != n) {
      hop.ended = Ended::Declined;
      return 0;
    }
  } else {
    hop.response.body.append(data, n);
  }
  hop.kept += n;
  if (hop.request.on_body) hop.request.on_body(data, n);
  return n;
}

size_t on_read(char *buffer, size_t size, size_t count, void *user) {
  auto &hop = *static_cast<Hop *>(user);
  const long n = hop.request.read(buffer, size * count);
  if (n < 0) {
    hop.ended = Ended::Stopped;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(n);
}

Ended from_code(CURLcode code) {
  switch (code) {
    case CURLE_OK: return Ended::Complete;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:  // only the connect deadline is libcurl's; the others are kept here
      return Ended::ConnectFailed;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
      return Ended::TlsRefused;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
      return Ended::Refused;
    default:
      return Ended::Broken;
  }
}

struct Clocks {
  Clock::time_point deadline = Clock::time_point::max();
};

// The low-speed limit over a sliding window: samples of the bytes moved so far, at most one every tenth of a
// second, back to the newest one that is a whole window old.
class StallWatch {
 public:
  explicit StallWatch(std::chrono::milliseconds window) : window_(window) {}
  // The limit did not watch for a while (the peer works out its answer): the window starts again.
  void restart() { samples_.clear(); }
  // True when fewer than kStallBytes moved over the whole last window.
  bool stalled(Clock::time_point now, uint64_t moved) {
    if (samples_.empty() || now - samples_.back().at >= std::chrono::milliseconds(100))
      samples_.push_back({now, moved});
    while (samples_.size() >= 2 && samples_[1].at <= now - window_) samples_.pop_front();
    const Sample &oldest = samples_.front();
    return now - oldest.at >= window_ && moved - oldest.moved < kStallBytes;
  }

 private:
  struct Sample {
    Clock::time_point at;
    uint64_t moved;
  };
  std::chrono::milliseconds window_;
  std::deque<Sample> samples_;
};

// How far the request body has got: handed to the connection, taken by the peer (what no longer waits in the
// socket's send queue; the queue holds the encrypted bytes, so this is a close lower bound), and whether some of
// it is still on its way.
struct BodyProgress {
  uint64_t taken = 0;
  bool in_flight = false;
};

BodyProgress body_progress(CURL *curl) {
  BodyProgress out;
  curl_off_t sent = 0, total = -1;
  curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &sent);
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &total);
  if (sent <= 0) return out;
  int queued = 0;
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD ||
      ::ioctl(socket, TIOCOUTQ, &queued) != 0 || queued < 0)
    queued = 0;
  out.taken = static_cast<uint64_t>(std::max<curl_off_t>(0, sent - queued));
  out.in_flight = (total < 0 || sent < total) || queued > 0;
  return out;
}

// Runs one hop on a private multi handle, so that the deadline, the low-speed limit and the stop predicate are
// looked at every 100 ms, also while nothing moves.
Ended perform(CURL *curl, Hop &hop, const Clocks &clocks) {
  const Request &request = hop.request;
  CURLM *multi = curl_multi_init();
  if (!multi) return Ended::Refused;
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return Ended::Refused;
  }
  std::optional<Ended> ended;
  CURLcode code = CURLE_OK;
  bool watching = false;  // the low-speed limit runs
  StallWatch watch(request.low_speed_window);
  uint64_t taken = 0;  // of the request body, never counted back down
  int running = 1;
  while (running) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      ended = Ended::Broken;
      break;
    }
    if (!running) break;
    const auto now = Clock::now();
    if (request.stop && request.stop()) {
      ended = Ended::Stopped;
      break;
    }
    if (now >= clocks.deadline) {
      ended = Ended::TimedOut;
      break;
    }
    {
      const BodyProgress body = body_progress(curl);
      taken = std::max(taken, body.taken);
      const bool watch_now = request.stall_before_status || hop.status >= 200 || body.in_flight;
      if (watch_now && !watching) watch.restart();
      watching = watch_now;
      if (watching && watch.stalled(now, hop.received + taken)) {
        ended = Ended::Stalled;
        break;
      }
    }
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  int left = 0;
  while (CURLMsg *msg = curl_multi_info_read(multi, &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) code = msg->data.result;
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  if (ended) return *ended;
  if (hop.ended) return *hop.ended;
  return from_code(code);
}

// Sets up one hop to `url`. False when libcurl refuses a setting.
bool configure(CURL *curl, Hop &hop, const std::string &url, curl_slist *headers, curl_mime *mime,
               const std::string &user_agent) {
  const Request &request = hop.request;
  const char *protocols = request.loopback_http ? "http,https" : "https";
  if (curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols) != CURLE_OK)
    return false;
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (mime) {
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.read) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.upload_size));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &hop);
    if (request.method != "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  if (request.path_as_is) curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
  return true;
}

}  // namespace

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto &[key, value] : headers)
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  return std::nullopt;
}

Request &Request::header(std::string name, std::string value) {
  if (build_error.empty() && !valid_header_value(value)) build_error = "invalid value for header " + name;
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Exchange send(const Request &request) {
  Exchange ex;
  if (!request.build_error.empty() || !global_ready()) return ex;
  std::string url = request.url;
  auto first = target_of(url);
  if (!first || !allowed(*first, request)) return ex;

  std::unique_ptr<CURL, void (*)(CURL *)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return ex;
  const std::string user_agent = request.user_agent.empty() ? "CorvoCast/" CC_VERSION : request.user_agent;
  curl_slist *headers = nullptr;
  auto add = [&headers](const std::string &line) {
    if (curl_slist *next = curl_slist_append(headers, line.c_str())) headers = next;
  };
  add("Expect:");  // the body goes at once, never after a "100 Continue"
  for (const auto &[name, value] : request.headers) add(name + ": " + value);
  curl_mime *mime = nullptr;
  if (request.multipart) {
    mime = curl_mime_init(curl.get());
    for (const auto &[name, value] : request.fields) {
      curl_mimepart *part = curl_mime_addpart(mime);
      curl_mime_name(part, name.c_str());
      curl_mime_data(part, value.data(), value.size());
    }
  }

  Clocks clocks;
  if (request.timeout.count() > 0) clocks.deadline = Clock::now() + request.timeout;
  std::string scheme = first->scheme;
  for (int hops = 0;; ++hops) {
    Hop hop(request);
    curl_easy_reset(curl.get());
    if (!configure(curl.get(), hop, url, headers, mime, user_agent)) {
      ex.ended = Ended::Refused;
      break;
    }
    ex.ended = perform(curl.get(), hop, clocks);
    ex.status_arrived = hop.final_head;
    ex.response = std::move(hop.response);
    if (ex.ended != Ended::Complete || !hop.redirect) break;

    // A redirect to follow: only without a body or credentials, to the same scheme, a few times.
    char *next = nullptr;
    curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &next);
    auto to = next ? target_of(next) : std::nullopt;
    if (hops + 1 > kMaxHops || !to || to->scheme != scheme || !allowed(*to, request) || carries_body(request) ||
        carries_credentials(request)) {
      ex.ended = Ended::RedirectRefused;
      ex.response = Response{};
      ex.response.status = hop.status;
      break;
    }
    url = next;
  }
  curl_slist_free_all(headers);
  if (mime) curl_mime_free(mime);
  if (ex.ended != Ended::Complete) ex.response.body.clear();
  return ex;
}

const char *name_of(Ended ended) {
  switch (ended) {
    case Ended::Complete: return "complete";
    case Ended::Refused: return "refused";
    case Ended::ConnectFailed: return "connect failed";
    case Ended::TlsRefused: return "tls refused";
    case Ended::RedirectRefused: return "redirect refused";
    case Ended::TimedOut: return "timed out";
    case Ended::Stalled: return "stalled";
    case Ended::TooLarge: return "too large";
    case Ended::Broken: return "broken";
    case Ended::Stopped: return "stopped";
    case Ended::Declined: return "declined";
  }
  return "unknown";
}

}  // namespace cc::http

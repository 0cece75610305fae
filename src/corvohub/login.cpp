#include "corvohub/login.h"

#include "utf8.h"
#include "corvohub/account.h"
#include "corvohub/config.h"
#include "corvohub/http.h"
#include "corvohub/store.h"
#include "http/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace corvohub {

namespace {

// A head that grows beyond this is read as what arrived: its request line is all the sign-in needs.
const http::ReadLimits kHeadLimits = [] {
  http::ReadLimits limits;
  // 16384 bytes caps the head; the target is taken from whatever part of it has arrived.
  limits.max_head = 16384;
  return limits;
}();
constexpr auto kReadLimit = std::chrono::seconds(10);
// Once 32 connections are open, each new accept drops the front of the list, which is the earliest
// accepted one still open.
constexpr size_t kMaxConnections = 32;  // beyond this the oldest waiting connection is dropped

const char kNotFound[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no secure random source: nothing here can be made safely
  });
}

std::string base64url(const unsigned char *bytes, size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The encoded length counts a terminating NUL that sodium writes, so trimming to strlen keeps
  // just the characters: 32 bytes give 43 characters, 18 give 24 and 8 give 11.
  out.resize(std::strlen(out.c_str()));
  return out;
}

struct Target {
  std::string path, query;
};

// The request target of the first line, resolved against the listener's address.
std::optional<Target> parse_target(std::string_view bytes, int port) {
  // The request line of what the connection sent, complete head or not; without one the target is "/".
  auto end = http::find_head_end(bytes);
  auto head = http::parse_head(end ? bytes.substr(0, *end) : bytes);
  // A head that does not parse still counts as a request, for "/", which matches no callback path
  // and so gets the 404.
  std::string target = head ? head->target : "/";
  // curl only parses absolute addresses, so the origin-form target is prefixed with this
  // listener's own address; only the path and query are read back.
  std::string address = "http://127.0.0.1:" + std::to_string(port) + target;

  CURLU *url = curl_url();
  if (!url) return std::nullopt;
  std::optional<Target> out;
  if (curl_url_set(url, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK) {
    char *path = nullptr, *query = nullptr;
    if (curl_url_get(url, CURLUPART_PATH, &path, 0) == CURLUE_OK) {
      out = Target{path, ""};
      // Without a query curl_url_get fails and query stays null, so the query is left empty;
      // curl_free on null does nothing.
      if (curl_url_get(url, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query) out->query = query;
    }
    curl_free(path);
    curl_free(query);
  }
  curl_url_cleanup(url);
  return out;
}

// Revokes one token at "/oauth/revoke" (8 s); the outcome is ignored.
void revoke(const std::string &token, const std::string &client_id, const char *hint) {
  auto http = client();
  if (!http) return;
  Request request;
  request.method = "POST";
  request.url = config().api_host + "/oauth/revoke";
  set_timeout(request, 8000);
  // An empty client_id falls back to kClientId, so a stored record that lacks one can still be
  // revoked.
  Pairs form{{"token", token}, {"client_id", client_id.empty() ? kClientId : client_id}};
  // A null hint leaves the field out, as logout does.
  if (hint) form.emplace_back("token_type_hint", hint);
  set_form(request, form);
  (void)http->send(request);
}

// A callback connection: its deadline and what it has sent so far (a head may come in several segments).
struct Connection {
  int fd;
  std::chrono::steady_clock::time_point until;
  std::string head;
};

}  // namespace

std::string random_urlsafe(size_t n) {
  init_sodium();
  std::vector<unsigned char> bytes(n);
  randombytes_buf(bytes.data(), n);
  return base64url(bytes.data(), n);
}

std::string code_challenge(const std::string &verifier) {
  init_sodium();
  unsigned char digest[crypto_hash_sha256_BYTES];
  // The challenge hashes the verifier's text, not the random bytes it encodes, as S256 requires.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(verifier.data()), verifier.size());
  return base64url(digest, sizeof digest);
}

std::string callback_page(bool code_received, const std::string &lang) {
  // Any language other than "sv" gets the English page; both texts are fixed literals, so nothing
  // needs HTML escaping.
  const bool sv = lang == "sv";
  const char *heading = code_received ? (sv ? "Du är inloggad i CorvoCast" : "You're signed in to CorvoCast")
                                      : (sv ? "Inloggningen avbröts" : "Sign-in was cancelled");
  const char *message = code_received
                            ? (sv ? "Du kan stänga fliken och gå tillbaka till appen."
                                  : "You can close this tab and go back to the app.")
                            : (sv ? "Gå tillbaka till CorvoCast och försök igen." : "Go back to CorvoCast and try again.");
  return std::string("<!doctype html><html lang=") + (sv ? "sv" : "en") +
         "><meta charset=utf-8><title>CorvoCast</title><style>"
         "body{font:14px -apple-system,system-ui;padding:16vh 8vw;background:#F5F5F5;color:#171717}"
         "main{max-width:440px;margin:auto;background:#fff;border:1px solid #E5E5E5;padding:32px;border-radius:12px}"
         "h1{font-size:17px;font-weight:600;margin:0 0 8px}p{line-height:1.45;color:#5C5C5C;margin:0}"
         "</style><main><h1>" +
         heading + "</h1><p>" + message + "</p></main>";
}

cc::Result<std::string> read_callback(const std::string &query, const std::string &expected_state) {
  std::map<std::string, std::string> pairs;
  // A repeated name keeps its last value.
  for (auto &[name, value] : form_decode(query)) pairs[name] = value;
  auto state = pairs.find("state");
  // The state is checked first: a redirect that carries an error but the wrong state fails as
  // "chErr.state", not as a cancel.
  if (state == pairs.end() || state->second != expected_state) return cc::fail("chErr.state");
  if (pairs.count("error")) return cc::fail("chErr.cancelled");
  if (auto code = pairs.find("code"); code != pairs.end()) return code->second;
  return cc::fail("chErr.cancelled");
}

cc::Status open_authorize(const UrlOpener &open, const std::string &redirect_uri, const std::string &state,
                          const std::string &challenge) {
  const Config cfg = config();
  std::string address = cfg.api_host + "/oauth/authorize?" +
                        form_encode({{"response_type", "code"},
                                     {"client_id", kClientId},
                                     {"redirect_uri", redirect_uri},
                                     {"scope", "apps app:corvocast offline_access"},
                                     {"state", state},
                                     {"code_challenge", challenge},
                                     {"code_challenge_method", "S256"},
                                     {"ui_locales", cfg.lang == "sv" ? "sv" : "en"}});
  CURLU *url = curl_url();
  // The parse only checks that the address is well formed; the address opened is the string
  // itself.
  bool formed = url && curl_url_set(url, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK;
  if (url) curl_url_cleanup(url);
  if (!formed) return cc::fail("chErr.server");
  // An empty opener fails the same way as one that returns false.
  if (!open || !open(address)) return cc::fail("chErr.browser");
  return {};
}

cc::Result<std::string> loopback_code(int listener, const std::string &path, const std::string &state, int port,
                                      int wake_fd, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  const std::string lang = config().lang;
  std::vector<Connection> connections;
  auto close_all = [&connections] {
    for (auto &c : connections) ::close(c.fd);
    connections.clear();
  };

  for (;;) {
    auto now = Clock::now();
    // The overall deadline is checked before anything else, so a stream of busy connections cannot
    // keep the wait going past it.
    if (now >= deadline) {
      close_all();
      return cc::fail("chErr.timeout");
    }
    // Connections whose 10 s are over are closed; the wait goes on.
    for (auto it = connections.begin(); it != connections.end();) {
      if (now >= it->until) {
        ::close(it->fd);
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    auto next = deadline;
    for (const auto &c : connections) next = std::min(next, c.until);
    // Truncation to milliseconds would wake just before the nearest deadline and spin, hence the
    // extra millisecond: 2.4 ms left gives 2 + 1 = 3.
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;

    std::vector<pollfd> fds;
    fds.push_back({wake_fd, POLLIN, 0});
    fds.push_back({listener, POLLIN, 0});
    for (const auto &c : connections) fds.push_back({c.fd, POLLIN, 0});
    // The cap keeps the wait within poll's int argument; a longer wait loops back and is
    // recomputed.
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(wait_ms, 60000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      close_all();
      return cc::fail("chErr.callback");
    }
    // The wake descriptor is looked at before any connection is served, so a cancel wins over a
    // redirect that arrived in the same poll.
    if (fds[0].revents) {
      close_all();
      return cc::fail("chErr.cancelled");
    }

    // Each connection that has something is read until its head is complete; it then ends with an answer or a
    // close. One that ends its stream early is read as what it sent (an empty request at worst).
    std::vector<int> done;
    // fds[2..] line up with connections, so nothing may be erased from connections until this loop
    // is over; finished ones are collected in done.
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Connection &connection = connections[i - 2];
      size_t head_end = 0;
      auto outcome = http::read_head_step(connection.fd, connection.head, head_end, kHeadLimits);
      // A head still incomplete keeps its connection and the bytes read so far for the next poll.
      if (!outcome) continue;
      const int fd = connection.fd;
      done.push_back(fd);
      auto target = parse_target(connection.head, port);
      // A target curl cannot parse gets no answer; its connection is closed with the rest in done.
      if (!target) continue;
      // Only the random callback path is served, so other local requests to this port never reach
      // read_callback.
      if (target->path != path) {
        http::write_all_and_shutdown(fd, kNotFound);
        continue;
      }
      auto result = read_callback(target->query, state);
      std::string page = callback_page(result.ok(), lang);
      // Content-Length counts bytes, so the UTF-8 Swedish text is measured correctly by
      // page.size().
      http::write_all_and_shutdown(fd,
               "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                   std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
      // The answer is written; this connection is closed with the rest.
      close_all();
      return result;
    }
    // Served connections are closed and removed only here, after the index-based loop above.
    for (int fd : done) {
      ::close(fd);
      connections.erase(std::remove_if(connections.begin(), connections.end(),
                                       [fd](const Connection &c) { return c.fd == fd; }),
                        connections.end());
    }

    if (fds[1].revents) {
      for (;;) {
        // The listener is non-blocking, so this drains every pending connection and stops at
        // EAGAIN; each connection gets its own 10 s from its accept.
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
          if (connections.size() >= kMaxConnections) {
            ::close(connections.front().fd);
            connections.erase(connections.begin());
          }
          connections.push_back({fd, Clock::now() + kReadLimit, {}});
          continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // These errors concern one client that went away before accept, not the listener, so
        // accepting carries on.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        close_all();
        return cc::fail("chErr.callback");
      }
    }
  }
}

cc::JobSlot &login_jobs() {
  static cc::JobSlot slot;
  return slot;
}

cc::Result<cc::json> login(const UrlOpener &open, const cc::CancelToken &job) {
  const Config cfg = config();
  // 32 bytes give a 43-character verifier, the shortest length PKCE allows.
  const std::string verifier = random_urlsafe(32);
  const std::string challenge = code_challenge(verifier);
  const std::string state = random_urlsafe(18);

  // One sign-in waits at a time: this one ends any older one, and a cancel that came first ends this one.
  login_jobs().cancel_before(job);
  // The descriptor is made before the cancelled test, so a cancel landing between the two still
  // makes it readable and ends the wait.
  auto wake = std::make_unique<cc::CancelFd>(job);
  if (wake->fd() < 0) return cc::fail("chErr.callback");
  if (job.cancelled()) return cc::fail("chErr.cancelled");
  // Only the keyring keeps the sign-in: without one that stores, the host would sign in for nothing.
  if (auto ready = keyring_ready(); !ready) return ready.failure();

  // Non-blocking is needed by the accept loop in loopback_code, which relies on EAGAIN to stop.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) return cc::fail("chErr.callback");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  // Port 0 lets the kernel pick a free port; getsockname reads it back into address for the
  // redirect address.
  if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    ::close(listener);
    return cc::fail("chErr.callback");
  }
  const int port = ntohs(address.sin_port);
  // The 11 random characters keep other local clients from guessing the callback path.
  const std::string path = "/corvocast/oauth/" + random_urlsafe(8);
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port) + path;

  if (auto opened = open_authorize(open, redirect_uri, state, challenge); !opened) {
    ::close(listener);
    return opened.failure();
  }
  auto code = loopback_code(listener, path, state, port, wake->fd(),
                            std::chrono::steady_clock::now() + std::chrono::seconds(cfg.login_wait_secs));
  ::close(listener);
  wake.reset();  // past the wait a cancel changes nothing
  if (!code) return code.failure();

  auto http = client();
  if (!http) return http.failure();
  Request request;
  request.method = "POST";
  request.url = cfg.api_host + "/oauth/token";
  set_timeout(request, 30000);
  set_form(request, {{"grant_type", "authorization_code"},
                     {"code", *code},
                     {"redirect_uri", redirect_uri},
                     {"client_id", kClientId},
                     {"code_verifier", verifier}});
  Exchange ex = http->send(request);
  // With no status at all, a timeout or a dropped connection, the error is a network one.
  if (!ex.status_arrived) return cc::fail("chErr.network");
  const long status = ex.response.status;
  if (status < 200 || status > 299) {
    // A refused code is a sign-in failure; the word tests of the publishing answers do not apply here.
    if (status == 400 || status == 401) return cc::fail("chErr.auth");
    std::string key = err_for(ex.response);
    if (key == "chErr.network" || key == "chErr.busy" || key == "chErr.permission" || key == "chErr.reconnect")
      return cc::fail(key);
    return cc::fail("chErr.server");
  }
  // A 2xx whose body did not arrive whole is not parsed.
  if (ex.ended != Ended::Complete) return cc::fail("chErr.server");
  auto token = read_token_resp(ex.response.body);
  if (!token) return cc::fail("chErr.server");

  {
    AccountLock hold;
    Stored record;
    record.client_id = kClientId;
    record.access_token = token->access_token;
    record.refresh_token = token->refresh_token;
    // The saturating add keeps an oversized expires_in from overflowing the stored expiry.
    record.expires_at = add_saturating(now_secs(), token->expires_in);
    if (!stored_write(record)) {
      // Tokens nothing keeps must not stay valid at the service.
      revoke(record.refresh_token, record.client_id, "refresh_token");
      revoke(record.access_token, record.client_id, "access_token");
      return cc::fail("chErr.keychain");
    }
  }
  // The braces release AccountLock before the refresh; a refresh that does not report signedIn
  // fails the sign-in even though the tokens are stored.
  cc::json status_now = refresh_account();
  if (!status_now.value("signedIn", false)) return cc::fail("chErr.server");
  return status_now;
}

void cancel_login() { login_jobs().cancel(); }

void logout() {
  AccountLock hold;
  auto record = stored_read();
  // Only the refresh token is revoked, and only when one is stored; the record is deleted whether
  // revocation succeeds or not.
  if (record && !record->refresh_token.empty()) revoke(record->refresh_token, record->client_id, nullptr);
  stored_delete();
}

}  // namespace corvohub

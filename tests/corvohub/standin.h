// The online service's loopback stand-in (standin.mjs) for the client's tests: a throw-away certificate authority
// and server certificate made with the openssl tool, the node process started and stopped by pid, and its control
// endpoints (configuration, scripted answers, request log, minted tokens).
#pragma once

#include "tests/rig/rig.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace hubtest {

using json = nlohmann::json;

class StandIn {
 public:
  StandIn();
  // Another origin (its own port) with a certificate from `first`'s authority: a client that trusts one trusts both.
  explicit StandIn(StandIn &first);
  ~StandIn();
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string &ca() const { return ca_; }

  // The control endpoints; answers the parsed body (null when the call failed).
  json control(const std::string &path, const json &body = json::object());
  void configure(const json &settings) { control("/_test/config", settings); }
  // Appends scripted answers for one path: {status, body, repeat+count, headers, delayMs, stallMs}.
  void script(const std::string &path, const json &answers) { control("/_test/script", {{"path", path}, {"answers", answers}}); }
  json log() { return control("/_test/log"); }
  // The logged requests to one path.
  json requests(const std::string &path);
  void clear() { control("/_test/clear"); }
  json mint(long ttl = 3600) { return control("/_test/mint", {{"ttl", ttl}}); }
  // Leaves the next `count` requests to `path` unanswered (every one while `count` is negative) until release();
  // an upload ("/upload") stops being read once `after_bytes` of it arrived.
  void hold(const std::string &path, int count = -1, long after_bytes = 0);
  void release(const std::string &path) { control("/_test/release", {{"path", path}}); }
  // The logged requests to `path` that are or were held (each with "released").
  json held(const std::string &path);
  // Whether the service still takes a token (a refresh token, or an access token).
  bool takes(const std::string &token);
  // Stops the process (the service becomes unreachable).
  void stop();

 private:
  void start(const rig::TestCa &authority);
  rig::TempDir dir_;
  std::optional<rig::TestCa> authority_;
  rig::Child node_;
  std::string ca_;
  int port_ = 0;
};

// Starts the stand-in browser (fake-browser.mjs) with the address it is given, trusting `service`'s CA; it records
// what it saw in `log`. For a sign-in's URL opener.
std::function<bool(const std::string &url)> fake_browser(const StandIn &service, const std::string &log,
                                                         const std::string &extra = "");

// A header's value in a logged request (case-insensitive name); empty when absent. has_header tells them apart.
std::string header(const json &request, const std::string &name);
bool has_header(const json &request, const std::string &name);
// The names of a form body in order.
std::vector<std::string> form_names(const std::string &body);

}  // namespace hubtest

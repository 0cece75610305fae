/*
 * Runs the node HTTPS service for the tests and talks to it over libcurl. Construction makes or
 * reuses a test authority, issues a server certificate into the temporary directory, starts node
 * and waits for it to write its port. After that, every helper goes through control(), which posts
 * JSON to a "/_test/..." path and parses the answer. The log helpers filter that parsed log array.
 * While port_ is 0 the service is not reachable and ok() is false.
 */
#include "tests/corvohub/standin.h"

#include <curl/curl.h>

#include <fstream>
#include <sstream>
#include <strings.h>
#include <thread>

namespace hubtest {

namespace {

// libcurl write callback. It appends each chunk to the std::string given as WRITEDATA. Returning
// size * count tells curl every byte was taken; any other value would abort the transfer.
size_t collect(char *data, size_t size, size_t count, void *out) {
  static_cast<std::string *>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

StandIn::StandIn() {
  // The authority lives in dir_ and is kept in the optional so that StandIn(first) can issue its
  // own server certificate from the same authority.
  authority_.emplace(dir_.path());
  start(*authority_);
}

StandIn::StandIn(StandIn &first) {
  // A StandIn built from another has no authority_ of its own. Using it as `first` starts nothing,
  // so port_ stays 0 and ok() is false.
  if (first.authority_) start(*first.authority_);
}

void StandIn::start(const rig::TestCa &authority) {
  ca_ = authority.pem();
  const std::string server = dir_.file("server"), port_file = dir_.file("port");
  // If issuing the certificate fails, node is never started and port_ keeps 0.
  if (!authority.issue(server)) return;
  node_ = rig::Child({"node", CORVOHUB_TEST_DIR "/standin.mjs", "--cert", server + ".pem", "--key", server + ".key",
                      "--port-file", port_file});
  // Polls for up to 30 s until the port file holds an integer. A failed extraction stores 0, so an
  // empty or missing file leaves ok() false.
  rig::wait_until([&] {
    std::ifstream in(port_file);
    return static_cast<bool>(in >> port_);
  }, std::chrono::seconds(30));
}

StandIn::~StandIn() { stop(); }

void StandIn::stop() {
  // The pid test skips stopping a process that never started; the destructor relies on this.
  if (node_.pid() > 0) node_.stop();
}

json StandIn::control(const std::string &path, const json &body) {
  CURL *curl = curl_easy_init();
  std::string url = origin() + path, out, text = body.dump();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  // The log is fetched with GET. Setting POSTFIELDS turns every other control call into a POST of
  // its JSON body, which is {} by default.
  if (path != "/_test/log") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  // A transport failure gives null. parse with exceptions off gives a discarded value instead of
  // throwing, so callers check is_array or is_object.
  if (rc != CURLE_OK) return nullptr;
  return json::parse(out, nullptr, false);
}

json StandIn::requests(const std::string &path) {
  json out = json::array();
  json all = log();
  if (!all.is_array()) return out;
  for (const auto &r : all)
    if (r["path"] == path) out.push_back(r);
  return out;
}

void StandIn::hold(const std::string &path, int count, long after_bytes) {
  // A negative count goes out as JSON null, the unlimited case.
  control("/_test/hold",
          {{"path", path}, {"count", count < 0 ? json(nullptr) : json(count)}, {"afterBytes", after_bytes}});
}

json StandIn::held(const std::string &path) {
  json out = json::array();
  // Log entries without a "held" field count as not held.
  for (const auto &r : requests(path))
    if (r.value("held", false)) out.push_back(r);
  return out;
}

bool StandIn::takes(const std::string &token) {
  const json tokens = control("/_test/tokens");
  if (!tokens.is_object()) return false;
  for (const char *kind : {"refresh", "access"})
    for (const auto &t : tokens[kind])
      if (t == token) return true;
  return false;
}

std::function<bool(const std::string &url)> fake_browser(const StandIn &service, const std::string &log,
                                                         const std::string &extra) {
  // The init-capture copies the CA path, so the returned opener keeps working after `service` is
  // gone.
  return [ca = service.ca(), log, extra](const std::string &url) {
    rig::Child browser({CORVOHUB_TEST_DIR "/fake-browser.mjs", url},
                       {{"FAKE_BROWSER_CA", ca}, {"FAKE_BROWSER_LOG", log}, {"FAKE_BROWSER_EXTRA", extra}});
    const bool started = browser.pid() > 0;
    // The detached thread waits on the child so it is reaped without blocking the caller. The
    // opener only reports whether the spawn got a pid.
    std::thread([b = std::move(browser)]() mutable { b.wait(); }).detach();
    return started;
  };
}

bool has_header(const json &request, const std::string &name) {
  // Headers are logged as [name, value] pairs. Names compare case-insensitively and the first
  // match wins.
  for (const auto &h : request["headers"])
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return true;
  return false;
}

std::string header(const json &request, const std::string &name) {
  for (const auto &h : request["headers"])
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
  return "";
}

std::vector<std::string> form_names(const std::string &body) {
  std::vector<std::string> names;
  std::stringstream in(body);
  std::string pair;
  while (std::getline(in, pair, '&')) names.push_back(pair.substr(0, pair.find('=')));
  return names;
}

}  // namespace hubtest

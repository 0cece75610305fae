#include "tests/corvohub/standin.h"

#include <curl/curl.h>

#include <fstream>
#include <sstream>
#include <strings.h>

namespace hubtest {

namespace {

bool openssl(const std::vector<std::string> &args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return rig::run(argv).status == 0;
}

size_t collect(char *data, size_t size, size_t count, void *out) {
  static_cast<std::string *>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

StandIn::StandIn() {
  const std::string ca_key = dir_.file("ca.key"), server_key = dir_.file("server.key"), csr = dir_.file("server.csr"),
                    cert = dir_.file("server.pem"), ext = dir_.file("ext.cnf");
  ca_ = dir_.file("ca.pem");
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n";
  bool made = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", ca_key, "-out", ca_, "-days", "2", "-subj", "/CN=CorvoCast throw-away test CA",
                       "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}) &&
              openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                       server_key, "-out", csr, "-subj", "/CN=127.0.0.1"}) &&
              openssl({"x509", "-req", "-in", csr, "-CA", ca_, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
                       "-days", "2", "-extfile", ext});
  if (!made) return;
  const std::string port_file = dir_.file("port");
  node_ = rig::Child({"node", CORVOHUB_TEST_DIR "/standin.mjs", "--cert", cert, "--key", server_key, "--port-file",
                      port_file});
  rig::wait_until([&] {
    std::ifstream in(port_file);
    return static_cast<bool>(in >> port_);
  }, std::chrono::seconds(30));
}

StandIn::~StandIn() { stop(); }

void StandIn::stop() {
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
  if (path != "/_test/log") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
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

bool has_header(const json &request, const std::string &name) {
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

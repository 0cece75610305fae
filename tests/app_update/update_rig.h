// The update tests' stand-ins: a loopback HTTPS update server (node, TLS from a CA made for the run), minisign
// keys and signatures made with the minisign tool, gzip tar archives written entry by entry, and a versioned
// install to update.
#pragma once

#include "tests/rig/rig.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace updtest {

using json = nlohmann::json;

// The manifest's path for the running version 1.4.3.
inline constexpr const char *kManifestPath = "/api/app/updates/corvocast-linux/linux/x86_64/1.4.3";
inline constexpr const char *kRunning = "1.4.3";

// One archive entry: 'f' file, 'd' folder, 'l' symbolic link, 'h' hard link (to `link`), 's' sparse file (`data`
// at its start, `apparent` bytes in all).
struct Entry {
  Entry(std::string name, char type = 'f', std::string data = {}, std::string link = {}, int mode = 0644,
        size_t apparent = 0)
      : name(std::move(name)), type(type), data(std::move(data)), link(std::move(link)), mode(mode),
        apparent(apparent) {}
  std::string name;
  char type;
  std::string data;
  std::string link;
  int mode;
  size_t apparent;
};

// A gzip-compressed tar archive with exactly these entries (names are written as given, "../" and "/" too).
std::string make_targz(const std::vector<Entry> &entries);

struct Key {
  std::string pub_file, sec_file;
  std::string pub_base64;  // Base64 of the .pub file: the configured form
};

class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string &ca_file() const { return ca_file_; }

  // Replaces the route table (see update_server.mjs).
  void routes(const json &table);
  // Every request so far, oldest first: {"method","path","query","agent"}.
  std::vector<json> requests() const;

  // A new key pair, made with minisign.
  Key make_key(const std::string &name);
  // Base64 of the .minisig file minisign writes for `file` ("ED" prehashed unless `legacy`, which gives "Ed").
  std::string sign(const std::string &file, const Key &key, const std::string &trusted_comment, bool legacy = false);
  // Writes bytes to a file in the server's folder; answers its path.
  std::string write(const std::string &name, const std::string &bytes);
  std::string path(const std::string &name) const { return dir_.file(name); }

 private:
  rig::TempDir dir_;
  std::string ca_file_;
  rig::Child node_;
  int port_ = 0;
};

// A versioned install: root/versions/1.4.3/bin/corvocast and root/current -> versions/1.4.3.
class Install {
 public:
  Install();
  const std::string &root() const { return dir_.path(); }
  // Where root/current points ("versions/1.4.3").
  std::string current() const;
  // Every path under the root (relative, sorted), links not followed.
  std::vector<std::string> listing() const;

 private:
  rig::TempDir dir_;
};

std::string read_file(const std::string &path);
// A path as a desktop entry's string value holds it: each backslash doubled.
std::string desktop_string(std::string value);
std::string base64(const std::string &bytes);

}  // namespace updtest

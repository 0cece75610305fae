// The loopback media server: <audio> cannot play from a custom scheme in WebKitGTK, so local files the page may
// play are served on 127.0.0.1 at a random port, under a random token, GET and HEAD with byte ranges. Only files
// registered through url_for are served. Runs on the main loop.
#pragma once

#include "shell/media_scope.h"

#include <map>
#include <optional>
#include <string>

typedef struct _SoupServer SoupServer;

namespace shell {

class MediaServer {
 public:
  MediaServer() = default;
  ~MediaServer();
  bool start();  // listens on 127.0.0.1, port chosen by the system
  int port() const { return port_; }
  std::string origin() const;  // http://127.0.0.1:<port>

  MediaScope &scope() { return scope_; }
  // The playable URL of a file the scope admits, or nullopt.
  std::optional<std::string> url_for(const std::string &path);
  // The file behind "/<token>/<n>", or nullopt.
  std::optional<std::string> lookup(const std::string &request_path) const;

 private:
  SoupServer *server_ = nullptr;
  int port_ = 0;
  std::string token_;
  MediaScope scope_;
  std::map<std::string, int> ids_;  // resolved path → n
  std::map<int, std::string> files_;
};

}  // namespace shell

// A loopback stand-in for the model hub: plain HTTP on 127.0.0.1 with a port the system picks. HEAD of
// "/<repo>/resolve/<revision>/<file>" answers 302 with the linked ETag (SHA-256) and size of a large file, as the
// hub does; GET follows the redirect to "/cdn/<file>", which serves the bytes (with ranges). The behaviour is
// switchable to each fault the store must refuse.
#pragma once

#include "http/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

namespace hub {

// Each value other than Ok makes serve answer with one fault. serve reads the mode once per
// connection, so a change made while an answer is under way applies from the next request on.
enum class Mode { Ok, WrongChecksum, NoChecksum, ShortBody, Stall, NotFound, ServerError, Slow, HugeSize };

class ModelHub {
 public:
  // Binding to port 0 lets the system pick a free port, which getsockname then reads back into
  // port_. The acceptor thread starts last, once the socket is listening.
  ModelHub(std::string body, std::string sha256) : body_(std::move(body)), sha256_(std::move(sha256)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // Teardown order: stopping_ is set under lock_ and wake_ is notified, so workers paused in Stall
  // or Slow return at once. Closing the listener makes accept4 fail and ends accept_loop. The
  // acceptor is joined before the workers because it is the only thread that adds to workers_.
  ~ModelHub() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    for (auto &t : workers_) t.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_mode(Mode mode) { mode_ = mode; }
  void set_body(std::string body, std::string sha256) {
    std::lock_guard<std::mutex> guard(lock_);
    body_ = std::move(body);
    sha256_ = std::move(sha256);
  }
  // Counts each GET under /cdn/, ranged ones included, before any byte of the body goes out.
  int body_requests() const { return body_requests_; }
  // The bytes of each body answer the peer took, in the order the answers ended.
  std::vector<size_t> bodies_sent() {
    std::lock_guard<std::mutex> guard(lock_);
    return bodies_sent_;
  }
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> guard(lock_);
    return paths_;
  }
  std::vector<std::string> ranges() {
    std::lock_guard<std::mutex> guard(lock_);
    return ranges_;
  }

 private:
  void accept_loop() {
    for (;;) {
      // A connection accepted after the destructor has set stopping_ is closed unanswered, so no
      // worker is added once joining has begun.
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Answers how many bytes went out before the peer was gone.
  size_t send_all(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += size_t(n);
    }
    return done;
  }

  // Waits up to `ms` or until the hub stops; answers whether it is stopping.
  bool pause(int ms) {
    std::unique_lock<std::mutex> guard(lock_);
    // Returns true as soon as stopping_ is set, without waiting out the full `ms`; false means the
    // time ran out.
    return wake_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return stopping_; });
  }

  void serve(int fd) {
    std::string buffer;
    size_t head_end = 0;
    if (http::read_head(fd, buffer, head_end, {}) != http::ReadOutcome::complete) {
      ::close(fd);
      return;
    }
    const auto request = http::parse_head(std::string_view(buffer).substr(0, head_end));
    if (!request) {
      ::close(fd);
      return;
    }
    const std::string method = request->method, path = std::string(request->path());
    const std::string range = request->header("range").value_or("");
    std::string body, sha;
    {
      std::lock_guard<std::mutex> guard(lock_);
      body = body_;
      sha = sha256_;
      paths_.push_back(method + " " + path);
      // Only body requests record their Range header, so ranges() shows the offsets a download
      // resumed from.
      if (!range.empty() && path.rfind("/cdn/", 0) == 0) ranges_.push_back(range);
    }
    // The mode is loaded once, so the status line, headers and body of one answer all follow the
    // same mode.
    const Mode mode = mode_;
    const std::string close = "Connection: close\r\n";
    if (mode == Mode::NotFound) {
      send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n" + close + "\r\nnot found");
    } else if (mode == Mode::ServerError) {
      send_all(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n" + close + "\r\nerror");
    } else if (path.find("/resolve/") != std::string::npos) {
      const std::string file = path.substr(path.rfind('/') + 1);
      std::string headers = "HTTP/1.1 302 Found\r\nLocation: /cdn/" + file + "\r\nContent-Length: 0\r\n" + close;
      if (mode != Mode::NoChecksum) {
        const std::string stated = mode == Mode::WrongChecksum ? std::string(64, 'a') : sha;
        const std::string size = mode == Mode::HugeSize ? "1099511627776" : std::to_string(body.size());
        headers += "X-Linked-Etag: \"" + stated + "\"\r\nX-Linked-Size: " + size + "\r\n";
      }
      send_all(fd, headers + "\r\n");
    } else if (method == "GET" && path.rfind("/cdn/", 0) == 0) {
      ++body_requests_;
      size_t from = 0;
      // std::stoul stops at the '-', so "bytes=100-" gives 100. An offset of 0, or one at or past
      // the body's end, falls back to 200 with the whole body: for a 1000-byte body, "bytes=1000-"
      // gets all 1000 bytes.
      if (range.rfind("bytes=", 0) == 0) from = std::stoul(range.substr(6));
      std::string status = "200 OK", extra;
      if (from > 0 && from < body.size()) {
        status = "206 Partial Content";
        extra = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                std::to_string(body.size()) + "\r\n";
      } else {
        from = 0;
      }
      const std::string part = body.substr(from);
      // Content-Length always states the full part, so in ShortBody and Stall the peer gets fewer
      // bytes than announced.
      send_all(fd, "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(part.size()) + "\r\n" + extra +
                       close + "\r\n");
      size_t sent = 0;
      if (mode == Mode::ShortBody) {
        sent = send_all(fd, part.substr(0, part.size() / 2));
      } else if (mode == Mode::Stall) {
        sent = send_all(fd, part.substr(0, part.size() / 2));
        // Holds the connection open after half the body for up to 120 s, or until the hub stops.
        pause(120000);
      } else if (mode == Mode::Slow) {
        // Sends 8192-byte chunks with a 60 ms pause after each, so a 1 MiB body takes 128 chunks,
        // about 7.7 s. It stops early if the peer is gone or the hub is stopping.
        for (size_t at = 0; at < part.size(); at += 8192) {
          const std::string chunk = part.substr(at, 8192);
          const size_t went = send_all(fd, chunk);
          sent += went;
          if (went < chunk.size() || pause(60)) break;
        }
      } else {
        sent = send_all(fd, part);
      }
      std::lock_guard<std::mutex> guard(lock_);
      // Recorded only after the answer has ended, so a stalled answer shows up once its pause is
      // over.
      bodies_sent_.push_back(sent);
    } else {
      send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n" + close + "\r\n");
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  std::string body_, sha256_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<Mode> mode_{Mode::Ok};
  std::atomic<int> body_requests_{0};
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::string> paths_, ranges_;
  std::vector<size_t> bodies_sent_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// Returns the file's bytes unchanged. A file that cannot be opened gives an empty string.
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace hub

// The assistant endpoint's transport: a small HTTP/1.1 server on the loopback addresses 127.0.0.1 and [::1] (one
// port, both held, so no other program can take the other one and receive the token), that takes one POST per
// connection, checks where it comes from and its bearer token, and hands the body to the dispatcher.
//
// Process-wide state (server.cpp): `RUNNING` (the serving server and its port), `LAST_ERROR` (the last failed
// start) and `HEADS` (connections still reading their head, oldest first), each behind its own mutex and never held
// together; `STARTS` serialises whole starts and stops so a new
// server binds only after the old one has let go of the port and withdrawn its connection file.
#pragma once

#include "mcp/app.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mcp {

inline constexpr std::uint16_t kPort = 47323;

struct ServerConfig {
  std::uint16_t port = kPort;  // tests inject a free one
  // Open at once. At the cap a newcomer that sends within `newcomer_wait` gets the next place that frees, or the
  // place of the oldest connection still waiting for its head (idle sockets without a token cannot lock a client
  // out); a silent one, and one still without a place when its wait ends, is answered 503 with Retry-After.
  std::size_t max_connections = 64;
  std::chrono::milliseconds newcomer_wait{250};
  std::chrono::milliseconds read_deadline{15000};  // every single read
  std::chrono::milliseconds head_deadline{10000};  // the whole request head, read before the token is known
  std::chrono::milliseconds write_deadline{30000};  // the whole answer, for a client that stops reading
  std::size_t max_depth = 128;  // JSON nesting of a request body
};
void set_server_config(const ServerConfig &config);
ServerConfig server_config();

// Serves until stopped; on the calling thread. A failed bind sets the last error and returns.
void run_server(const App &app);
// Starts `run_server` on a thread of its own and returns at once.
void spawn_server(const App &app);
// Signals the running server, waits for it to close its port, and removes the connection file.
void stop_server(const App &app);

// The serving port, none while stopped.
std::optional<std::uint16_t> running_port();
std::optional<std::string> last_error();
// A new start forgets the error of an earlier one.
void clear_last_error();

// Whether the Host (and Origin, when sent) name this machine's loopback address.
bool host_allowed(const std::optional<std::string> &host, const std::optional<std::string> &origin);
// Whether the Authorization value carries exactly `expected` as a bearer key; time independent of the content.
bool bearer_matches(const std::optional<std::string> &authorization, std::string_view expected);
// One complete answer: status line, the fixed headers, `extra` (whole header lines) and the body.
std::string response(std::string_view status, std::string_view body, std::string_view extra = {});

}  // namespace mcp

// corvocast-host: the command registry and bodies without a window. JSON lines on standard input are requests,
// JSON lines on standard output are answers, events and channel messages. Tests and the page's tests in a
// browser drive the real backend through it.
//
//   in:  {"id":N,"cmd":"name","args":{...}}            a channel is "channel": K inside args
//   out: {"id":N,"ok":true,"value":...} | {"id":N,"ok":true,"bytes":"<base64>"} | {"id":N,"ok":false,"error":"..."}
//        {"event":"name","payload":...}   {"channel":K,"message":{...}}
#include "test_switches.h"
#include "core/fields.h"
#include "shell/app.h"
#include "shell/commands.h"
#include "shell/registry.h"

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

void write_line(const cc::json &line) {
  std::string text = line.dump(-1, ' ', false, cc::json::error_handler_t::replace);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void answer(const cc::json &id, const shell::Outcome &outcome) {
  cc::json line;
  line["id"] = id;
  line["ok"] = outcome.ok;
  if (!outcome.ok) {
    line["error"] = outcome.error;
  } else if (outcome.bytes) {
    gchar *encoded = g_base64_encode(reinterpret_cast<const guchar *>(outcome.bytes->data()), outcome.bytes->size());
    line["bytes"] = encoded;
    g_free(encoded);
  } else {
    line["value"] = outcome.value;
  }
  write_line(line);
}

// Test-only requests, present only when the tests set CORVOCAST_TEST_HOOKS: an event and channel messages sent
// from a worker thread as a long command sends them, and a binary answer.
bool test_request(shell::App &app, const cc::json &id, const std::string &cmd, const cc::json &args) {
  static const bool enabled = cc::test_switches_on();
  if (!enabled || cmd.rfind("test_", 0) != 0) return false;
  if (cmd == "test_emit") {
    core::Fields in(args);
    std::string event = in.opt_str("event").value_or("test");
    cc::json payload = args.is_object() && args.contains("payload") ? args["payload"] : cc::json();
    int64_t channel = in.opt_i64("channel").value_or(-1);
    int64_t count = in.opt_i64("count").value_or(0);
    if (in.failed()) {
      app.post([id, reason = in.reason()] { answer(id, shell::Outcome::fail("bad request: " + reason)); });
      return true;
    }
    ++app.in_flight;
    app.pool().submit([&app, id, event, payload, channel, count] {
      app.emit(event, payload);
      for (int64_t i = 0; i < count; ++i) shell::send(shell::Channel{&app, channel}, "step", static_cast<float>(i));
      app.post([&app, id] {
        answer(id, shell::Outcome());
        --app.in_flight;
      });
    });
    return true;
  }
  if (cmd == "test_bytes") {
    app.post([id] { answer(id, shell::Outcome::binary(std::string("\0\1abc", 5))); });
    return true;
  }
  return false;
}

// One request line, read and parsed on the reader thread so a large one never holds up the main loop.
struct Request {
  cc::json id = nullptr;
  cc::Result<cc::json> body = cc::fail("");  // the request, or why the line is none
};

Request read_request(const std::string &text) {
  Request out;
  out.body = core::parse_strict(text);
  // The id of a request that is otherwise unreadable still goes back when it can be found; text that breaks the
  // reader's limits is not looked into at all.
  auto loose = out.body ? *out.body
                        : !core::over_limits(text) ? cc::json()
                                                   : cc::parse_json(text);
  if (loose.is_object() && loose.contains("id")) out.id = loose.at("id");
  return out;
}

// On the main loop, in the order the lines came.
void handle_request(shell::App &app, const Request &in) {
  cc::json id = in.id;
  // Refusals go through the main queue too, so quick requests are answered in their order.
  auto refuse = [&app, id](const std::string &error) {
    app.post([id, error] { answer(id, shell::Outcome::fail(error)); });
  };
  if (!in.body) return refuse("bad request: " + in.body.error());
  const cc::json &request = *in.body;
  core::Fields fields(request);
  std::string cmd = fields.str("cmd");
  if (fields.failed()) return refuse("bad request: " + fields.reason());
  cc::json args = request.value("args", cc::json::object());
  if (args.is_null()) args = cc::json::object();
  if (test_request(app, id, cmd, args)) return;
  if (!shell::dispatch_command(app, cmd, args, [id](const shell::Outcome &outcome) { answer(id, outcome); }))
    refuse(shell::not_found_text(cmd));
}

// Standard input as lines of at most the request size cap; a longer line is skipped to its end (never held
// whole) and answered as too large.
void read_requests(shell::App &app) {
  std::string line;
  bool oversized = false;
  auto finish = [&] {
    if (oversized) {
      Request refused;
      refused.body = cc::fail("request larger than " + std::to_string(core::kMaxRequestBytes) + " bytes");
      app.post([&app, refused] { handle_request(app, refused); });
    } else if (line.find_first_not_of(" \t\r") != std::string::npos) {
      app.post([&app, request = read_request(line)] { handle_request(app, request); });
    }
    line.clear();
    oversized = false;
  };
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(0, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (const char *at = buffer, *end = buffer + got; at < end;) {
      const char *newline = static_cast<const char *>(std::memchr(at, '\n', end - at));
      const char *stop = newline ? newline : end;
      if (!oversized) {
        if (line.size() + (stop - at) > core::kMaxRequestBytes) {
          oversized = true;
          line = std::string();
        } else {
          line.append(at, stop);
        }
      }
      if (!newline) break;
      finish();
      at = newline + 1;
    }
  }
  if (!line.empty() || oversized) finish();
}

}  // namespace

int main() {
  static shell::App app;  // lives until _Exit
  app.deliver_event = [](const std::string &event, const cc::json &payload) {
    cc::json line;
    line["event"] = event;
    line["payload"] = payload;
    write_line(line);
  };
  app.deliver_message = [](int64_t channel, const cc::json &message) {
    cc::json line;
    line["channel"] = channel;
    line["message"] = message;
    write_line(line);
  };
  shell::connect_recorder(app);
  shell::start_assistant_server(app);

  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  std::thread([] {
    read_requests(app);
    // End of input: wait for every running command, then leave the way the app does.
    app.post([] {
      g_timeout_add(10, [](gpointer) -> gboolean {
        if (app.in_flight.load() > 0) return G_SOURCE_CONTINUE;
        app.exit(0);
      }, nullptr);
    });
  }).detach();
  g_main_loop_run(loop);
  return 0;
}

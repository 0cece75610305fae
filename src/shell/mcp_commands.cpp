// The assistant server's commands: each reads what the registry handed it and calls the mcp module. Also the
// server's start from the setup hook and the removal of its connection file at exit.
#include "test_switches.h"
#include "shell/commands.h"

#include "mcp/check.h"
#include "mcp/rpc.h"
#include "mcp/server.h"
#include "mcp/settings.h"

#include <glib.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>

namespace shell {
namespace {

// Tests move the server to a free port and shorten the page's answer wait; only with the test hooks on.
void apply_test_settings() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (const char *port = cc::test_env("CORVOCAST_MCP_PORT")) {
      mcp::ServerConfig config = mcp::server_config();
      config.port = static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10));
      mcp::set_server_config(config);
    }
    if (const char *wait = cc::test_env("CORVOCAST_MCP_ANSWER_WAIT_MS")) {
      mcp::Waits waits;
      waits.answer = waits.long_answer = std::chrono::milliseconds(std::strtoll(wait, nullptr, 10));
      mcp::set_waits(waits);
    }
  });
}

mcp::App handle(App &app) {
  apply_test_settings();
  mcp::App h;
  h.emit = [&app](const std::string &event, const cc::json &payload) { app.emit(event, payload); };
  h.version = app.version();
  h.config_dir = [&app] { return app.config_folder(); };
  h.data_dir = [&app] { return app.data_folder(); };
  return h;
}

}  // namespace

void start_assistant_server(App &app) { mcp::start(handle(app)); }

void withdraw_assistant_server(App &app) { mcp::withdraw_at_exit(handle(app)); }

Outcome mcp_status(App &app) { return mcp::status(handle(app)); }

Outcome mcp_set_enabled(App &app, bool on) { return mcp::set_enabled(handle(app), on); }

Outcome mcp_set_chat_approval(App &app, bool on) { return mcp::set_chat_approval(handle(app), on); }

Outcome mcp_new_token(App &app) { return mcp::new_token(handle(app)); }

// The assistant bridge executable is not built on this platform; assistants that speak HTTP use the URL and the
// token of the connection file.
Outcome mcp_install(App &) { return Outcome::fail("err.mcpNoHelper"); }

Outcome mcp_check_audio(App &, const std::string &path) {
  try {
    return answer(mcp::check_audio(path));
  } catch (...) {
    return Outcome::fail("err.decodeFailed");
  }
}

namespace {
// Ids are whole numbers from 1; anything else waits nowhere.
bool call_id(double id) { return id >= 1 && id < 18446744073709551616.0 && std::floor(id) == id; }
}  // namespace

Outcome mcp_reply(App &, double id, bool ok, const cc::json &result) {
  if (call_id(id)) mcp::mcp_reply(static_cast<std::uint64_t>(id), ok, result);
  return nullptr;
}

Outcome mcp_claim(App &, double id) { return cc::json(call_id(id) && mcp::mcp_claim(static_cast<std::uint64_t>(id))); }

}  // namespace shell

// The online client's commands: read arguments, call the corvohub module, turn its result into an Outcome. Every
// body here runs on the worker pool except ch_cancel_login and ch_cancel_publish, which touch no keychain.
#include "test_switches.h"
#include "corvohub/account.h"
#include "corvohub/config.h"
#include "corvohub/integration.h"
#include "corvohub/login.h"
#include "shell/commands.h"
#include "shell/i18n.h"

#include <glib.h>

#include <cstdlib>
#include <mutex>

namespace shell {

namespace {

// The UI language and the program's version go into every request; set once on first use.
void configure(App &app) {
  static std::once_flag once;
  std::call_once(once, [&app] {
    corvohub::Config c = corvohub::config();
    c.lang = i18n::code(i18n::lang());
    c.user_agent = std::string(kProductName) + "/" + app.version();
    corvohub::set_config(std::move(c));
  });
}

// The shell's URL opener. With CORVOCAST_TEST_HOOKS set, CORVOCAST_TEST_URL_OPENER names a program that takes
// its place (the tests' stand-in browser); it is started with the address and not waited for.
corvohub::UrlOpener opener(App &app) {
  if (const char *program = cc::test_env("CORVOCAST_TEST_URL_OPENER")) {
    return [program = std::string(program)](const std::string &url) {
      gchar *argv[] = {const_cast<gchar *>(program.c_str()), const_cast<gchar *>(url.c_str()), nullptr};
      GError *error = nullptr;
      gboolean started = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error);
      g_clear_error(&error);
      return started == TRUE;
    };
  }
  return [&app](const std::string &url) { return app.open_url && app.open_url(url); };
}

}  // namespace

Outcome ch_login(App &app, const cc::CancelToken &job) {
  configure(app);
  return answer(corvohub::login(opener(app), job));
}

Outcome ch_cancel_login(App &) {
  corvohub::cancel_login();
  return Outcome(nullptr);
}

Outcome ch_logout(App &app) {
  configure(app);
  corvohub::logout();
  return Outcome(nullptr);
}

Outcome ch_account(App &app, bool refresh) {
  configure(app);
  return Outcome(corvohub::account(refresh));
}

Outcome ch_refresh_if_due(App &app) {
  configure(app);
  return Outcome(corvohub::refresh_if_due());
}

Outcome ch_select_workspace(App &app, const std::string &id) {
  configure(app);
  return answer(corvohub::select_workspace(id));
}

Outcome ch_list_shows(App &app) {
  configure(app);
  return answer(corvohub::list_shows());
}

Outcome ch_write_text(App &app, const std::string &transcript, Opt show_id, Opt working_title) {
  configure(app);
  return answer(corvohub::write_text(transcript, show_id, working_title));
}

Outcome ch_publish_episode(App &app, const cc::json &req, const cc::CancelToken &job) {
  auto read = corvohub::read_publish_req(req);
  if (!read) return Outcome::fail("invalid args `req` for command `ch_publish_episode`: " + read.error());
  configure(app);
  return answer(
      corvohub::publish(*read, [&app](const cc::json &payload) { app.emit("ch-progress", payload); }, job));
}

Outcome ch_cancel_publish(App &) {
  corvohub::cancel_publish();
  return Outcome(nullptr);
}

}  // namespace shell

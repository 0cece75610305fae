// The self-update commands and the update thread: thin wrappers that hand the application's configuration and
// its "app-update" event to the module.
#include "app_update/check.h"
#include "app_update/config.h"
#include "app_update/install.h"
#include "shell/commands.h"
#include "shell/i18n.h"

#include <cstdio>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

namespace shell {

namespace {

app_update::Config config_for(App &app) {
  return app_update::product_config(app.version(), i18n::code(i18n::lang()));
}

void run_update_check(App &app, bool requested) {
  app_update::run_check(app_update::process_status(), config_for(app), requested,
                        [&app](const app_update::UpdateState &state) { app.emit("app-update", state.to_json()); });
}

}  // namespace

Outcome check_for_updates(App &app) {
  app.pool().submit([&app] { check_updates_now(app); });
  return nullptr;
}

Outcome updates_supported(App &app) { return self_updating(app); }

bool self_updating(App &app) { return app_update::self_updating(config_for(app)); }

Outcome is_appstore(App &) { return false; }

void check_updates_now(App &app) { run_update_check(app, true); }

void abandon_update() { app_update::discard_unpacking(); }

void start_update_thread(App &app) {
  app_update::process_status();
  // An install that cannot update itself (a distribution's package, a folder the user cannot write) is never
  // checked for: its menu item is disabled, and nothing could come of the answer.
  if (!self_updating(app)) return;
  try {
    std::thread([&app] {
      app_update::run_schedule(
          [](std::chrono::seconds pause) {
            std::this_thread::sleep_for(pause);
            return true;
          },
          [&app] {
            // The check runs on the worker pool; the next pause counts from its end.
            auto done = std::make_shared<std::promise<void>>();
            auto ended = done->get_future();
            app.pool().submit([&app, done] {
              run_update_check(app, false);
              done->set_value();
            });
            ended.wait();
          });
    }).detach();
  } catch (const std::system_error &) {
    std::fprintf(stderr, "[app_update] cannot start the update thread\n");
    app.exit(101);
  }
}

}  // namespace shell

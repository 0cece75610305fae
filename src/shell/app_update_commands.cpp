// The self-update commands and the update thread: thin wrappers that hand the application's configuration and
// its "app-update" event to the module.
#include "app_update/check.h"
#include "app_update/config.h"
#include "shell/commands.h"
#include "shell/i18n.h"

#include <cstdio>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

namespace app_update {

namespace {

Config config_for(shell::App &app) { return product_config(app.version(), i18n::code(i18n::lang())); }

void run(shell::App &app, bool requested) {
  run_check(process_status(), config_for(app), requested,
            [&app](const UpdateState &state) { app.emit("app-update", state.to_json()); });
}

}  // namespace

Outcome check_for_updates(shell::App &app) {
  app.pool().submit([&app] { check_now(app); });
  return nullptr;
}

Outcome updates_supported(shell::App &app) { return self_updating(config_for(app)); }

Outcome is_appstore(shell::App &) { return false; }

void check_now(shell::App &app) { run(app, true); }

void start(shell::App &app) {
  process_status();
  try {
    std::thread([&app] {
      run_schedule(
          [](std::chrono::seconds pause) {
            std::this_thread::sleep_for(pause);
            return true;
          },
          [&app] {
            // The check runs on the worker pool; the next pause counts from its end.
            auto done = std::make_shared<std::promise<void>>();
            auto ended = done->get_future();
            app.pool().submit([&app, done] {
              run(app, false);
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

}  // namespace app_update

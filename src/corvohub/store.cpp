#include "corvohub/store.h"

#include "corvohub/config.h"
#include "corvohub/http.h"

#include "bundle_id.h"

#include <glib.h>
#include <libsecret/secret.h>

#include <cstdio>

namespace corvohub {

namespace {

const SecretSchema kSchema = {CC_BUNDLE_ID ".HubAccount",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// A refreshed record whose write failed. The service has already rotated the refresh token, so the one in the
// keyring no longer works: this copy keeps the session signed in until a write succeeds or the program ends.
std::mutex g_unsaved_lock;
std::optional<Stored> g_unsaved;

void set_unsaved(std::optional<Stored> record) {
  std::lock_guard<std::mutex> hold(g_unsaved_lock);
  g_unsaved = std::move(record);
}

// The keyring talks D-Bus and may wait on the bus: never on the thread that runs the window's main loop.
bool on_main_thread() {
  if (g_main_context_is_owner(g_main_context_default())) {
    std::fputs("[corvohub] keychain access refused on the main thread\n", stderr);
    return true;
  }
  return false;
}

// A session bus to reach the Secret Service on: the address in the environment or the user's bus socket. Without
// one the keyring is absent; the D-Bus library would otherwise start a bus of its own through X11 autolaunch.
bool session_bus() {
  const char *address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char *runtime = g_getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  gchar *socket = g_build_filename(runtime, "bus", nullptr);
  bool present = g_file_test(socket, G_FILE_TEST_EXISTS);
  g_free(socket);
  return present;
}

// Whether the keyring may be called from this thread, and is there at all.
bool keyring_reachable() {
  if (on_main_thread()) return false;
  if (session_bus()) return true;
  std::fputs("[corvohub] no session bus: the Secret Service is not available\n", stderr);
  return false;
}

void log_error(const char *what, GError *error) {
  if (!error) return;
  std::fprintf(stderr, "[corvohub] keychain %s failed: %s\n", what, error->message);
  g_error_free(error);
}

}  // namespace

std::mutex &account_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<Stored> stored_read() {
  {
    std::lock_guard<std::mutex> hold(g_unsaved_lock);
    if (g_unsaved) return g_unsaved;
  }
  if (!keyring_reachable()) return std::nullopt;
  const Config cfg = config();
  GError *error = nullptr;
  gchar *secret = secret_password_lookup_sync(&kSchema, nullptr, &error, "service", cfg.keychain_service.c_str(),
                                              "account", kKeychainAccount, nullptr);
  if (!secret) {
    log_error("read", error);
    return std::nullopt;
  }
  std::optional<Stored> record = stored_from_text(secret);
  secret_password_free(secret);
  return record;
}

cc::Status stored_write(const Stored &record) {
  if (!keyring_reachable()) return cc::fail("chErr.keychain");
  auto text = stored_to_text(record);
  if (!text) return cc::fail("chErr.keychain");
  const Config cfg = config();
  GError *error = nullptr;
  // Storing under the same attributes replaces the item's secret.
  gboolean stored = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, "Corvo Hub account",
                                               text->c_str(), nullptr, &error, "service",
                                               cfg.keychain_service.c_str(), "account", kKeychainAccount, nullptr);
  if (!stored) {
    log_error("write", error);
    return cc::fail("chErr.keychain");
  }
  set_unsaved(std::nullopt);
  return {};
}

void stored_delete() {
  set_unsaved(std::nullopt);
  if (!keyring_reachable()) return;
  const Config cfg = config();
  GError *error = nullptr;
  secret_password_clear_sync(&kSchema, nullptr, &error, "service", cfg.keychain_service.c_str(), "account",
                             kKeychainAccount, nullptr);
  if (error) log_error("delete", error);
}

void sign_out_local(Stored &record) { record = Stored{}; }

cc::Status fresh(Stored &record) {
  if (record.refresh_token.empty()) return cc::fail("chErr.signedOut");
  if (record.expires_at > add_saturating(now_secs(), 90)) return {};

  auto http = client();
  if (!http) return http.failure();
  Request request;
  request.method = "POST";
  request.url = config().api_host + "/oauth/token";
  set_timeout(request, 30000);
  set_form(request, {{"grant_type", "refresh_token"},
                     {"refresh_token", record.refresh_token},
                     {"client_id", record.client_id.empty() ? kClientId : record.client_id}});
  Exchange ex = http->send(request);
  if (!ex.status_arrived) return cc::fail("chErr.network");
  const long status = ex.response.status;
  if (status == 400 || status == 401) {
    sign_out_local(record);
    if (!stored_write(record)) {
      set_unsaved(record);  // the refused token must not come back from memory either
      return cc::fail("chErr.keychain");
    }
    return cc::fail("chErr.signedOut");
  }
  if (status < 200 || status > 299) {
    std::fprintf(stderr, "[corvohub] refresh answered HTTP %ld; trying again later\n", status);
    return cc::fail("chErr.network");
  }
  if (ex.ended != Ended::Complete) return cc::fail("chErr.server");
  auto token = read_token_resp(ex.response.body);
  if (!token) return cc::fail("chErr.server");
  record.access_token = token->access_token;
  record.refresh_token = token->refresh_token;
  record.expires_at = add_saturating(now_secs(), token->expires_in);
  if (auto written = stored_write(record); !written) {
    set_unsaved(record);
    return written;
  }
  return {};
}

cc::Result<Stored> authed() {
  std::lock_guard<std::mutex> hold(account_lock());
  auto record = stored_read();
  if (!record) return cc::fail("chErr.signedOut");
  if (auto ok = fresh(*record); !ok) return ok.failure();
  return *record;
}

}  // namespace corvohub

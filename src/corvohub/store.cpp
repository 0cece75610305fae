#include "corvohub/store.h"

#include "corvohub/config.h"
#include "corvohub/http.h"

#include "bundle_id.h"
#include "secret_service.h"

#include <cstdio>

namespace corvohub {

namespace {

// The online account's item: service = the configured keychain service, account = kKeychainAccount.
cc::KeyringItem account_item() {
  return {CC_BUNDLE_ID ".HubAccount", config().keychain_service, kKeychainAccount};
}

// A refreshed record whose write failed. The service has already rotated the refresh token, so the one in the
// keyring no longer works: this copy keeps the session signed in until a write succeeds or the program ends.
std::mutex g_unsaved_lock;
std::optional<Stored> g_unsaved;

void set_unsaved(std::optional<Stored> record) {
  std::lock_guard<std::mutex> hold(g_unsaved_lock);
  g_unsaved = std::move(record);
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
  const auto secret = cc::keyring_read(account_item());
  if (!secret) return std::nullopt;
  return stored_from_text(*secret);
}

cc::Status stored_write(const Stored &record) {
  auto text = stored_to_text(record);
  if (!text) return cc::fail("chErr.keychain");
  if (!cc::keyring_store(account_item(), "Corvo Hub account", *text)) return cc::fail("chErr.keychain");
  set_unsaved(std::nullopt);
  return {};
}

void stored_delete() {
  set_unsaved(std::nullopt);
  (void)cc::keyring_delete(account_item());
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

#include "corvohub/store.h"

#include "corvohub/config.h"
#include "corvohub/http.h"

#include "app_folders.h"
#include "bundle_id.h"
#include "secret_service.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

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

// What the keyring holds, passing by the unsaved copy.
std::optional<Stored> keyring_record() {
  const auto secret = cc::keyring_read(account_item());
  if (!secret) return std::nullopt;
  return stored_from_text(*secret);
}

std::mutex &local_account_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::string AccountLock::path() {
  auto folder = cc::runtime_dir();
  if (!folder) folder = cc::app_data_dir();
  if (!folder) return "";
  return *folder + "/" CC_BUNDLE_ID ".hub-account.lock";
}

AccountLock::AccountLock() : local_(local_account_lock()) {
  const std::string file = path();
  if (!file.empty()) fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    std::fprintf(stderr, "[corvohub] no account lock file (%s): other processes are not held off\n",
                 file.empty() ? "no runtime folder" : std::strerror(errno));
    return;
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    std::fprintf(stderr, "[corvohub] account lock refused: %s\n", std::strerror(errno));
    break;
  }
}

AccountLock::~AccountLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the flock
}

std::optional<Stored> stored_read() {
  {
    std::lock_guard<std::mutex> hold(g_unsaved_lock);
    if (g_unsaved) return g_unsaved;
  }
  return keyring_record();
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

cc::Status keyring_ready() {
  cc::KeyringItem probe = account_item();
  probe.account += ".check";
  if (!cc::keyring_can_store(probe)) return cc::fail("chErr.keychain");
  return {};
}

void sign_out_local(Stored &record) { record = Stored{}; }

namespace {

cc::Status refresh_tokens(Stored &record, bool may_adopt) {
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
    // Refused: when the keyring meanwhile holds another sign-in, another process has rotated the token (one that
    // read the record before our write, or kept no lock of ours); that sign-in is the live one.
    if (may_adopt) {
      auto now_stored = keyring_record();
      if (now_stored && !now_stored->refresh_token.empty() && now_stored->refresh_token != record.refresh_token) {
        set_unsaved(std::nullopt);
        record = *now_stored;
        return refresh_tokens(record, false);
      }
    }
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

}  // namespace

cc::Status fresh(Stored &record) { return refresh_tokens(record, true); }

cc::Result<Stored> authed() {
  AccountLock hold;
  auto record = stored_read();
  if (!record) return cc::fail("chErr.signedOut");
  if (auto ok = fresh(*record); !ok) return ok.failure();
  return *record;
}

cc::Result<Stored> authed(const cc::CancelToken &job) {
  if (job.cancelled()) return cc::fail("err.cancelled");
  struct Shared {
    std::mutex lock;
    std::condition_variable done;
    std::optional<cc::Result<Stored>> result;
    bool cancelled = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared] {
    auto result = authed();
    std::lock_guard<std::mutex> hold(shared->lock);
    shared->result = std::move(result);
    shared->done.notify_all();
  }).detach();
  cc::CancelWatch watch(job, [shared] {
    std::lock_guard<std::mutex> hold(shared->lock);
    shared->cancelled = true;
    shared->done.notify_all();
  });
  std::unique_lock<std::mutex> hold(shared->lock);
  shared->done.wait(hold, [&] { return shared->result || shared->cancelled; });
  if (shared->result) return *shared->result;
  return cc::fail("err.cancelled");
}

}  // namespace corvohub

// Browser sign-in: an OAuth 2.0 authorisation-code flow with PKCE (S256) whose redirect comes back to a listener
// on 127.0.0.1 with a system-chosen port; then the code exchange, the new stored record and an account refresh.
// Also the sign-out (revocation and removal of the stored record).
//
// Process-wide state: the sign-in slot (login_jobs()): a sign-in takes its ticket when its request arrives; a newer
// sign-in or cancel_login() cancels it, which ends it while it waits for the browser.
#pragma once

#include "cancel.h"
#include "json.h"
#include "result.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace corvohub {

// n bytes from the system's secure generator, base64url without padding.
std::string random_urlsafe(size_t n);
// base64url (no padding) of the SHA-256 of the verifier's text.
std::string code_challenge(const std::string &verifier);

// The page the browser is shown after the redirect, in the UI language ("sv" or "en").
std::string callback_page(bool code_received, const std::string &lang);

// The redirect's query: the code, "chErr.state" (no state, or not exactly the expected one) or "chErr.cancelled"
// (an error parameter, or no code).
cc::Result<std::string> read_callback(const std::string &query, const std::string &expected_state);

// Opens a web address without waiting for the browser; false when it cannot be opened.
using UrlOpener = std::function<bool(const std::string &url)>;

// Opens "/oauth/authorize" with the sign-in's query. "chErr.server" when the address cannot be formed,
// "chErr.browser" when the opener fails.
cc::Status open_authorize(const UrlOpener &open, const std::string &redirect_uri, const std::string &state,
                          const std::string &challenge);

// Serves the listener until the redirect to `path` arrives (the code or the callback's key), `deadline` passes
// ("chErr.timeout"), `wake_fd` becomes readable ("chErr.cancelled") or accepting fails ("chErr.callback").
// Connections are served side by side, each given 10 s to send its request head (in as many pieces as it likes), so
// idle ones never hold up the redirect.
cc::Result<std::string> loopback_code(int listener, const std::string &path, const std::string &state, int port,
                                      int wake_fd, std::chrono::steady_clock::time_point deadline);

// The slot of sign-ins: the command takes a sign-in's ticket when its request arrives.
cc::JobSlot &login_jobs();

// The whole sign-in: the AccountStatus, or one error key. `job` is its ticket (a fresh one unless the request took
// it on arrival); while the sign-in waits for the browser, a cancel of it ends it with "chErr.cancelled", also one
// that came before the sign-in started, and so does a newer sign-in.
cc::Result<cc::json> login(const UrlOpener &open, const cc::CancelToken &job = login_jobs().take());
// Cancels every sign-in asked for so far (the waiting one ends with "chErr.cancelled"); nothing when none waits.
void cancel_login();
// Revokes the stored refresh token (8 s, outcome ignored) and removes the stored record.
void logout();

}  // namespace corvohub

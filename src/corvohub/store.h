// The stored sign-in: one record in the Secret Service (libsecret; service = the bundle identifier, account =
// "corvo-hub-account-v1"), read afresh by every operation. There is no plaintext fallback: without a Secret
// Service a write fails with "chErr.keychain" and a read finds nothing. Keychain calls are refused on the thread
// that owns the default main context (the GTK main thread); commands call them from the worker pool.
//
// Process-wide state:
//  - AccountLock: ACCOUNT_LOCK, held by every read-modify-write of the record (including the requests inside a
//    token refresh), so concurrent requests that find the token due refresh it once. It reaches across processes:
//    the window and the command host share the one keyring item, and the refresh token works only once.
//  - a record whose rotated refresh token could not be stored, kept in memory for the session (see store.cpp).
#pragma once

#include "cancel.h"
#include "result.h"
#include "corvohub/record.h"

#include <mutex>
#include <optional>
#include <string>

namespace corvohub {

inline constexpr const char *kKeychainAccount = "corvo-hub-account-v1";

// Holds ACCOUNT_LOCK while it lives: this process's mutex, then an exclusive flock on "<bundle id>.hub-account.lock"
// in the runtime folder (the data folder without one) that every process of the user takes. Blocks until both are
// held. Without a lock file (no such folder) only the mutex is held; that is logged.
class AccountLock {
 public:
  AccountLock();
  ~AccountLock();
  AccountLock(const AccountLock &) = delete;
  AccountLock &operator=(const AccountLock &) = delete;

  // The lock file's path; empty when there is no folder for it.
  static std::string path();

 private:
  std::unique_lock<std::mutex> local_;
  int fd_ = -1;
};

// Blocking (Secret Service over D-Bus). None: no item, any keychain error, or data that is no readable record.
std::optional<Stored> stored_read();
// "chErr.keychain" when the record cannot be serialised or stored.
cc::Status stored_write(const Stored &record);
// Removes the item; the outcome is ignored.
void stored_delete();
// "chErr.keychain" unless the keyring takes an item now (a throw-away one beside the record, removed again).
cc::Status keyring_ready();

// Replaces the record by the empty record (signed out). Does not write.
void sign_out_local(Stored &record);

// With AccountLock held: refreshes the tokens at "/oauth/token" when the access token expires within 90 s
// (a caller forces it with expires_at = 0) and writes the record. A refused refresh reads the keyring again: when
// it holds another sign-in (another process rotated the token), that record is taken and made usable instead.
// "chErr.signedOut" for an empty refresh token or a refused refresh of the stored token (the stored record is then
// the empty one), "chErr.network" for transport trouble and other statuses, "chErr.server" for an unreadable
// answer, "chErr.keychain" when the new record cannot be stored.
cc::Status fresh(Stored &record);

// Takes AccountLock, reads the record and makes its access token usable: the record, or an error key.
cc::Result<Stored> authed();
// The same for a job that can be cancelled: the cancel ends the wait at once with "err.cancelled", while the lock
// and a refresh already under way run to their end on their own thread, so a rotated token still reaches the
// keyring.
cc::Result<Stored> authed(const cc::CancelToken &job);

}  // namespace corvohub

// The stored sign-in: one record in the Secret Service (libsecret; service = the bundle identifier, account =
// "corvo-hub-account-v1"), read afresh by every operation. There is no plaintext fallback: without a Secret
// Service a write fails with "chErr.keychain" and a read finds nothing. Keychain calls are refused on the thread
// that owns the default main context (the GTK main thread); commands call them from the worker pool.
//
// Process-wide state:
//  - account_lock(): ACCOUNT_LOCK, held by every read-modify-write of the record (including the requests inside a
//    token refresh), so concurrent requests that find the token due refresh it once.
//  - a record whose rotated refresh token could not be stored, kept in memory for the session (see store.cpp).
#pragma once

#include "result.h"
#include "corvohub/record.h"

#include <mutex>
#include <optional>

namespace corvohub {

inline constexpr const char *kKeychainAccount = "corvo-hub-account-v1";

std::mutex &account_lock();

// Blocking (Secret Service over D-Bus). None: no item, any keychain error, or data that is no readable record.
std::optional<Stored> stored_read();
// "chErr.keychain" when the record cannot be serialised or stored.
cc::Status stored_write(const Stored &record);
// Removes the item; the outcome is ignored.
void stored_delete();

// Replaces the record by the empty record (signed out). Does not write.
void sign_out_local(Stored &record);

// With account_lock() held: refreshes the tokens at "/oauth/token" when the access token expires within 90 s
// (a caller forces it with expires_at = 0) and writes the record. "chErr.signedOut" for an empty refresh token or
// a refused refresh (the stored record is then the empty one), "chErr.network" for transport trouble and other
// statuses, "chErr.server" for an unreadable answer, "chErr.keychain" when the new record cannot be stored.
cc::Status fresh(Stored &record);

// Takes account_lock(), reads the record and makes its access token usable: the record, or an error key.
cc::Result<Stored> authed();

}  // namespace corvohub

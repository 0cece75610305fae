// The JSON-RPC side of the assistant server: the handshake, ping, the tool list, and tool calls relayed to the
// page as "mcp-call" events that the page answers with the command `mcp_reply`.
//
// Process-wide state (rpc.cpp): `EDIT_LOCK` (one editing tool call at a time, waiters in arrival order; `cancel`
// passes it, so it reaches the job the editing call is waiting for),
// `NEXT_CALL` (atomic, from 1), `PENDING` (mutex-guarded map of calls waiting for their answer, each marked once
// the page has claimed it), `PAGE` (the job slot whose tickets a page reset cancels), `IN_FLIGHT` (mutex-guarded:
// the tool calls being answered, by their client's session and JSON-RPC id, so that a "notifications/cancelled"
// reaches them and no other client's call of the same id).
//
// A call the assistant has given up on never acts: the page claims each call (`mcp_claim`) before it carries it
// out, and a call that was withdrawn first (its client closed the connection or cancelled it, or the wait for the
// page ended) is no longer there to claim.
#pragma once

#include "mcp/app.h"

#include "cancel.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace mcp {

inline constexpr const char *kDefaultProtocol = "2025-06-18";
inline constexpr const char *kStillStarting = "CorvoCast is still starting. Try again in a moment.";
inline constexpr const char *kBusy = "CorvoCast is busy with another AI edit. Try again when it has finished.";
inline constexpr const char *kNoAnswer = "CorvoCast didn't answer in time. Call get_status to see what it is doing.";
inline constexpr const char *kPageReset =
    "CorvoCast's window reloaded before it answered, so this call was lost. Call get_episode to see where the episode "
    "stands.";

// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}
cc::json rpc_error(const cc::json &id, std::int64_t code, const std::string &message);

inline constexpr const char *kWithdrawn =
    "The call was withdrawn before CorvoCast carried it out (the assistant cancelled it or went away). Nothing was "
    "changed.";

// How a request is withdrawn: the transport takes `token` from `slot` before it watches the connection, and
// cancels the slot when the client closes it. A "notifications/cancelled" sent in the same `session` (the client's
// "Mcp-Session-Id"; empty for a client that sends none) cancels the same slot: every client numbers its requests
// from 0, so an id alone would also withdraw another client's call.
struct Withdrawal {
  cc::JobSlot *slot = nullptr;
  cc::CancelToken token;
  std::string session;
};

// Answers one message; none for a notification (no "id" key, or not an object at all). A "notifications/cancelled"
// withdraws the tool calls in flight under its requestId in the session of `gone`; a tool call also withdraws
// itself when `gone` is cancelled.
std::optional<cc::json> dispatch(const cc::json &message);
std::optional<cc::json> dispatch(const cc::json &message, const Withdrawal &gone);

// Relays one tool call to the page and waits for its answer: (ok, text for the assistant). When `abandoned` is
// cancelled before the page has claimed the call, the call leaves the wait for the edit lock or for the page and
// answers `kWithdrawn`; once claimed, its answer is awaited as usual.
std::pair<bool, std::string> call_page(const std::string &name, const cc::json &arguments,
                                       const cc::CancelToken &abandoned = {});

// The page is about to carry out call `id`: true while the call still waits for it (it is then marked claimed and
// no longer withdrawn), false when nobody waits any more: the page then drops the call without acting.
bool mcp_claim(std::uint64_t id);

// Completes the call waiting under `id`; an id nobody waits for is ignored.
void mcp_reply(std::uint64_t id, bool ok, const cc::json &result);

// The page that was asked is gone (the window reset it): every call waiting for an answer fails at once with
// `kPageReset`, which also frees the edit lock its call held. Calls still waiting for the lock go to the new page.
void fail_waiting_calls();

// How long a call waits for the page (60 s, 1800 s for the long tools) and for the edit lock (30 s). Tests shorten
// them; the program never calls this.
struct Waits {
  std::chrono::milliseconds answer{60000};
  std::chrono::milliseconds long_answer{1800000};
  std::chrono::milliseconds edit_lock{30000};
};
void set_waits(const Waits &waits);

}  // namespace mcp

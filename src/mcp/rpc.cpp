#include "mcp/rpc.h"

#include "mcp/catalogue.h"
#include "mcp/episode_text.h"
#include "mcp/import_path.h"

#include "cancel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>

namespace mcp {
namespace {

const char *const kInstructions =
    "CorvoCast is the podcast app open on this computer. You work in the episode she sees: every change shows live "
    "and can be undone (tool `undo`). Times are seconds on the original take. Workflow: 1) `get_episode` to see the "
    "take, the episode text, the sound choice, the shows. 2) `get_transcript` (on this computer) to read what is "
    "said. 3) `set_trim` to cut silence or chatter at the start and end, `set_sound` to choose how much the sound is "
    "cleaned, `set_episode_text` (or `write_with_ai`) for title, description and show notes. 4) `check_audio` "
    "measures loudness, peaks, noise floor and silences \u2014 you can't hear the audio, so check it. 5) `export` "
    "saves the finished episode file; `publish_to_corvo` publishes or drafts it and always asks for her approval "
    "first. You can't start a recording; she records herself. Prefer few, deliberate edits and tell her what you "
    "changed.";

using Answer = std::pair<bool, cc::json>;

enum class Acquired { yes, timed_out, withdrawn };

// A lock handed out in arrival order; a waiter that gives up, or whose call is withdrawn, leaves the queue.
class FifoLock {
 public:
  Acquired acquire(std::chrono::milliseconds limit, const cc::CancelToken &abandoned) {
    // Registered before the lock is taken: a wake that runs at once takes the lock itself.
    cc::CancelWatch watch(abandoned, [this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    queue_.push_back(ticket);
    changed_.wait_for(lock, limit, [&] { return abandoned.cancelled() || (!held_ && queue_.front() == ticket); });
    const bool withdrawn = abandoned.cancelled();
    const bool got = !withdrawn && !held_ && queue_.front() == ticket;
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    if (got) held_ = true;
    changed_.notify_all();
    return got ? Acquired::yes : withdrawn ? Acquired::withdrawn : Acquired::timed_out;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::uint64_t> queue_;
  std::uint64_t next_ticket_ = 0;
  bool held_ = false;
};

// A call waiting for the page's answer; `claimed` once the page has begun to carry it out.
struct Waiting {
  std::promise<Answer> promise;
  bool claimed = false;
};

FifoLock EDIT_LOCK;
std::atomic<std::uint64_t> NEXT_CALL{1};
std::mutex PENDING_LOCK;
std::map<std::uint64_t, Waiting> PENDING;
// Tool calls being answered, by their client's session and the compact text of their JSON-RPC id: the slots their
// withdrawal cancels.
using InFlightKey = std::pair<std::string, std::string>;
std::mutex IN_FLIGHT_LOCK;
std::multimap<InFlightKey, cc::JobSlot *> IN_FLIGHT;
// One ticket per relayed call, taken before the page is asked; a reset of the page cancels every ticket so far.
cc::JobSlot PAGE;
std::mutex WAITS_LOCK;
Waits WAITS;

// The read-only tools, and `cancel`, which must reach the running export or publish whose call holds the lock.
bool passes_edit_lock(const std::string &name) {
  return name == "get_episode" || name == "get_status" || name == "check_audio" || name == "cancel";
}
bool long_running(const std::string &name) {
  return name == "export" || name == "write_with_ai" || name == "get_transcript" || name == "publish_to_corvo";
}

Waits waits() {
  std::lock_guard lock(WAITS_LOCK);
  return WAITS;
}

// Ends the wait of call `id` with `kWithdrawn` unless the page has claimed it already.
void withdraw(std::uint64_t id) {
  std::promise<Answer> promise;
  {
    std::lock_guard lock(PENDING_LOCK);
    auto it = PENDING.find(id);
    if (it == PENDING.end() || it->second.claimed) return;
    promise = std::move(it->second.promise);
    PENDING.erase(it);
  }
  promise.set_value({false, cc::json(kWithdrawn)});
}

// A tool call is listed under its session and JSON-RPC id while it is answered.
class InFlight {
 public:
  InFlight(const std::string &session, const cc::json &id, cc::JobSlot *slot) : key_(session, id.dump()), slot_(slot) {
    std::lock_guard lock(IN_FLIGHT_LOCK);
    at_ = IN_FLIGHT.emplace(key_, slot_);
  }
  ~InFlight() {
    std::lock_guard lock(IN_FLIGHT_LOCK);
    IN_FLIGHT.erase(at_);
  }
  InFlight(const InFlight &) = delete;
  InFlight &operator=(const InFlight &) = delete;

 private:
  InFlightKey key_;
  cc::JobSlot *slot_;
  std::multimap<InFlightKey, cc::JobSlot *>::iterator at_;
};

// "notifications/cancelled" {requestId}: the assistant no longer waits for that request. Clients share the token
// but each numbers its own requests, so only the calls under that id in the sender's session are withdrawn (a
// client without a session id shares the empty one with every other such client).
void cancel_request(const cc::json &params, const std::string &session) {
  if (!params.is_object() || !params.contains("requestId")) return;
  const InFlightKey key(session, params["requestId"].dump());
  std::lock_guard lock(IN_FLIGHT_LOCK);
  auto [from, to] = IN_FLIGHT.equal_range(key);
  for (auto it = from; it != to; ++it) it->second->cancel();
}

}  // namespace

void set_waits(const Waits &w) {
  std::lock_guard lock(WAITS_LOCK);
  WAITS = w;
}

cc::json rpc_error(const cc::json &id, std::int64_t code, const std::string &message) {
  return ascending_keys(cc::json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}});
}

std::optional<cc::json> dispatch(const cc::json &message) { return dispatch(message, Withdrawal{}); }

std::optional<cc::json> dispatch(const cc::json &message, const Withdrawal &gone) {
  if (message.is_object() && !message.contains("id") && message.contains("method") &&
      message["method"] == "notifications/cancelled") {
    cancel_request(message.contains("params") ? message["params"] : cc::json(), gone.session);
    return std::nullopt;
  }
  if (!message.is_object() || !message.contains("id")) return std::nullopt;
  const cc::json &id = message["id"];
  const std::string method = message.contains("method") && message["method"].is_string()
                                 ? message["method"].get<std::string>()
                                 : std::string();
  const cc::json params = message.contains("params") ? message["params"] : cc::json();

  cc::json result;
  if (method == "ping") {
    result = cc::json::object();
  } else if (method == "initialize") {
    auto handle = app();
    cc::json version = params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()
                           ? params["protocolVersion"]
                           : cc::json(kDefaultProtocol);
    result = cc::json{{"capabilities", {{"tools", {{"listChanged", false}}}}},
                      {"instructions", kInstructions},
                      {"protocolVersion", version},
                      {"serverInfo",
                       {{"name", "corvocast"}, {"title", "CorvoCast"}, {"version", handle ? handle->version : ""}}}};
  } else if (method == "tools/list") {
    result = cc::json{{"tools", tools()}};
  } else if (method == "tools/call") {
    std::string name;
    cc::json arguments = cc::json::object();
    if (params.is_object()) {
      if (params.contains("name") && params["name"].is_string()) name = params["name"].get<std::string>();
      if (params.contains("arguments")) arguments = params["arguments"];
    }
    if (!is_tool(name)) return rpc_error(id, -32602, "unknown tool: " + name);
    cc::Status admitted;
    if (name == "import_audio") {
      const bool text = arguments.is_object() && arguments.contains("path") && arguments["path"].is_string();
      admitted = check_import(text ? arguments["path"].get<std::string>() : std::string(), home_folder());
    } else if (name == "set_episode_text") {
      admitted = check_episode_text(arguments);
    }
    // Withdrawn when its client closes the connection (the transport cancels `gone`) or cancels this request.
    cc::JobSlot own;
    cc::JobSlot &abandon = gone.slot ? *gone.slot : own;
    const cc::CancelToken abandoned = gone.slot ? gone.token : own.take();
    InFlight listed(gone.session, id, &abandon);
    auto [ok, text] =
        admitted ? call_page(name, arguments, abandoned) : std::pair<bool, std::string>(false, admitted.error());
    result = cc::json{{"content", cc::json::array({cc::json{{"text", text}, {"type", "text"}}})}, {"isError", !ok}};
  } else {
    return rpc_error(id, -32601, "method not found: " + method);
  }
  return ascending_keys(cc::json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

std::pair<bool, std::string> call_page(const std::string &name, const cc::json &arguments,
                                       const cc::CancelToken &abandoned) {
  auto handle = app();
  if (!handle) return {false, kStillStarting};
  const Waits w = waits();
  const bool locks = !passes_edit_lock(name);
  if (locks) {
    const Acquired got = EDIT_LOCK.acquire(w.edit_lock, abandoned);
    if (got == Acquired::timed_out) return {false, kBusy};
    if (got == Acquired::withdrawn) return {false, kWithdrawn};
  }
  struct Unlock {
    bool active;
    ~Unlock() {
      if (active) EDIT_LOCK.release();
    }
  } unlock{locks};

  const std::uint64_t id = NEXT_CALL.fetch_add(1);
  std::future<Answer> answer;
  {
    std::lock_guard lock(PENDING_LOCK);
    Waiting waiting;
    answer = waiting.promise.get_future();
    PENDING.insert_or_assign(id, std::move(waiting));
  }
  const cc::CancelToken asked = PAGE.take();
  cc::CancelWatch reset(asked, [id] { mcp_reply(id, false, cc::json(kPageReset)); });
  cc::CancelWatch given_up(abandoned, [id] { withdraw(id); });
  if (handle->emit && !abandoned.cancelled())
    handle->emit("mcp-call", ascending_keys(cc::json{{"arguments", arguments}, {"id", id}, {"name", name}}));

  const auto limit = long_running(name) ? w.long_answer : w.answer;
  bool arrived = answer.wait_for(limit) == std::future_status::ready;
  Answer value;
  if (arrived) {
    try {
      value = answer.get();
    } catch (const std::future_error &) {
      arrived = false;  // the channel closed without a value
    }
  }
  if (!arrived) {
    std::lock_guard lock(PENDING_LOCK);
    PENDING.erase(id);
    return {false, kNoAnswer};
  }
  const cc::json &result = value.second;
  return {value.first, result.is_string()
                           ? result.get<std::string>()
                           : ascending_keys(result).dump(2, ' ', false, cc::json::error_handler_t::replace)};
}

void mcp_reply(std::uint64_t id, bool ok, const cc::json &result) {
  std::promise<Answer> promise;
  {
    std::lock_guard lock(PENDING_LOCK);
    auto it = PENDING.find(id);
    if (it == PENDING.end()) return;
    promise = std::move(it->second.promise);
    PENDING.erase(it);
  }
  promise.set_value({ok, result});
}

bool mcp_claim(std::uint64_t id) {
  std::lock_guard lock(PENDING_LOCK);
  auto it = PENDING.find(id);
  if (it == PENDING.end()) return false;
  it->second.claimed = true;
  return true;
}

void fail_waiting_calls() { PAGE.cancel(); }

}  // namespace mcp

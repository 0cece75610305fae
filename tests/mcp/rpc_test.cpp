// The dispatcher and the relay to the page: the handshake, the tool list, unknown methods and tools, ids echoed,
// notifications unanswered, and tool calls answered, timed out or kept waiting behind another edit.
#include "mcp/catalogue.h"
#include "mcp/episode_text.h"
#include "mcp/rpc.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace {

using cc::json;

// Stands in for the page: records every "mcp-call" and lets the test answer it.
struct Page {
  // Guards `calls`, which `emit` fills from whatever thread `dispatch` runs on while the test
  // thread drains it.
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<json> calls;

  // Returns the oldest relayed call, or a null json if none arrives within `limit`; a limit of
  // zero makes it a check that nothing is waiting, as the refusal cases use.
  json next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock guard(lock);
    // The predicate form rechecks `calls`, so a call pushed before the wait starts is still found;
    // false comes back only when time runs out with the deque still empty.
    if (!arrived.wait_for(guard, limit, [&] { return !calls.empty(); })) return nullptr;
    json call = calls.front();
    calls.pop_front();
    return call;
  }
};
// One page shared by every test in this file: the `emit` installed by the first test feeds it, so
// the later relay tests depend on that test having run.
Page page;

// Wraps a tools/call request with a default JSON-RPC id of 7; the result is dereferenced because
// every request built here carries an id and so expects an answer.
json call(const std::string &name, json arguments = json::object(), json id = 7) {
  json request{{"id", id}, {"jsonrpc", "2.0"}, {"method", "tools/call"},
               {"params", {{"name", name}, {"arguments", arguments}}}};
  // For a relayed tool this blocks until the page replies or the wait ends, which is why relay
  // tests call it through std::async.
  return *mcp::dispatch(request);
}

// Runs first: no handle yet.
TEST(McpRelay, BeforeTheHandleEveryToolCallIsStillStarting) {
  // With no App set yet, the tool call is answered at once as an error with the still-starting
  // text and nothing is relayed.
  json answer = call("get_status");
  EXPECT_EQ(answer["result"]["content"][0]["text"], mcp::kStillStarting);
  EXPECT_EQ(answer["result"]["isError"], true);
  json init = *mcp::dispatch(json{{"id", 1}, {"method", "initialize"}});
  // Before `set_app` the reported version is empty; after it, the same field reads "1.4.3" in the
  // dispatch test.
  EXPECT_EQ(init["result"]["serverInfo"]["version"], "");

  mcp::App app;
  app.version = "1.4.3";
  // Every relayed call is pushed onto the shared page and waiters are woken; "mcp-call" is the
  // only event expected here.
  app.emit = [](const std::string &event, const json &payload) {
    ASSERT_EQ(event, "mcp-call");
    std::lock_guard guard(page.lock);
    page.calls.push_back(payload);
    page.arrived.notify_all();
  };
  // From here on, tool calls in every later test reach `page`.
  mcp::set_app(app);
}

TEST(McpCatalogue, SixteenToolsWithTheirHints) {
  json tools = mcp::tools();
  // The checks below index by position, so this order is part of what is tested: 0 is get_episode,
  // 5 set_trim, 6 set_sound, 7 set_episode_text, 12 publish_to_corvo.
  ASSERT_EQ(tools.size(), 16u);
  const std::vector<std::string> names = {"get_episode", "get_status", "new_episode", "import_audio",
                                          "get_transcript", "set_trim", "set_sound", "set_episode_text",
                                          "set_show", "write_with_ai", "check_audio", "export",
                                          "publish_to_corvo", "cancel", "undo", "redo"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const json &t = tools[i];
    EXPECT_EQ(t["name"], names[i]);
    EXPECT_EQ(t["inputSchema"]["additionalProperties"], false);
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    // Exactly three tools are read-only, and publish_to_corvo is the only destructive one.
    bool read_only = names[i] == "get_episode" || names[i] == "get_status" || names[i] == "check_audio";
    EXPECT_EQ(t["annotations"]["readOnlyHint"], read_only);
    EXPECT_EQ(t["annotations"]["destructiveHint"], names[i] == "publish_to_corvo");
    EXPECT_EQ(t["description"].get<std::string>().find("Mac"), std::string::npos);
  }
  // set_episode_text requires no field, so any subset of its fields may be sent.
  EXPECT_EQ(tools[7]["inputSchema"]["required"], json::array());
  EXPECT_EQ(tools[5]["inputSchema"]["required"], json::array({"start", "end"}));
  EXPECT_EQ(tools[5]["inputSchema"]["properties"]["start"]["type"], json::array({"number", "null"}));
  EXPECT_EQ(tools[6]["inputSchema"]["properties"]["level"]["enum"],
            json::array({"auto", "volume_only", "light", "strong", "rebuild"}));
  EXPECT_EQ(tools[12]["inputSchema"]["properties"]["mode"]["enum"], json::array({"publish", "draft"}));
  EXPECT_EQ(tools[0]["inputSchema"]["properties"], json::object());
  // The text caps the server holds set_episode_text to are stated, so an assistant learns them before a refusal.
  const json &text = tools[7]["inputSchema"]["properties"];
  // Whole dumps are compared, so these checks also fix the key order: "maxLength" sorts before
  // "type".
  EXPECT_EQ(text["title"].dump(), R"({"maxLength":300,"type":"string"})");
  EXPECT_EQ(text["description"].dump(), R"({"maxLength":4000,"type":"string"})");
  EXPECT_EQ(text["show_notes"].dump(), R"({"maxLength":20000,"type":"string"})");
  // Keys in ascending order, the same text every time.
  EXPECT_EQ(tools.dump().rfind(R"([{"annotations":{"destructiveHint":false,"readOnlyHint":true},"description":)", 0), 0u);
  // A second build dumps byte for byte the same, so the catalogue is deterministic.
  EXPECT_EQ(mcp::tools().dump(), tools.dump());
}

TEST(McpDispatch, AnswersTheTable) {
  struct Case {
    const char *name;
    json message;
    std::optional<std::string> answer;  // compact JSON; none: no answer
  };
  const std::vector<Case> cases = {
      {"ping", {{"id", 1}, {"method", "ping"}}, R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"string id echoed", {{"id", "abc"}, {"method", "ping"}}, R"({"id":"abc","jsonrpc":"2.0","result":{}})"},
      {"null id echoed", {{"id", nullptr}, {"method", "ping"}}, R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"notification", {{"method", "notifications/initialized"}}, std::nullopt},
      {"batch", json::array({{{"id", 1}, {"method", "ping"}}}), std::nullopt},
      {"tool call without id is not relayed", {{"method", "tools/call"}, {"params", {{"name", "undo"}}}},
       std::nullopt},
      {"with an id the notification is unknown", {{"id", 2}, {"method", "notifications/initialized"}},
       R"({"error":{"code":-32601,"message":"method not found: notifications/initialized"},"id":2,"jsonrpc":"2.0"})"},
      {"method not a string", {{"id", 3}, {"method", 5}},
       R"({"error":{"code":-32601,"message":"method not found: "},"id":3,"jsonrpc":"2.0"})"},
      {"unknown tool", {{"id", 4}, {"method", "tools/call"}, {"params", {{"name", "rm"}}}},
       R"({"error":{"code":-32602,"message":"unknown tool: rm"},"id":4,"jsonrpc":"2.0"})"},
      {"missing tool name", {{"id", 5}, {"method", "tools/call"}, {"params", json::object()}},
       R"({"error":{"code":-32602,"message":"unknown tool: "},"id":5,"jsonrpc":"2.0"})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = mcp::dispatch(c.message);
    // Presence is asserted first, so `*c.answer` is read only when an answer is expected.
    ASSERT_EQ(answer.has_value(), c.answer.has_value());
    if (answer) {
      EXPECT_EQ(answer->dump(), *c.answer);
    }
  }
  // None of the cases reached the page: batches, tool calls without an id and unknown or unnamed
  // tools all stop before the relay.
  EXPECT_TRUE(page.calls.empty());

  auto version = [](json params) {
    json message{{"id", 1}, {"method", "initialize"}};
    // `params` is left out entirely when null, which covers the case where initialize is sent
    // without params.
    if (!params.is_null()) message["params"] = params;
    return (*mcp::dispatch(message))["result"]["protocolVersion"];
  };
  // Without a requested version the default is returned; any string, even an empty one, is echoed
  // back; a non-string falls back to the default.
  EXPECT_EQ(version(nullptr), "2025-06-18");
  EXPECT_EQ(version({{"protocolVersion", "1999-01-01"}}), "1999-01-01");
  EXPECT_EQ(version({{"protocolVersion", ""}}), "");
  EXPECT_EQ(version({{"protocolVersion", 5}}), "2025-06-18");
  json init = (*mcp::dispatch(json{{"id", 1}, {"method", "initialize"}}))["result"];
  EXPECT_EQ(init["serverInfo"].dump(), R"({"name":"corvocast","title":"CorvoCast","version":"1.4.3"})");
  EXPECT_EQ(init["capabilities"].dump(), R"({"tools":{"listChanged":false}})");
  EXPECT_EQ(init["instructions"].get<std::string>().find("Mac"), std::string::npos);
  EXPECT_EQ((*mcp::dispatch(json{{"id", 1}, {"method", "tools/list"}}))["result"]["tools"], mcp::tools());
}

TEST(McpRelay, AnswersArriveAsToolResults) {
  // Runs on its own thread because dispatch waits for `mcp_reply` below.
  auto pending = std::async(std::launch::async, [] { return call("check_audio", {{"which", "take"}}); });
  json relayed = page.next();
  ASSERT_TRUE(relayed.is_object());
  EXPECT_EQ(relayed["name"], "check_audio");
  EXPECT_EQ(relayed["arguments"], json({{"which", "take"}}));
  // This is the relay's own call id, not the JSON-RPC id 7; it grows by one with each relayed
  // call, giving id + 1 and id + 2 below.
  const std::uint64_t id = relayed["id"];
  // An object result is sent as two-space pretty JSON with keys sorted: built as b, a, c, it reads
  // a, b, c in the text checked below.
  mcp::mcp_reply(id, true, json{{"b", json::array()}, {"a", {{"x", 1}}}, {"c", json::object()}});
  // Only the first reply for an id counts, so the answer stays a success.
  mcp::mcp_reply(id, false, "a second answer is ignored");
  json answer = pending.get();
  EXPECT_EQ(answer["result"]["isError"], false);
  EXPECT_EQ(answer["result"]["content"][0]["type"], "text");
  EXPECT_EQ(answer["result"]["content"][0]["text"], "{\n  \"a\": {\n    \"x\": 1\n  },\n  \"b\": [],\n  \"c\": {}\n}");

  // A string reaches the assistant as it is; ok false marks an error. Calls without arguments get {}.
  pending = std::async(std::launch::async, [] {
    return *mcp::dispatch(json{{"id", 9}, {"method", "tools/call"}, {"params", {{"name", "undo"}}}});
  });
  relayed = page.next();
  EXPECT_EQ(relayed["arguments"], json::object());
  // One relayed call later, the id is exactly one higher.
  EXPECT_EQ(relayed["id"].get<std::uint64_t>(), id + 1);
  mcp::mcp_reply(relayed["id"], false, "Nothing to undo \"yet\"");
  answer = pending.get();
  EXPECT_EQ(answer.dump(),
            R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"Nothing to undo \"yet\"","type":"text"}],"isError":true}})");
  // A reply for an id nobody waits on has no effect; the next relayed call is still id + 2.
  mcp::mcp_reply(999, true, nullptr);  // nobody waits: nothing happens

  // Built in any order, the relayed call and the answer go out with every object's keys ascending.
  pending = std::async(std::launch::async, [] {
    // A JSON-RPC id may be any JSON value; this object id is echoed with its keys sorted, a before
    // z.
    return call("set_trim", json{{"start", 1}, {"expected_revision", 3}, {"end", 2}}, json{{"z", 1}, {"a", 2}});
  });
  relayed = page.next();
  ASSERT_TRUE(relayed.is_object());
  EXPECT_EQ(relayed.dump(), R"({"arguments":{"end":2,"expected_revision":3,"start":1},"id":)" +
                                std::to_string(id + 2) + R"(,"name":"set_trim"})");
  mcp::mcp_reply(relayed["id"], true, json{{"trim", {{"start", 1}, {"end", 2}}}, {"revision", 4}});
  EXPECT_EQ(pending.get().dump(),
            R"({"id":{"a":2,"z":1},"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"revision\": 4,\n  )"
            R"(\"trim\": {\n    \"end\": 2,\n    \"start\": 1\n  }\n}","type":"text"}],"isError":false}})");
}

TEST(McpRelay, TimeOutAndTheEditLock) {
  // Short waits keep this test quick: an answer is given up after 1.5 s, and the edit lock after
  // 0.4 s.
  mcp::Waits waits;
  waits.answer = std::chrono::milliseconds(1500);
  waits.long_answer = std::chrono::milliseconds(1500);
  waits.edit_lock = std::chrono::milliseconds(400);
  mcp::set_waits(waits);

  // Nobody answers: the no-answer text, and a late answer changes nothing.
  auto unanswered = std::async(std::launch::async, [] { return mcp::call_page("export", json::object()); });
  // The unanswered export holds the edit lock for its whole 1.5 s answer wait.
  json first = page.next();
  // A second edit waits for the lock and gives up; a read-only tool is relayed at once meanwhile.
  auto edit = std::async(std::launch::async, [] { return mcp::call_page("set_sound", {{"level", "light"}}); });
  auto status = std::async(std::launch::async, [] { return mcp::call_page("get_status", json::object()); });
  json relayed = page.next();
  EXPECT_EQ(relayed["name"], "get_status");
  mcp::mcp_reply(relayed["id"], true, "idle");
  EXPECT_EQ(status.get(), std::make_pair(true, std::string("idle")));
  EXPECT_EQ(edit.get(), std::make_pair(false, std::string(mcp::kBusy)));
  // After 1.5 s with no reply, the export ends with the no-answer text; the late reply that
  // follows is ignored.
  EXPECT_EQ(unanswered.get(), std::make_pair(false, std::string(mcp::kNoAnswer)));
  mcp::mcp_reply(first["id"], true, "late");

  // Edits queue in arrival order once the lock frees within the wait.
  waits.edit_lock = std::chrono::seconds(20);
  waits.answer = std::chrono::seconds(20);
  mcp::set_waits(waits);
  auto a = std::async(std::launch::async, [] { return mcp::call_page("set_trim", {{"start", 1}, {"end", 2}}); });
  json ra = page.next();
  auto b = std::async(std::launch::async, [] { return mcp::call_page("set_show", {{"show_id", "s"}}); });
  // Nothing is relayed for 300 ms, which shows that b is held until a is answered.
  EXPECT_TRUE(page.next(std::chrono::milliseconds(300)).is_null());  // b waits behind a
  mcp::mcp_reply(ra["id"], true, "trimmed");
  json rb = page.next();
  EXPECT_EQ(rb["name"], "set_show");
  mcp::mcp_reply(rb["id"], true, "chosen");
  EXPECT_EQ(a.get().second, "trimmed");
  EXPECT_EQ(b.get().second, "chosen");
  // Restores the default waits so later tests are not run under these.
  mcp::set_waits(mcp::Waits{});
}

// `cancel` reaches the page while the export it stops holds the edit lock; when the window resets the page, the
// export's call fails at once with its own text and the next edit is relayed to the new page straight away.
TEST(McpRelay, CancelPassesTheLockAndAPageResetFailsTheWaitingCall) {
  mcp::Waits waits;
  waits.answer = waits.long_answer = std::chrono::seconds(60);
  waits.edit_lock = std::chrono::milliseconds(400);
  mcp::set_waits(waits);

  auto exported = std::async(std::launch::async, [] { return mcp::call_page("export", json::object()); });
  json running = page.next();
  ASSERT_EQ(running["name"], "export");
  auto cancelled = std::async(std::launch::async, [] { return mcp::call_page("cancel", json::object()); });
  // Five seconds is well beyond the 400 ms lock wait, so a relay here shows that cancel skips the
  // edit lock held by the export.
  json cancel = page.next(std::chrono::seconds(5));
  ASSERT_TRUE(cancel.is_object()) << "cancel waited behind the export";
  EXPECT_EQ(cancel["name"], "cancel");
  mcp::mcp_reply(cancel["id"], true, json{{"cancelled", true}});
  EXPECT_EQ(cancelled.get().first, true);

  const auto reset = std::chrono::steady_clock::now();
  // This ends the export's 60 s wait at once with the page-reset text and releases the edit lock
  // it held.
  mcp::fail_waiting_calls();
  ASSERT_EQ(exported.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(exported.get(), std::make_pair(false, std::string(mcp::kPageReset)));
  EXPECT_LT(std::chrono::steady_clock::now() - reset, std::chrono::seconds(5));
  mcp::mcp_reply(running["id"], true, "too late");  // the old page's answer, if any, changes nothing

  // Relayed straight away: the lock was freed by the reset and not by an answer.
  auto next = std::async(std::launch::async, [] { return mcp::call_page("set_sound", {{"level", "light"}}); });
  json edit = page.next(std::chrono::seconds(5));
  ASSERT_TRUE(edit.is_object()) << "the edit lock stayed held";
  EXPECT_EQ(edit["name"], "set_sound");
  mcp::mcp_reply(edit["id"], true, "set");
  EXPECT_EQ(next.get(), std::make_pair(true, std::string("set")));
  mcp::set_waits(mcp::Waits{});
}

// set_episode_text's texts are bounded and plain: a refused one never reaches the page, and the answer names the
// field; text at the limit, line breaks in the description and non-ASCII letters pass.
TEST(McpRelay, EpisodeTextIsBoundedAndPlain) {
  struct Case {
    json arguments;
    std::optional<std::string> refusal;  // none: relayed
    // A null `const char *` means the case is relayed; the string overload takes the texts built
    // by kDirection and kNumber.
    Case(json a, const char *r) : arguments(std::move(a)) {
      if (r) refusal = r;
    }
    Case(json a, std::string r) : arguments(std::move(a)), refusal(std::move(r)) {}
  };
  auto kDirection = [](const std::string &field) {
    return field + " holds a character that turns the direction of the text around it (U+202A to U+202E, U+2066 to "
                   "U+2069). Send the text without it.";
  };
  auto kNumber = [](const std::string &field) {
    return field + " is a whole number from 1 to 9007199254740991, or null to empty the field.";
  };
  std::string at_limit;
  // kTitleLimit copies of a two-byte letter make twice as many bytes, yet the title passes, so the
  // limit counts characters; one more ASCII letter is refused.
  for (std::size_t i = 0; i < mcp::kTitleLimit; ++i) at_limit += "\xc3\xa5";  // "å", two bytes each
  // A non-string title such as 5, or a season given as "3", is not refused here and goes on to the
  // page.
  const Case cases[] = {
      {{{"title", "Vinterfåglar"}}, nullptr},
      {{{"title", at_limit}}, nullptr},
      {{{"description", "One.\nTwo.\r\n\tThree."}, {"show_notes", "- a\n- b"}}, nullptr},
      {{{"title", 5}, {"season", 2}}, nullptr},
      {{{"title", at_limit + "a"}}, "title is at most 300 characters."},
      {{{"title", std::string(3900000, 'x')}}, "title is at most 300 characters."},
      {{{"title", std::string("A\0B", 3)}}, "title is one line of plain text, without control characters."},
      {{{"title", "Two\nlines"}}, "title is one line of plain text, without control characters."},
      {{{"description", std::string(mcp::kDescriptionLimit + 1, 'd')}}, "description is at most 4000 characters."},
      {{{"description", "bell\x07"}},
       "description is plain text: line breaks and tabs, but no other control characters."},
      {{{"show_notes", std::string(mcp::kShowNotesLimit + 1, 'n')}}, "show_notes is at most 20000 characters."},
      {{{"show_notes", "esc\x1b[2J"}},
       "show_notes is plain text: line breaks and tabs, but no other control characters."},
      // Characters that turn the writing direction, in any text; line separators and C1 controls in the title.
      {{{"title", "Weekly \u202enotes"}}, kDirection("title")},
      {{{"title", "\u2066Morning\u2069"}}, kDirection("title")},
      {{{"description", "a\u202ab"}}, kDirection("description")},
      {{{"show_notes", "\u2068x"}}, kDirection("show_notes")},
      {{{"title", "Weekly notes\u201d to Morning Show. \u201cBonus"}}, nullptr},  // quotes are the dialog's business
      {{{"title", "One\u2028Two"}}, "title is one line of plain text, without control characters."},
      {{{"title", "One\xc2\x85Two"}}, "title is one line of plain text, without control characters."},
      {{{"description", "One\u2028Two\u2029Three"}}, nullptr},
      {{{"description", "bell\xc2\x9b"}},
       "description is plain text: line breaks and tabs, but no other control characters."},
      {{{"title", "\u05e9\u05dc\u05d5\u05dd"}}, nullptr},  // right-to-left letters are text, not controls
      // Numbers the service cannot take, or the page could not show as they are sent.
      {{{"episode_number", 1e22}}, kNumber("episode_number")},
      {{{"season", -5}}, kNumber("season")},
      {{{"season", 0}}, kNumber("season")},
      {{{"episode_number", 9007199254740992ULL}}, kNumber("episode_number")},
      {{{"episode_number", 9007199254740991LL}, {"season", 1}}, nullptr},
      {{{"episode_number", 7.0}}, nullptr},
      {{{"episode_number", 7.5}, {"title", "x"}}, nullptr},  // a fraction is ignored by the page
      {{{"episode_number", nullptr}, {"season", "3"}}, nullptr},
  };
  mcp::Waits waits;
  waits.answer = std::chrono::seconds(20);
  mcp::set_waits(waits);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.arguments.dump().substr(0, 80));
    // Capturing `c` by reference is fine because `answer.get()` or the reply finishes the call
    // within this iteration.
    auto answer = std::async(std::launch::async, [&] { return call("set_episode_text", c.arguments); });
    if (c.refusal) {
      json result = answer.get()["result"];
      EXPECT_EQ(result["isError"], true);
      EXPECT_EQ(result["content"][0]["text"], *c.refusal);
      // A refusal is answered without a relay; a zero-length wait confirms that nothing was
      // pushed.
      EXPECT_TRUE(page.next(std::chrono::milliseconds(0)).is_null());
    } else {
      json relayed = page.next();
      ASSERT_TRUE(relayed.is_object());
      // Each relayed case has to be answered so its async call returns before the next case
      // begins.
      mcp::mcp_reply(relayed["id"], true, "set");
      EXPECT_EQ(answer.get()["result"]["isError"], false);
    }
  }
  // Restores the default waits.
  mcp::set_waits(mcp::Waits{});
}

}  // namespace

// The command registry, dispatcher, progress channel and the shell's own commands, on a private main loop.
#include "shell/close.h"
#include "shell/commands.h"
#include "shell/mic_access.h"
#include "shell/registry.h"
#include "recorder/state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <set>
#include <thread>

namespace {

using shell::App;
using cc::json;
using shell::Outcome;

class Registry : public ::testing::Test {
 protected:
  // The fixture gets its own GMainContext, and the App is built on it. Every event and message
  // delivery is recorded and seen only when this test pumps that context.
  Registry() : context_(g_main_context_new()), app_(context_) {
    // Events and messages go into separate vectors, so tests can check the order within each
    // stream but not how the two streams interleave.
    app_.deliver_event = [this](const std::string &event, const json &payload) {
      events_.emplace_back(event, payload);
    };
    app_.deliver_message = [this](int64_t channel, const json &message) {
      messages_.emplace_back(channel, message);
    };
    // close checks read recording_ through this hook, so a test changes the recording state just
    // by setting the field.
    app_.recording_active = [this] { return recording_; };
  }
  ~Registry() override { g_main_context_unref(context_); }

  // Each iteration is non-blocking. When nothing was dispatched it sleeps 1 ms instead of
  // spinning. After timeout_ms it returns with done() still false and leaves the failure to the
  // caller's expectations.
  template <typename Done>
  void pump_until(Done done, int timeout_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done() && std::chrono::steady_clock::now() < end)
      if (!g_main_context_iteration(context_, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // This drains only what is ready right now and never waits, so work still running on the pool
  // may arrive later.
  void pump() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

  // Dispatches and waits for the one answer; nullopt when the name is unknown.
  std::optional<Outcome> call(const std::string &name, const char *args = "{}") {
    std::optional<Outcome> answer;
    int answers = 0;
    // dispatch_command returns false for an unknown name without ever calling the callback, which
    // is how nullopt tells "not handled" apart from an error answer.
    if (!shell::dispatch_command(app_, name, json::parse(args), [&](const Outcome &o) {
          answer = o;
          ++answers;
        }))
      return std::nullopt;
    pump_until([&] { return answers > 0; });
    // Draining once more after the first answer lets a duplicate answer arrive, so the check below
    // catches a command that answers twice.
    pump();
    EXPECT_EQ(answers, 1) << name;
    return answer;
  }

  // context_ is declared before app_, so it is created first and app_ is built with a live
  // context, as the constructor's initializer list requires.
  GMainContext *context_;
  App app_;
  bool recording_ = false;
  std::vector<std::pair<std::string, json>> events_;
  std::vector<std::pair<int64_t, json>> messages_;
};

TEST_F(Registry, HoldsExactlyTheSixtyTwoCommands) {
  const std::set<std::string> want = {
      "set_busy", "take_pending_open", "quit_app", "version_gate", "check_for_updates", "updates_supported",
      "is_appstore", "rec_start", "rec_stop", "rec_cancel", "rec_pause", "tap_supported", "mic_monitor_start",
      "mic_monitor_stop", "rec_devices", "mic_gain_get", "mic_gain_set", "open_mic_settings",
      "recoverable_recordings", "acknowledge_recovery", "save_dir", "save_dir_info", "set_save_dir",
      "clear_save_dir", "ensure_dir", "storage_info", "discard_recording", "clear_recording_backups",
      "discard_exports", "listen_audio", "waveform_data", "analyze_quality", "analyze_call", "call_rough_mix",
      "export_raw", "enhance_audio", "enhance_call", "cancel_job", "engine_ready", "prewarm_engine", "stt_status",
      "stt_download", "stt_cancel", "transcribe_export", "clear_transcription_models", "ch_login",
      "ch_cancel_login", "ch_logout", "ch_account", "ch_refresh_if_due", "ch_select_workspace", "ch_list_shows",
      "ch_write_text", "ch_publish_episode", "ch_cancel_publish", "mcp_status", "mcp_set_enabled",
      "mcp_set_chat_approval", "mcp_new_token", "mcp_install", "mcp_check_audio", "mcp_reply", "mcp_claim"};
  std::set<std::string> have;
  for (const auto &command : shell::commands()) have.insert(command.name);
  EXPECT_EQ(have, want);
  // The set comparison alone would hide a name registered twice. Checking the raw count as well
  // rules that out.
  EXPECT_EQ(shell::commands().size(), 63u);
}

TEST_F(Registry, UnknownNamesAreNotHandled) {
  // Names close to real ones (an extra letter, the empty name, other case, a trailing space,
  // "__proto__") are all unknown, so matching is exact.
  for (const char *name : {"rec_starts", "", "SET_BUSY", "set_busy ", "__proto__"}) {
    EXPECT_FALSE(call(name).has_value()) << name;
  }
  EXPECT_EQ(shell::not_found_text("rec_starts"), "command rec_starts not found");
}

TEST_F(Registry, ArgumentTable) {
  // Without a data folder a take stops at its folder check, so an accepted rec_start answers err.noHome.
  struct NoDataFolder {
    // The hook is saved and put back in the destructor, so the replaced data folder does not leak
    // into later tests even when an ASSERT returns early.
    decltype(recorder::Hooks::data_dir) kept = recorder::hooks().data_dir;
    NoDataFolder() { recorder::hooks().data_dir = [] { return std::optional<std::filesystem::path>(); }; }
    ~NoDataFolder() { recorder::hooks().data_dir = kept; }
  } no_data_folder;
  struct Case {
    const char *cmd, *args;
    const char *error;  // the whole answer's error; an error key means the body ran, so the arguments were accepted
  };
  // The rows show the reader's order and wording. With device wrong and call missing, the missing
  // call is reported. A JSON array in place of an object names the first expected key. A negative
  // whole number is printed as -1.0. An unknown key reaches the body instead of being refused.
  const Case cases[] = {
      {"rec_start", R"({"device":null})", "invalid args `call` for command `rec_start`: missing required key call"},
      {"rec_start", R"({"call":true})", "err.noHome"},
      {"rec_start", R"({"device":3,"call":true})",
       "invalid args `device` for command `rec_start`: invalid type: integer 3, expected a string"},
      {"set_busy", R"({"on":"yes"})",
       "invalid args `on` for command `set_busy`: invalid type: string \"yes\", expected a boolean"},
      {"set_busy", R"([true])", "invalid args `on` for command `set_busy`: expected a JSON object, found sequence"},
      {"export_raw", R"({"req":{},"channel":"x"})",
       "invalid args `channel` for command `export_raw`: invalid type: string \"x\", expected a channel id"},
      {"export_raw", R"({"req":5,"channel":1})",
       "invalid args `req` for command `export_raw`: invalid type: integer 5, expected a map"},
      // The body's own request reader answers: the registry let the unknown key through.
      {"export_raw", R"({"req":{},"channel":1,"unknown":1})",
       "invalid request field `inputPath`: missing required key inputPath"},
      {"discard_exports", R"({"paths":["a",1]})",
       "invalid args `paths` for command `discard_exports`: invalid type: integer 1, expected a string"},
      {"transcribe_export", R"({"audioPath":"a","lang":"sv","episode":"e","speakerLabel":"T","localText":"yes"})",
       "invalid args `localText` for command `transcribe_export`: invalid type: string \"yes\", expected a boolean"},
      {"mcp_reply", R"({"id":1,"ok":true})", "invalid args `result` for command `mcp_reply`: missing required key result"},
      {"waveform_data", R"({"path":"/x","buckets":"10"})",
       "invalid args `buckets` for command `waveform_data`: invalid type: string \"10\", expected a number"},
      {"waveform_data", R"({"path":"/nonexistent/take.wav","buckets":10})", "err.openFailed"},
      {"waveform_data", R"({"path":"/x","buckets":2.5})",
       "invalid args `buckets` for command `waveform_data`: invalid value: 2.5, expected an unsigned 32-bit integer"},
      {"waveform_data", R"({"path":"/x","buckets":-1})",
       "invalid args `buckets` for command `waveform_data`: invalid value: -1.0, expected an unsigned 32-bit integer"},
      {"mic_gain_set", R"({"device":null})",
       "invalid args `value` for command `mic_gain_set`: missing required key value"},
  };
  for (const auto &c : cases) {
    auto out = call(c.cmd, c.args);
    ASSERT_TRUE(out.has_value()) << c.cmd;
    EXPECT_FALSE(out->ok) << c.cmd << " " << c.args;
    EXPECT_EQ(out->error, c.error) << c.cmd << " " << c.args;
  }
  // With its arguments read, a reply for a call nobody waits for answers null.
  auto reply = call("mcp_reply", R"({"id":1,"ok":true,"result":null})");
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->ok);
  EXPECT_TRUE(reply->value.is_null());
}

// The extra key is ignored, and the bad type is refused before the body runs, so busy keeps its
// earlier true until a well-typed false arrives.
TEST_F(Registry, SetBusyKeepsItsValueOnABadArgument) {
  EXPECT_TRUE(call("set_busy", R"({"on":true,"extra":"ignored"})")->ok);
  EXPECT_TRUE(app_.state().busy);
  EXPECT_FALSE(call("set_busy", R"({"on":"false"})")->ok);
  EXPECT_TRUE(app_.state().busy);
  EXPECT_TRUE(call("set_busy", R"({"on":false})")->ok);
  EXPECT_FALSE(app_.state().busy);
}

TEST_F(Registry, VersionGateIsAlwaysNull) {
  for (int i = 0; i < 3; ++i) {
    auto out = call("version_gate");
    ASSERT_TRUE(out && out->ok);
    EXPECT_TRUE(out->value.is_null());
  }
}

TEST_F(Registry, PendingOpenIsTakenOnce) {
  // Only local file URLs are taken: an empty host or localhost, with %20 decoded. The URL with
  // another host is refused and emits nothing.
  EXPECT_TRUE(shell::open_document(app_, "file:///tmp/a.wav"));
  EXPECT_TRUE(shell::open_document(app_, "file://localhost/tmp/b%20c.wav"));
  EXPECT_FALSE(shell::open_document(app_, "file://elsewhere/tmp/d.wav"));
  // open-file events go through the context, so they exist only after pumping. The pending open
  // keeps just the latest path, and taking it empties it.
  pump();
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0], (std::pair<std::string, json>{"open-file", "/tmp/a.wav"}));
  EXPECT_EQ(events_[1], (std::pair<std::string, json>{"open-file", "/tmp/b c.wav"}));
  EXPECT_EQ(call("take_pending_open")->value, "/tmp/b c.wav");
  EXPECT_TRUE(call("take_pending_open")->value.is_null());
}

TEST(FileUrl, LocalPathsOnly) {
  struct Case {
    const char *url;
    std::optional<std::string> path;
  };
  // The host must be empty or localhost in any case. An encoded slash decodes into a real
  // separator. The byte %FF, which is not valid UTF-8, comes back as the three bytes shown instead
  // of itself.
  const Case cases[] = {
      {"file:///home/u/a.wav", "/home/u/a.wav"},
      {"file://localhost/home/u/my%20take.wav", "/home/u/my take.wav"},
      {"file://LOCALHOST/x", "/x"},
      {"file://server/share/a.wav", std::nullopt},
      {"http://localhost/a.wav", std::nullopt},
      {"file:///a%2Fb", "/a/b"},
      {"file:///bad%FFbyte", "/bad\xEF\xBF\xBD" "byte"},
      {"not a url", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(shell::file_url_to_path(c.url), c.path) << c.url;
}

TEST_F(Registry, CloseTable) {
  struct Case {
    bool recording, busy, may_close;
    const char *event;  // the one event emitted, or null
  };
  // Recording outranks busy: with both set, close-blocked is emitted with an error key. Busy alone
  // emits quit-requested with a null payload. Closing is allowed only when neither is set.
  const Case cases[] = {
      {false, false, true, nullptr},
      {true, false, false, "close-blocked"},
      {false, true, false, "quit-requested"},
      {true, true, false, "close-blocked"},
  };
  for (const auto &c : cases) {
    events_.clear();
    recording_ = c.recording;
    app_.state().busy = c.busy;
    EXPECT_EQ(shell::may_close(app_), c.may_close);
    pump();
    if (!c.event) {
      EXPECT_TRUE(events_.empty());
      continue;
    }
    ASSERT_EQ(events_.size(), 1u) << c.recording << c.busy;
    EXPECT_EQ(events_[0].first, c.event);
    EXPECT_EQ(events_[0].second,
              std::string(c.event) == "close-blocked" ? json("err.closeWhileRecording") : json(nullptr));
  }
}

TEST_F(Registry, ProgressMessagesKeepTheirShape) {
  // The dump is compared as an exact string, so key order matters, and 33.3f must print as 33.3.
  // NaN and infinity have no JSON form and become null.
  EXPECT_EQ(shell::progress_message("loading", 33.3f).dump(), R"({"progress":33.3,"stage":"loading","etaSecs":null})");
  EXPECT_EQ(shell::progress_message("x", NAN).dump(), R"({"progress":null,"stage":"x","etaSecs":null})");
  EXPECT_EQ(shell::progress_message("x", INFINITY).dump(), R"({"progress":null,"stage":"x","etaSecs":null})");
  // send is delivered through the loop to deliver_message with its channel id, so nothing arrives
  // before the pump.
  shell::send(shell::Channel{&app_, 4}, "done", NAN);
  pump();
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].first, 4);
  EXPECT_TRUE(messages_[0].second["progress"].is_null());
}

// A crash check: sends to an application whose page is gone, and to no application at all, must return without
// touching either.
TEST_F(Registry, SendWithThePageGoneDoesNotCrash) {
  // A null delivery hook stands for a page that is gone, and a default Channel carries no App at
  // all.
  app_.deliver_message = nullptr;
  shell::send(shell::Channel{&app_, 1}, "loading", 10);
  shell::send(shell::Channel{}, "loading", 10);
  pump();
  SUCCEED();
}

TEST_F(Registry, ThousandSendsFromAWorkerArriveInOrderWithTheEventsAround) {
  std::thread worker([this] {
    app_.emit("before", 1);
    // Each value below 2^24 converts to float exactly, so the progress values compare equal to the
    // integers i below.
    for (int i = 0; i < 1000; ++i) shell::send(shell::Channel{&app_, 9}, "step", static_cast<float>(i));
    app_.emit("after", 2);
  });
  // All sends are queued before the main thread pumps, so the test checks that nothing is lost or
  // reordered while queued across threads.
  worker.join();
  pump();
  ASSERT_EQ(messages_.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(messages_[i].second["progress"], i) << i;
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].first, "before");
  EXPECT_EQ(events_[1].first, "after");
}

TEST_F(Registry, TasksRunSideBySide) {
  // Two tasks, each waiting for the other: a pool that does not grow would never finish them.
  std::promise<void> first, second;
  auto a = first.get_future().share();
  auto b = second.get_future().share();
  std::atomic<int> done{0};
  // Each task blocks on the other's promise. A pool running them one at a time would leave the
  // first waiting on b forever, and done would stay below 2 until the 5 s limit.
  app_.pool().submit([&, b] {
    first.set_value();
    b.wait();
    ++done;
  });
  app_.pool().submit([&, a] {
    a.wait();
    second.set_value();
    ++done;
  });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (done < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(done, 2);
}

TEST_F(Registry, TaskAnswersComeFromThePoolThroughTheLoop) {
  int answers = 0;
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(shell::dispatch_command(app_, "version_gate", json::object(), [&](const Outcome &o) {
      EXPECT_TRUE(o.ok);
      ++answers;
    }));
  pump_until([&] { return answers == 20; });
  EXPECT_EQ(answers, 20);
  // The test expects in_flight to return to zero after all twenty answers, and pumps again because
  // the count may drop only after the answers are delivered.
  pump_until([&] { return app_.in_flight == 0; });
  EXPECT_EQ(app_.in_flight, 0);
}

TEST(MicAccess, LinuxIsAlwaysAuthorised) {
  // Status 3 is the one the table lets open without asking, so ensure() on this platform gives an
  // empty error.
  EXPECT_EQ(shell::mic_access::platform::status(), 3);
  EXPECT_TRUE(shell::mic_access::platform::request());
  EXPECT_EQ(shell::mic_access::ensure().error(), "");
  struct Case {
    int status;
    std::optional<std::string> want;
  };
  // Statuses 1 and 2 give err.micDenied. 0 and the unlisted 7 both give err.micNotAsked, so values
  // outside the known ones are treated as not asked.
  const Case cases[] = {{3, std::nullopt}, {0, "err.micNotAsked"}, {1, "err.micDenied"}, {2, "err.micDenied"},
                        {7, "err.micNotAsked"}};
  for (const auto &c : cases) EXPECT_EQ(shell::mic_access::may_open_without_asking(c.status).error(), c.want.value_or("")) << c.status;
}

}  // namespace

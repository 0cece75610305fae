// Requests no page would send, through corvocast-host: every argument and request-record field of every command
// in the wrong shape (another type, null, a huge number, a nested object, missing), and a seeded storm of hostile
// requests from an unprivileged account. Every request is answered exactly once and the host ends by itself when
// its input ends: nothing a request holds may end the program.
#include "tests/rig/rig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

// What each command reads: its arguments with a value it accepts, and the fields of its request record ("req").
// quit_app (which ends the host by design) and open_mic_settings (which starts the desktop's sound settings) are
// left out.
struct Command {
  const char *name;
  json args;        // accepted arguments, the record included
  const char *record = nullptr;  // the argument holding a request record, when there is one
};

std::vector<Command> catalogue(const std::string &home) {
  const std::string none = home + "/none.wav", out = home + "/out.m4a";
  const json call_files = {{"micPath", none}, {"remotePath", none}, {"micStartMs", 1.0}, {"remoteStartMs", 2.0}};
  return {
      {"set_busy", {{"on", false}}},
      {"take_pending_open", json::object()},
      {"version_gate", json::object()},
      {"check_for_updates", json::object()},
      {"updates_supported", json::object()},
      {"is_appstore", json::object()},
      {"rec_start", {{"device", nullptr}, {"call", false}}},
      {"rec_stop", json::object()},
      {"rec_cancel", json::object()},
      {"rec_pause", {{"on", false}}},
      {"tap_supported", json::object()},
      {"mic_monitor_start", {{"device", nullptr}}},
      {"mic_monitor_stop", json::object()},
      {"rec_devices", json::object()},
      {"mic_gain_get", {{"device", nullptr}}},
      {"mic_gain_set", {{"device", "no such device"}, {"value", 0.5}}},
      {"recoverable_recordings", json::object()},
      {"acknowledge_recovery", {{"path", none}}},
      {"save_dir", json::object()},
      {"save_dir_info", json::object()},
      {"set_save_dir", {{"path", home + "/saves"}}},
      {"clear_save_dir", json::object()},
      {"ensure_dir", {{"path", home + "/made"}}},
      {"storage_info", json::object()},
      {"discard_recording", {{"path", none}}},
      {"clear_recording_backups", json::object()},
      {"discard_exports", {{"paths", {none}}}},
      {"listen_audio", {{"path", none}}},
      {"waveform_data", {{"path", none}, {"buckets", 10}}},
      {"analyze_quality", {{"path", none}, {"listen", false}}},
      {"analyze_call", {{"req", call_files}}, "req"},
      {"call_rough_mix", {{"req", call_files}}, "req"},
      {"export_raw",
       {{"req", {{"inputPath", none}, {"outputPath", out}, {"format", "m4a"}, {"trimStart", 0.0}, {"trimEnd", 1.0}}},
        {"channel", 1}},
       "req"},
      {"enhance_audio",
       {{"req",
         {{"inputPath", none}, {"strength", 0}, {"format", "m4a"}, {"outputPath", out}, {"outputDir", home},
          {"trimStart", 0.0}, {"trimEnd", 1.0}, {"bitrate", 192}}},
        {"channel", 2}},
       "req"},
      {"enhance_call",
       {{"req",
         {{"micPath", none}, {"remotePath", none}, {"micStartMs", 1.0}, {"remoteStartMs", 2.0}, {"outputPath", out},
          {"trimStart", 0.0}, {"trimEnd", 1.0}, {"bitrate", 192}, {"strength", 0}, {"ai", false},
          {"strengthMic", 0}, {"strengthRemote", 0}, {"micOut", out}, {"remoteOut", out}, {"rawMixOut", out},
          {"rawMicOut", out}, {"rawRemoteOut", out}}},
        {"channel", 3}},
       "req"},
      {"cancel_job", json::object()},
      {"engine_ready", json::object()},
      {"prewarm_engine", json::object()},
      {"stt_status", {{"lang", "sv"}}},
      {"stt_download", {{"lang", "sv"}}},
      {"stt_cancel", json::object()},
      {"transcribe_export",
       {{"audioPath", none}, {"lang", "sv"}, {"episode", "Avsnitt"}, {"speakerLabel", "Talare"}, {"micPath", none},
        {"remotePath", none}, {"micStartMs", 1.0}, {"remoteStartMs", 2.0}, {"trimStart", 0.0}, {"trimEnd", 1.0},
        {"hostLabel", "A"}, {"guestLabel", "B"}, {"localText", false}}},
      {"clear_transcription_models", json::object()},
      {"ch_login", json::object()},
      {"ch_cancel_login", json::object()},
      {"ch_logout", json::object()},
      {"ch_account", {{"refresh", false}}},
      {"ch_refresh_if_due", json::object()},
      {"ch_select_workspace", {{"id", "w1"}}},
      {"ch_list_shows", json::object()},
      {"ch_write_text", {{"transcript", "text"}, {"showId", "s1"}, {"workingTitle", "t"}}},
      {"ch_publish_episode",
       {{"req",
         {{"audioPath", none}, {"showId", "s1"}, {"title", "T"}, {"description", "D"}, {"showNotes", ""},
          {"transcript", ""}, {"season", 1}, {"episodeNumber", 2}, {"publish", false}, {"clientRequestId", "r1"}}}},
       "req"},
      {"ch_cancel_publish", json::object()},
      {"mcp_status", json::object()},
      {"mcp_set_enabled", {{"on", false}}},
      {"mcp_set_chat_approval", {{"on", false}}},
      {"mcp_new_token", json::object()},
      {"mcp_install", json::object()},
      {"mcp_check_audio", {{"path", none}}},
      {"mcp_reply", {{"id", 1}, {"ok", true}, {"result", nullptr}}},
  };
}

// The shapes a field is given in place of its own: another type, null, numbers far out of range, nesting.
std::vector<json> wrong_shapes() {
  return {"text",
          json(1e308),
          json(-9223372036854775807LL - 1),
          json(18446744073709551615ULL),
          json(-0.5),
          json(true),
          json(nullptr),
          json::parse(R"({"nested":{"deeper":[1,{"deepest":null}]}})"),
          json::parse(R"([[["a"]],{}])"),
          json::object(),
          json::array()};
}

// Sets the environment the host inherits: a home of its own, every outside service on a loopback port where
// nothing listens, no sound server, no session bus, no display.
void isolate(const std::string &home, int closed_port) {
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
  ::setenv("CORVOCAST_TEST_HOOKS", "1", 1);
  for (const char *name : {"CORVOCAST_MODEL_HUB", "CORVOCAST_HUB_API", "CORVOCAST_HUB_STUDIO", "CORVOCAST_UPDATE_HOST"})
    ::setenv(name, nowhere.c_str(), 1);
  ::setenv("CORVOCAST_HUB_ALLOW_HTTP", "1", 1);
  ::setenv("CORVOCAST_HUB_LOGIN_WAIT", "1", 1);
  ::setenv("CORVOCAST_TEST_URL_OPENER", "/bin/true", 1);
  ::setenv("CORVOCAST_MCP_PORT", "0", 1);
  ::setenv("PULSE_SERVER", ("unix:" + home + "/no-sound-server").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home + "/no-bus").c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
}

struct Outcome {
  int status = -1;
  std::map<int64_t, std::vector<json>> answers;  // by id
  size_t without_id = 0;                          // answers whose id could not be read
};

Outcome run_host(const std::vector<std::string> &argv, const std::string &input) {
  const rig::RunResult run = rig::run(argv, input);
  Outcome outcome;
  outcome.status = run.status;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const json value = json::parse(line, nullptr, false);
    if (!value.is_object() || !value.contains("ok")) continue;  // events and channel messages
    if (value["id"].is_number_integer())
      outcome.answers[value["id"].get<int64_t>()].push_back(value);
    else
      ++outcome.without_id;
  }
  return outcome;
}

// An answer of the registry: a value, or an error that is a key or a reader's refusal. A body that let something
// escape answers "err.startFailed", a request dropped unanswered "command ended without an answer": neither may
// come from a malformed request.
void expect_answered(const json &answer, const std::string &request) {
  ASSERT_TRUE(answer.is_object()) << request;
  if (answer.value("ok", false)) return;
  ASSERT_TRUE(answer.contains("error") && answer["error"].is_string()) << request << " → " << answer;
  const std::string error = answer["error"];
  EXPECT_FALSE(error.empty()) << request;
  EXPECT_NE(error, "err.startFailed") << request;
  EXPECT_EQ(error.find("without an answer"), std::string::npos) << request;
}

TEST(HostileRequests, EveryFieldOfEveryCommandInEveryWrongShapeIsAnsweredOnce) {
  rig::TempDir home;
  ::mkdir(home.file("run").c_str(), 0700);
  isolate(home.path(), rig::free_loopback_port());
  std::vector<std::string> lines;
  auto add = [&](const std::string &cmd, const json &args) {
    lines.push_back(json{{"id", int64_t(lines.size()) + 1}, {"cmd", cmd}, {"args", args}}.dump());
  };
  for (const Command &command : catalogue(home.path())) {
    add(command.name, command.args);  // as the page would send it
    for (const json &shape : wrong_shapes()) add(command.name, shape);  // the arguments themselves
    for (const auto &[key, value] : command.args.items()) {
      json missing = command.args;
      missing.erase(key);
      add(command.name, missing);
      for (const json &shape : wrong_shapes()) {
        json changed = command.args;
        changed[key] = shape;
        add(command.name, changed);
      }
    }
    if (!command.record) continue;
    const json &record = command.args[command.record];
    json in_order = command.args;  // the record given as its values in field order
    in_order[command.record] = json::array();
    for (const auto &[key, value] : record.items()) in_order[command.record].push_back(value);
    add(command.name, in_order);
    for (const auto &[key, value] : record.items()) {
      json missing = command.args;
      missing[command.record].erase(key);
      add(command.name, missing);
      for (const json &shape : wrong_shapes()) {
        json changed = command.args;
        changed[command.record][key] = shape;
        add(command.name, changed);
      }
    }
  }
  // The request that once ended the host: a record field of another type in a publish.
  add("ch_publish_episode", json::parse(R"({"req":{"publish":"m4a"}})"));

  std::string input;
  for (const auto &line : lines) input += line + "\n";
  const Outcome outcome = run_host({CORVOCAST_HOST}, input);
  EXPECT_EQ(outcome.status, 0) << "the host did not end by itself (128 + a signal means it was killed)";
  EXPECT_EQ(outcome.without_id, 0u);
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto found = outcome.answers.find(int64_t(i) + 1);
    const size_t count = found == outcome.answers.end() ? 0 : found->second.size();
    EXPECT_EQ(count, 1u) << lines[i];
    if (count == 1) expect_answered(found->second[0], lines[i]);
  }
  const auto last = outcome.answers.find(int64_t(lines.size()));
  ASSERT_NE(last, outcome.answers.end());
  EXPECT_EQ(last->second[0]["error"].get<std::string>().rfind("invalid args `req`", 0), 0u) << last->second[0];
}

// A hostile value: one of the wrong shapes, or a string meant to hurt (paths out of the home, control and direction
// characters, a very long text, a deep nesting within the reader's limit).
json hostile_value(std::mt19937_64 &random, const std::string &home) {
  static const std::vector<json> shapes = wrong_shapes();
  const std::vector<json> texts = {"",
                                   "/",
                                   "../../../../etc/passwd",
                                   home + "/../../",
                                   "/dev/zero",
                                   "/proc/self/mem",
                                   "a\u0001b\u001b[2J",
                                   "\u202eevil\u202c.m4a",
                                   std::string(70000, 'x'),
                                   "sv\u0000x",
                                   "NaN",
                                   "-1e400"};
  switch (random() % 4) {
    case 0: return shapes[random() % shapes.size()];
    case 1: return texts[random() % texts.size()];
    case 2: {
      json deep = 1;
      for (int i = 0; i < 100; ++i) deep = json::array({deep});
      return deep;
    }
    default: return json(double(random()) * (random() % 2 ? 1e290 : -1e-300));
  }
}

// One hostile request line; `id` is its id. Some lines are broken on purpose and carry no readable id: those are
// counted in `unreadable`.
std::string hostile_line(std::mt19937_64 &random, const std::vector<Command> &commands, int64_t id,
                         const std::string &home, size_t &unreadable) {
  const unsigned pick = random() % 100;
  if (pick < 3) {
    ++unreadable;
    const std::vector<std::string> broken = {"{\"id\":", "not json at all", "{\"id\":null,\"id\":null,\"cmd\":\"x\"}",
                                             "[1,2,3]", "\"just a string\"", "{\"cmd\":\"set_busy\"}"};
    return broken[random() % broken.size()];
  }
  json request = {{"id", id}};
  if (pick < 8) {
    // A name that is no command, or a name of another type.
    request["cmd"] = random() % 2 ? json("rec_starts\u202e") : hostile_value(random, home);
    if (request["cmd"].is_string() && request["cmd"].get<std::string>().rfind("test_", 0) == 0) request["cmd"] = "x";
    request["args"] = json::object();
    return request.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  const Command &command = commands[random() % commands.size()];
  request["cmd"] = command.name;
  json args = command.args;
  if (random() % 10 == 0) {
    args = hostile_value(random, home);
  } else {
    for (auto &[key, value] : args.items()) {
      const unsigned roll = random() % 4;
      if (roll == 0) value = hostile_value(random, home);
      if (roll == 1 && value.is_object())
        for (auto &[field, inner] : value.items())
          if (random() % 3 == 0) inner = hostile_value(random, home);
    }
    if (random() % 5 == 0) args["extra"] = hostile_value(random, home);
  }
  request["args"] = args;
  return request.dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(HostileRequests, ASeededStormFromAnUnprivilegedAccountIsAnsweredOnceEach) {
  rig::TempDir home;
  ::mkdir(home.file("run").c_str(), 0700);
  std::vector<std::string> argv = {CORVOCAST_HOST};
  if (::geteuid() == 0) {
    // The account of nobody, with the home the test made for it.
    const passwd *nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown(home.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chown(home.file("run").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    argv = {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
            "--clear-groups", "--", CORVOCAST_HOST};
  }
  isolate(home.path(), rig::free_loopback_port());
  const std::vector<Command> commands = catalogue(home.path());
  std::mt19937_64 random(44);
  constexpr int64_t kRequests = 3000;
  size_t unreadable = 0;
  std::string input;
  for (int64_t id = 1; id <= kRequests; ++id) input += hostile_line(random, commands, id, home.path(), unreadable) + "\n";

  const Outcome outcome = run_host(argv, input);
  EXPECT_EQ(outcome.status, 0) << "the host did not end by itself (128 + a signal means it was killed)";
  size_t answered = 0, twice = 0;
  for (const auto &[id, answers] : outcome.answers) {
    answered += id >= 1 && id <= kRequests;
    twice += answers.size() > 1;
    for (const auto &answer : answers) expect_answered(answer, "request " + std::to_string(id));
  }
  EXPECT_EQ(twice, 0u);
  // Every request with a readable id is answered under it; the broken ones under no id, one answer each.
  EXPECT_EQ(answered + unreadable, size_t(kRequests));
  EXPECT_EQ(outcome.without_id, unreadable);
}

}  // namespace

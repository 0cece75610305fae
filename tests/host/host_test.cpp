// corvocast-host: JSON lines in, answers, events and channel messages out, as the page's tests drive it.
#include "tests/rig/rig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using json = nlohmann::json;

// Fixture giving each test its own temporary home: the constructor points HOME and the XDG data
// and config folders into it before any host runs. Every host started through run inherits that
// environment.
class Host : public ::testing::Test {
 protected:
  Host() {
    // The overwrite flag is 1, so values from an outer shell or an earlier test are replaced. The
    // host's data folder, and so its recordings, land under this home.
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_DATA_HOME", home.file("data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
    // Turns on the test-only commands test_emit and test_bytes; TestRequestsNeedTheHooks shows
    // that without it they answer "command test_emit not found".
    setenv("CORVOCAST_TEST_HOOKS", "1", 1);
  }
  // HOME and the XDG folders stay set after the test, but the next fixture's constructor
  // overwrites them before use.
  ~Host() override { unsetenv("CORVOCAST_TEST_HOOKS"); }

  // Feeds input to the host's stdin, waits for it to end, then splits stdout at newlines and
  // parses each line as one JSON value. Any stdout line that is not JSON throws and fails the
  // test. The exit status is stored only when a pointer is given.
  std::vector<json> run(const std::string &input, int *status = nullptr) {
    auto result = rig::run({CORVOCAST_HOST}, input);
    if (status) *status = result.status;
    std::vector<json> lines;
    std::istringstream out(result.out);
    for (std::string line; std::getline(out, line);) lines.push_back(json::parse(line));
    return lines;
  }
  // Gives the first line whose id equals id, or nullptr. Refusals carry a null id and events carry
  // none, so neither ever matches. The pointer is only good while lines lives.
  static const json *answer(const std::vector<json> &lines, int id) {
    for (const auto &line : lines)
      if (line.contains("id") && line["id"] == id) return &line;
    return nullptr;
  }
  rig::TempDir home;
};

TEST_F(Host, AnswersRequestsAndErrors) {
  int status = -1;
  // One line each for an unknown command, a wrong argument type, an extra unknown argument, no
  // args at all, a duplicate key and a line that is not JSON.
  auto lines = run(R"({"id":1,"cmd":"version_gate","args":{}}
{"id":2,"cmd":"rec_starts","args":{}}
{"id":3,"cmd":"set_busy","args":{"on":"yes"}}
{"id":4,"cmd":"set_busy","args":{"on":true,"unknown":[1]}}
{"id":5,"cmd":"take_pending_open"}
{"id":6,"cmd":"set_busy","args":{"on":true,"on":false}}
this is not json
{"id":7,"cmd":"rec_stop","args":{}}
)",
                   &status);
  EXPECT_EQ(status, 0);
  // Eight lines: seven answers by id plus one refusal, with a null id, for "this is not json".
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(*answer(lines, 1), json::parse(R"({"id":1,"ok":true,"value":null})"));
  EXPECT_EQ(*answer(lines, 2), json::parse(R"({"id":2,"ok":false,"error":"command rec_starts not found"})"));
  EXPECT_EQ((*answer(lines, 3))["error"],
            "invalid args `on` for command `set_busy`: invalid type: string \"yes\", expected a boolean");
  // An unknown extra argument is ignored rather than refused.
  EXPECT_EQ(*answer(lines, 4), json::parse(R"({"id":4,"ok":true,"value":null})"));
  // A missing args field is accepted for a command that takes no arguments.
  EXPECT_EQ(*answer(lines, 5), json::parse(R"({"id":5,"ok":true,"value":null})"));
  EXPECT_EQ((*answer(lines, 6))["error"], "bad request: duplicate field `on`");
  EXPECT_EQ(*answer(lines, 7), json::parse(R"({"id":7,"ok":false,"error":"err.generic"})"));  // no take to stop
  // No request used id -1, so this checks that answer reports an absent id as nullptr.
  const json *bad = answer(lines, -1);
  EXPECT_EQ(bad, nullptr);
  int null_ids = 0;
  for (const auto &line : lines) null_ids += line["id"].is_null();
  EXPECT_EQ(null_ids, 1);  // the line that is no JSON
}

// Damaged request lines: each is refused with a reason and the host goes on with the next line. Nesting 100,000
// deep once overflowed the stack; a NUL byte ended the line early and the rest was taken as a request; a line far
// past the size cap was held and parsed whole.
TEST_F(Host, RefusesDamagedRequestLinesAndGoesOn) {
  // 100,000 levels of brackets, far past the reader's 128-level limit.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // 12 << 20 is 12,582,912 bytes, under the 16,777,216-byte cap, so request 6 must still be
  // answered.
  const std::string big_value(12u << 20, 'x');  // under the cap: read and answered
  std::string input;
  input += R"({"id":1,"cmd":"set_busy","args":{"on":)" + deep + "}}\n";
  // A raw NUL byte inside the line: the whole line is refused, so neither id 2 nor id 3 gets an
  // answer.
  input += std::string(R"({"id":2,"cmd":"version_gate"})") + '\0' + R"({"id":3,"cmd":"set_busy","args":{"on":true}})" + "\n";
  // Here the NUL is an escape inside a JSON string. The line parses, so the refusal comes back
  // under id 4 rather than with a null id.
  input += R"({"id":4,"cmd":"discard_recording","args":{"path":"/tmp/x.wav\u0000/../y"}})" "\n";
  // 20 << 20 is 20,971,520 bytes, past the cap, so this line is refused with no id.
  input += R"({"id":5,"cmd":"version_gate","args":{"note":")" + std::string(20u << 20, 'y') + "\"}}\n";
  input += R"({"id":6,"cmd":"set_busy","args":{"on":false,"note":")" + big_value + "\"}}\n";
  input += R"({"id":7,"cmd":"take_pending_open"})" "\n";
  int status = -1;
  auto lines = run(input, &status);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(lines.size(), 6u);
  std::vector<std::string> refusals;
  for (const auto &line : lines)
    if (line["id"].is_null()) refusals.push_back(line.value("error", ""));
  // Refusals come out in the order of their input lines.
  EXPECT_EQ(refusals, (std::vector<std::string>{"bad request: nested deeper than 128 levels",
                                                "bad request: NUL byte in request",
                                                "bad request: request larger than 16777216 bytes"}));
  ASSERT_NE(answer(lines, 4), nullptr);
  EXPECT_EQ((*answer(lines, 4))["error"], "bad request: NUL character in a string");
  EXPECT_EQ(answer(lines, 3), nullptr);  // nothing after the NUL was taken as a request
  ASSERT_NE(answer(lines, 6), nullptr);
  EXPECT_EQ(*answer(lines, 6), json::parse(R"({"id":6,"ok":true,"value":null})"));
  ASSERT_NE(answer(lines, 7), nullptr);
  EXPECT_EQ(lines.back()["id"], 7);  // still in order
}

TEST_F(Host, QuickRequestsAreAnsweredInOrder) {
  std::string input;
  // Every third id names an unknown command, so 66 of the 200 are errors. Errors must keep their
  // place in the order too.
  for (int i = 1; i <= 200; ++i)
    input += R"({"id":)" + std::to_string(i) + (i % 3 ? R"(,"cmd":"set_busy","args":{"on":true}})"
                                                       : R"(,"cmd":"nothing_here"})") + "\n";
  auto lines = run(input);
  ASSERT_EQ(lines.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(lines[i]["id"], i + 1);
}

TEST_F(Host, EmitsEventsAndChannelMessagesInOrder) {
  // test_emit sends one event and then count messages on the given channel. Together with the two
  // answers that makes 1 + 500 + 2 = 503 lines.
  auto lines = run(R"({"id":1,"cmd":"test_emit","args":{"event":"stt-progress","payload":{"stage":"transcribing"},"channel":42,"count":500}}
{"id":2,"cmd":"test_bytes"}
)");
  ASSERT_EQ(lines.size(), 503u);
  EXPECT_EQ(*answer(lines, 2), json::parse(R"({"id":2,"ok":true,"bytes":"AAFhYmM="})"));
  size_t first = 0;
  while (first < lines.size() && !lines[first].contains("event")) ++first;
  ASSERT_LT(first, lines.size());
  EXPECT_EQ(lines[first], json::parse(R"({"event":"stt-progress","payload":{"stage":"transcribing"}})"));
  // The quick request may be answered before or after the emitting command ends: only the emitting command's
  // own answer has a place, after everything it sent.
  size_t answered_at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].contains("id") && lines[i]["id"] == 1) answered_at = i;
  ASSERT_LT(answered_at, lines.size());
  int expected = 0;
  // Channel messages must carry progress 0, 1, … 499 in order, each one before the emitting
  // command's answer.
  for (size_t i = first + 1; i < lines.size(); ++i) {
    if (!lines[i].contains("channel")) continue;
    EXPECT_LT(i, answered_at) << "channel message " << expected << " after the command's answer";
    EXPECT_EQ(lines[i]["channel"], 42);
    EXPECT_EQ(lines[i]["message"], json({{"progress", expected}, {"stage", "step"}, {"etaSecs", nullptr}}));
    ++expected;
  }
  EXPECT_EQ(expected, 500);
  EXPECT_LT(first, answered_at);
}

TEST_F(Host, EndOfInputWaitsForRunningCommands) {
  // version_gate runs on the pool; the host must not exit before it answers.
  int status = -1;
  std::string input;
  // version_gate runs off the reading thread. Exactly 50 answers together with status 0 show the
  // host drained every running command before exiting.
  for (int i = 1; i <= 50; ++i) input += R"({"id":)" + std::to_string(i) + R"(,"cmd":"version_gate"})" "\n";
  auto lines = run(input, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(lines.size(), 50u);
}

TEST_F(Host, QuitAppEndsTheHostWithoutAnAnswer) {
  int status = -1;
  auto lines = run(R"({"id":1,"cmd":"set_busy","args":{"on":true}}
{"id":2,"cmd":"quit_app"}
)",
                   &status);
  EXPECT_EQ(status, 0);
  // Only set_busy is answered; quit_app stops the host with status 0 and writes nothing for id 2.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["id"], 1);
}

// The recording commands reach the recording module, which finds its takes in the application data folder.
TEST_F(Host, RecordingCommandsUseTheDataFolder) {
  // The recording module looks under XDG_DATA_HOME/app.corvo.corvocast/recordings.
  const std::string recordings = home.file("data/app.corvo.corvocast/recordings");
  ASSERT_EQ(rig::run({"mkdir", "-p", recordings}).status, 0);
  const std::string take = recordings + "/rec_5.wav";
  // A 2-second 440 Hz sine at 48 kHz mono 16-bit, so durationSecs is expected to be close to 2.0.
  ASSERT_EQ(rig::run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", take, "synth", "2", "sine", "440"}).status, 0);
  // A recovery marker next to the take makes it recoverable; its micStartMs of 12.0 comes back in
  // the listing.
  std::ofstream(take + ".recovery") << R"({"micStartMs":12.0,"remoteStartMs":0.0})";
  const json request = {{"path", take}};
  // Order matters: list, acknowledge, list again (now empty), then discard. After that,
  // tap_supported, a pause with no take running, and a waveform of a missing file.
  auto lines = run(R"({"id":1,"cmd":"recoverable_recordings"}
{"id":2,"cmd":"acknowledge_recovery","args":)" + request.dump() + R"(}
{"id":3,"cmd":"recoverable_recordings"}
{"id":4,"cmd":"discard_recording","args":)" + request.dump() + R"(}
{"id":5,"cmd":"tap_supported"}
{"id":6,"cmd":"rec_pause","args":{"on":true}}
{"id":7,"cmd":"waveform_data","args":{"path":"/nonexistent.wav","buckets":4}}
)");
  const json *found = answer(lines, 1);
  ASSERT_NE(found, nullptr);
  ASSERT_EQ((*found)["value"].size(), 1u) << found->dump();
  EXPECT_EQ((*found)["value"][0]["path"], take);
  EXPECT_NEAR((*found)["value"][0]["durationSecs"].get<double>(), 2.0, 0.01);
  EXPECT_EQ((*found)["value"][0]["micStartMs"], 12.0);
  EXPECT_EQ(*answer(lines, 2), json::parse(R"({"id":2,"ok":true,"value":null})"));
  EXPECT_EQ(*answer(lines, 3), json::parse(R"({"id":3,"ok":true,"value":[]})"));
  EXPECT_EQ(*answer(lines, 4), json::parse(R"({"id":4,"ok":true,"value":null})"));
  // Discarding deletes the take file itself, not only its listing.
  EXPECT_FALSE(std::ifstream(take).good());
  EXPECT_TRUE((*answer(lines, 5))["value"].is_boolean());
  EXPECT_EQ(*answer(lines, 6), json::parse(R"({"id":6,"ok":true,"value":null})"));  // no take: nothing to pause
  EXPECT_EQ(*answer(lines, 7), json::parse(R"({"id":7,"ok":false,"error":"err.openFailed"})"));
}

TEST_F(Host, TestRequestsNeedTheHooks) {
  // Removed before run so the child host starts without the hooks.
  unsetenv("CORVOCAST_TEST_HOOKS");
  auto lines = run(R"({"id":1,"cmd":"test_emit","args":{}})" "\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "command test_emit not found");
}

}  // namespace

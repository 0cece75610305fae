// The analyses through corvocast-host, as the page calls them, on real files and without models: a spoken take
// analysed with excerpts whose bytes come back through listen_audio, and a call of two takes.
#include "tests/audio/fixtures.h"
#include "tests/host/host_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Passed as the call limit to the two analysis commands that render excerpts; the lighter calls
// use the helper's own default.
constexpr int kSlow = 120000;  // an analysis renders its excerpts; allow for a loaded machine

// Packs 6 bits per alphabet character into bits and emits a byte whenever 8 or more are held,
// keeping the remainder in the low bits; since bits is unsigned, older bits just shift out. For
// "TWE=", T, W and E give 19, 22 and 4, which produce 77 and 97, so the result is "Ma"; '=' and
// any other character outside the alphabet are skipped.
std::string base64_decode(const std::string &text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const size_t v = alphabet.find(c);
    if (v == std::string::npos) continue;  // padding
    bits = (bits << 6) | uint32_t(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += char((bits >> count) & 0xFF);
    }
  }
  return out;
}

// Reads the whole file in binary; a path that cannot be opened yields an empty string.
std::string file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class AnalysisHost : public ::testing::Test {
 protected:
  // Runs before each test body, so the take files and the host's runtime directory land in fresh
  // temporary directories; CORVOCAST_SIDON_DIR is cleared so no value from the surrounding
  // environment reaches the host.
  AnalysisHost() {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", home_.file("data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", home_.file("config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    ::unsetenv("CORVOCAST_SIDON_DIR");
  }
  // Spoken English over a little room noise, at the given rate.
  std::string spoken(int rate, const std::string &name) {
    const auto speech = rig::read_wav(fixtures::speech_wav(home_, rate));
    std::vector<float> x = speech.samples;
    // The hiss is as long as the speech and is seeded with the rate, so each rate gets its own
    // repeatable noise; the loop below indexes hiss with the speech's indices, so the two lengths
    // must match.
    const auto hiss = fixtures::noise(0.004, rate, double(x.size()) / rate, uint32_t(rate));
    for (size_t i = 0; i < x.size(); ++i) x[i] += hiss[i];
    const std::string path = home_.file(name);
    fixtures::write_wav(path, x, rate, 1);
    return path;
  }
  // Two separate directories, one for takes and settings, the other for the runtime files the host
  // writes.
  rig::TempDir home_, runtime_;
};

TEST_F(AnalysisHost, QualityAnalysisWithExcerptsAndTheirBytes) {
  const std::string take = spoken(44100, "take.wav");
  hosttest::HostProcess host;
  const json answer = host.call("analyze_quality", {{"path", take}, {"listen", true}}, kSlow).line;
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const json &value = answer["value"];
  // (This json sorts its keys; the order on the wire is checked on the raw line below.)
  EXPECT_EQ(value["sampleRate"], 44100);
  // The strength is one of three steps, whichever rule fired.
  EXPECT_TRUE(value["recommendedStrength"] == 0 || value["recommendedStrength"] == 50 ||
              value["recommendedStrength"] == 100);
  const json &listen = value["listen"];
  ASSERT_TRUE(listen.is_object()) << value.dump();
  EXPECT_EQ(listen["start"], 0.0);
  ASSERT_EQ(listen["stops"].size(), 1u);  // no models: stop 0 only
  EXPECT_TRUE(listen["auto"].is_null());

  const std::string before = listen["before"], stop = listen["stops"][0]["path"];
  // Excerpts are written one directory below a directory inside XDG_RUNTIME_DIR, which is set in
  // the constructor.
  EXPECT_EQ(fs::path(before).parent_path().parent_path(), fs::path(runtime_.path()));
  // The bytes listen_audio returns, once decoded, must equal the file on disk exactly.
  for (const std::string &path : {before, stop}) {
    ASSERT_TRUE(fs::exists(path)) << path;
    const json bytes = host.call("listen_audio", {{"path", path}}).line;
    ASSERT_EQ(bytes["ok"], true) << bytes.dump();
    ASSERT_TRUE(bytes.contains("bytes")) << bytes.dump();
    EXPECT_EQ(base64_decode(bytes["bytes"]), file_bytes(path));
  }
  const auto heard = rig::read_wav(stop);
  // The 44.1 kHz take's stop-0 excerpt comes back at 48 kHz with as many samples as the before
  // excerpt.
  EXPECT_EQ(heard.rate, 48000);
  EXPECT_EQ(heard.samples.size(), rig::read_wav(before).samples.size());

  // Three refusals: the take itself, which lies outside the runtime directory; the excerpt with
  // its extension in capitals; and a path that climbs out with "..". Each is refused with a reply
  // of exactly id, ok and error.
  for (const std::string &refused : {take, before.substr(0, before.size() - 3) + "WAV",
                                     fs::path(before).parent_path().string() + "/../x.wav"}) {
    const json no = host.call("listen_audio", {{"path", refused}}).line;
    EXPECT_EQ(no, json({{"id", no["id"]}, {"ok", false}, {"error", "err.readFailed"}})) << refused;
  }
  EXPECT_EQ(host.call("analyze_quality", {{"path", home_.file("none.wav")}, {"listen", false}}).line["error"],
            "err.openFailed");
  // Leaving out listen fails argument parsing, and the message names both the key and the command.
  EXPECT_EQ(host.call("analyze_quality", {{"path", take}}).line["error"],
            "invalid args `listen` for command `analyze_quality`: missing required key listen");
}

TEST_F(AnalysisHost, KeysOnTheWireInTheirOrder) {
  const std::string take = spoken(16000, "narrow.wav");
  // Runs the host once with a single request line on stdin, so the keys can be checked on the raw
  // output text.
  const auto result = rig::run({CORVOCAST_HOST},
                               json{{"id", 1}, {"cmd", "analyze_quality"},
                                    {"args", {{"path", take}, {"listen", false}}}}.dump() + "\n");
  EXPECT_EQ(result.status, 0);
  const std::string &line = result.out;
  size_t at = 0;
  for (const char *key : {"recommendedStrength", "quality", "confidence", "reasons", "envelopeSimilarity",
                          "clippingRatio", "highBandRatio", "spectralFlatness", "frameDynamicDb", "sampleRate",
                          "snrDb", "listen"}) {
    // Each search starts where the previous key was found, so a key that appears earlier on the
    // line than the one before it is not found and fails.
    const size_t found = line.find(std::string("\"") + key + "\"", at);
    ASSERT_NE(found, std::string::npos) << key << " in " << line;
    at = found;
  }
  const json answer = json::parse(line);
  EXPECT_EQ(answer["value"]["recommendedStrength"], 100);  // 16 kHz: bandwidth
  EXPECT_EQ(answer["value"]["envelopeSimilarity"], 1.0);  // nothing rebuilt without models
  EXPECT_TRUE(answer["value"]["listen"].is_null());
}

TEST_F(AnalysisHost, CallAnalysisOfTwoTakes) {
  const std::string mic = spoken(48000, "mic.wav"), remote = spoken(24000, "remote.wav");
  hosttest::HostProcess host;
  // The two takes differ in rate, and the remote take starts 350 ms after the mic take.
  const json answer = host.call("analyze_call", {{"req", {{"micPath", mic}, {"remotePath", remote},
                                                          {"micStartMs", 1.7e12}, {"remoteStartMs", 1.7e12 + 350}}}},
                                kSlow).line;
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const json &value = answer["value"];
  EXPECT_EQ(value["you"]["sampleRate"], 48000);
  EXPECT_EQ(value["guest"]["sampleRate"], 24000);
  ASSERT_EQ(value["listen"]["stops"].size(), 1u);
  EXPECT_TRUE(value["listen"]["auto"].is_null());
  const std::string before = value["listen"]["before"];
  // 384000 samples is 8 s at 48 kHz, the excerpt length.
  EXPECT_EQ(rig::read_wav(before).samples.size(), 384000u);
  const json bytes = host.call("listen_audio", {{"path", before}}).line;
  EXPECT_EQ(base64_decode(bytes["bytes"]), file_bytes(before));

  // The record in its array form; an unreadable record answers the reader's message.
  const json array = host.call("analyze_call", {{"req", json::array({mic, remote, 0, 0})}}, kSlow).line;
  EXPECT_EQ(array["ok"], true) << array.dump();
  // A number where a path is expected returns the reader's own type message in place of an err
  // code.
  const json bad = host.call("analyze_call", {{"req", {{"micPath", 5}, {"remotePath", remote}}}}).line;
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["error"], "invalid type: integer 5, expected a string");
  const json missing = host.call("analyze_call", {{"req", json::array({home_.file("no.wav"), remote, 0, 0})}}).line;
  EXPECT_EQ(missing["error"], "err.openFailed");
}

}  // namespace

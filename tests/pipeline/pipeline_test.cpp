// The pipelines on real files in a temporary folder: request records, the solo pipeline's names, strengths, bit
// rates and formats, stand-in models through the driver and the blend, the raw export's and the rough mix's edge
// cases, and the call pipeline's strength rules, silent voices, extra files and clean-up after a failure.
#include "audio/decode.h"
#include "audio/jobs.h"
#include "audio/loudness.h"
#include "audio/waveform.h"
#include "audio/wav.h"
#include "pipeline/pipeline.h"
#include "tests/audio/fixtures.h"
#include "tests/engine/engine_home.h"
#include "tests/engine/standin_models.h"
#include "tests/engine/voice_signal.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <set>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Reports = std::vector<std::pair<std::string, float>>;

pipeline::Report into(Reports &reports) {
  return [&reports](const std::string &stage, float p) { reports.emplace_back(stage, p); };
}

// A recommender that answers `value` (or fails with `error`) and counts its calls.
pipeline::Recommender recommender(int value, int *calls = nullptr, std::string error = {}) {
  return [=](const pipeline::Samples &, uint32_t) -> cc::Result<uint8_t> {
    if (calls) ++*calls;
    if (!error.empty()) return cc::fail(error);
    return uint8_t(value);
  };
}

std::string read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string codec_of(const std::string &path) {
  auto probe = rig::run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_name",
                         "-of", "default=nw=1:nk=1", path});
  return probe.out.substr(0, probe.out.find('\n'));
}

void expect_reports(const Reports &got, const Reports &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << "#" << i;
    EXPECT_NEAR(got[i].second, want[i].second, 1e-3f) << "#" << i;
  }
}

// The last stage of a run: "exporting" at `from`; then, after each piece handed to the encoder that completes a new
// whole percent of the file (short of the last piece), `from` plus that share of the rest; then "done" 100.
Reports export_stage(float from, std::initializer_list<int> percents) {
  Reports stage{{"exporting", from}};
  for (int percent : percents) stage.emplace_back("exporting", from + (100.0f - from) * float(percent) / 100.0f);
  stage.emplace_back("done", 100.0f);
  return stage;
}

// A 3 s take at 48 kHz (144,000 samples) goes to the AAC encoder in pieces of 16,384 samples.
const std::initializer_list<int> kThreeSecondsAsAac = {11, 22, 34, 45, 56, 68, 79, 91};

class Pipelines : public EngineHome {
 protected:
  std::string take(const std::string &name, const std::vector<float> &samples, int rate = 48000) {
    const std::string path = dir_.file(name);
    fixtures::write_wav(path, samples, rate, 1);
    return path;
  }
  std::string voice_take(const std::string &name, double seconds = 3.0, int rate = 48000, unsigned seed = 1) {
    return take(name, voice_signal::voice(uint32_t(rate), seconds, seed), rate);
  }
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto &entry : fs::directory_iterator(dir_.path())) out.insert(entry.path().filename().string());
    return out;
  }
  rig::TempDir dir_;
};

// Reads a record into `out` (left as it is on failure); answers the reader's message, "" on success.
template <class T>
std::string read_into(cc::Result<T> read, T &out) {
  if (read) out = std::move(*read);
  return read.error();
}

TEST(Requests, RecordsByKeyOrInFieldOrder) {
  pipeline::EnhanceReq solo;
  const json by_key = json::parse(R"({"inputPath":"a.wav","format":"flac","strength":null,
      "trimStart":1,"bitrate":4294967295,"extra":[1]})");
  ASSERT_EQ(read_into(pipeline::read_enhance_request(by_key), solo), "");
  EXPECT_EQ(solo.input_path, "a.wav");
  EXPECT_FALSE(solo.strength);
  EXPECT_EQ(solo.format, "flac");
  EXPECT_EQ(solo.trim_start, 1.0f);
  EXPECT_EQ(solo.bitrate, 4294967295u);
  const json in_order = json::parse(R"(["in.wav", 25.5, "m4a", null, "/out", 1.5, 9, 128])");
  ASSERT_EQ(read_into(pipeline::read_enhance_request(in_order), solo), "");
  EXPECT_EQ(solo.strength, 25.5f);
  EXPECT_FALSE(solo.output_path);
  EXPECT_EQ(solo.output_dir, "/out");
  EXPECT_EQ(solo.trim_end, 9.0f);
  EXPECT_EQ(solo.bitrate, 128u);

  // Each unreadable record answers a message that names the field at fault.
  const std::vector<std::pair<const char *, const char *>> solo_bad = {
      {R"({"inputPath":"a.wav"})", "format"},
      {R"({"inputPath":"a.wav","format":"m4a","strength":"high"})", "strength"},
      {R"({"inputPath":"a.wav","format":"m4a","strength":-1e30})", "strength"},
      {R"({"inputPath":"a.wav","format":"m4a","strength":1e30})", "strength"},
      {R"({"inputPath":"a.wav","format":"m4a","strength":-0.5})", "strength"},
      {R"({"inputPath":"a.wav","format":"m4a","strength":100.5})", "strength"},
      {R"({"inputPath":"a.wav","format":"m4a","bitrate":-1})", "bitrate"},
      {R"({"inputPath":"a.wav","format":"m4a","bitrate":192.5})", "bitrate"},
      {R"({"inputPath":"a.wav","format":"m4a","bitrate":4294967296})", "bitrate"},
      {R"({"inputPath":7,"format":"m4a"})", "inputPath"},
      {R"(["a.wav", null])", "format"},
      {R"(["a.wav", null, "m4a", null, null, null, null, null, "one too many"])", "invalid length"},
      {R"("a.wav")", "expected a record"},
  };
  for (const auto &[text, named] : solo_bad) {
    pipeline::EnhanceReq req;
    const std::string message = read_into(pipeline::read_enhance_request(json::parse(text)), req);
    EXPECT_NE(message.find(named), std::string::npos) << text << " → " << message;
    EXPECT_NE(message.rfind("err.", 0), 0u) << "a reader's message is no error key";
  }

  pipeline::CallReq call;
  const json call_in_order = json::parse(R"(["m.wav", "r.wav", 1000.5, 0, "out.m4a"])");
  ASSERT_EQ(read_into(pipeline::read_call_request(call_in_order), call), "");
  EXPECT_EQ(call.remote_path, "r.wav");
  EXPECT_EQ(call.mic_start_ms, 1000.5);
  EXPECT_FALSE(call.ai);
  const json call_by_key = json::parse(R"({"micPath":"m","remotePath":"r","micStartMs":1,
      "remoteStartMs":2,"outputPath":"o","ai":true,"rawMixOut":"x"})");
  ASSERT_EQ(read_into(pipeline::read_call_request(call_by_key), call), "");
  EXPECT_TRUE(call.ai);
  EXPECT_EQ(call.raw_mix_out, "x");
  for (const auto &[text, named] : std::vector<std::pair<const char *, const char *>>{
           {R"(["m.wav", "r.wav", 0, 0, "o", null, null, null, null, null])", "ai"},  // present but null
           {R"({"micPath":"m","remotePath":"r","micStartMs":1,"remoteStartMs":2,"outputPath":"o","ai":"yes"})", "ai"},
           {R"({"micPath":"m","remotePath":"r","remoteStartMs":2,"outputPath":"o"})", "micStartMs"},
           {R"({"micPath":"m","remotePath":"r","micStartMs":1,"remoteStartMs":2,"outputPath":"o","micOut":3})",
            "micOut"},
           {R"({"micPath":"m","remotePath":"r","micStartMs":1,"remoteStartMs":2,"outputPath":"o","strength":1e30})",
            "strength"},
           {R"({"micPath":"m","remotePath":"r","micStartMs":1,"remoteStartMs":2,"outputPath":"o",
                "strengthMic":-1e30})", "strengthMic"},
           {R"({"micPath":"m","remotePath":"r","micStartMs":1,"remoteStartMs":2,"outputPath":"o",
                "strengthRemote":101})", "strengthRemote"}}) {
    pipeline::CallReq req;
    const std::string message = read_into(pipeline::read_call_request(json::parse(text)), req);
    EXPECT_NE(message.find(named), std::string::npos) << text << " → " << message;
  }

  pipeline::RawExportReq raw;
  EXPECT_EQ(read_into(pipeline::read_raw_export_request(json::parse(R"(["in.wav", "out.flac", "flac", 0.5])")), raw),
            "");
  EXPECT_EQ(raw.trim_start, 0.5f);
  const json no_output = json::parse(R"({"inputPath":"in.wav","format":"wav"})");
  EXPECT_NE(read_into(pipeline::read_raw_export_request(no_output), raw).find("outputPath"), std::string::npos);
}

TEST(Requests, CallFilesByKeyOrInFieldOrder) {
  struct Case {
    const char *json;
    const char *error;  // "" = read
  };
  const Case cases[] = {
      {R"({"micPath":"m.wav","remotePath":"r.wav","micStartMs":1.5,"remoteStartMs":2,"extra":1})", ""},
      {R"(["m.wav","r.wav",1.5,2])", ""},
      {R"({"micPath":"m.wav","remotePath":"r.wav","micStartMs":1.5})", "missing required key remoteStartMs"},
      {R"({"micPath":"m.wav","remotePath":"r.wav","micStartMs":"1","remoteStartMs":2})",
       "invalid type: string \"1\", expected a number"},
      {R"({"micPath":"m.wav","remotePath":"r.wav","micStartMs":null,"remoteStartMs":2})",
       "invalid type: null, expected a number"},
      {R"(["m.wav","r.wav",1,2,3])", "invalid length 5, expected a record of 4 fields"},
  };
  for (const auto &c : cases) {
    tracks::CallFiles req;
    EXPECT_EQ(read_into(pipeline::read_call_files(json::parse(c.json)), req), c.error) << c.json;
    if (!*c.error) {
      EXPECT_EQ(req.mic_path, "m.wav");
      EXPECT_EQ(req.remote_path, "r.wav");
      EXPECT_EQ(req.mic_start_ms, 1.5);
      EXPECT_EQ(req.remote_start_ms, 2.0);
    }
  }
}

TEST(Requests, SamePathIgnoresSeparatorsAndDotSteps) {
  EXPECT_TRUE(pipeline::same_path("/a/b.wav", "/a//b.wav"));
  EXPECT_TRUE(pipeline::same_path("/a/./b.wav", "/a/b.wav/"));
  EXPECT_TRUE(pipeline::same_path("./b.wav", "./b.wav"));
  EXPECT_FALSE(pipeline::same_path("b.wav", "/b.wav"));
  EXPECT_FALSE(pipeline::same_path("/a/../a/b.wav", "/a/b.wav"));  // as written, not resolved
}

TEST_F(Pipelines, SoloNamesOutputBesideTheInputAndNeverReplacesOne) {
  const std::string input = voice_take("rec_1.wav");
  pipeline::EnhanceReq req{input, 0.0f, "m4a", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  Reports reports;
  auto first = pipeline::run_pipeline(req, into(reports), recommender(0));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->output_path, dir_.file("rec_1_corvocast.m4a"));
  EXPECT_FALSE(first->auto_fallback);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), (std::pair<std::string, float>{"loading", 5.0f}));  // no "analysing" with a strength
  const Reports exported = export_stage(96, kThreeSecondsAsAac);
  ASSERT_GT(reports.size(), exported.size());
  expect_reports(Reports(reports.end() - std::ptrdiff_t(exported.size()), reports.end()), exported);
  auto second = pipeline::run_pipeline(req, into(reports), recommender(0));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->output_path, dir_.file("rec_1_corvocast (2).m4a"));

  rig::TempDir elsewhere;
  req.output_dir = elsewhere.path();
  auto third = pipeline::run_pipeline(req, into(reports), recommender(0));
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->output_path, elsewhere.file("rec_1_corvocast.m4a"));
  EXPECT_EQ(pipeline::to_json(*third).dump(), json({{"outputPath", third->output_path}}).dump());

  const auto before = files();
  for (const std::string &same : {input, dir_.path() + "//rec_1.wav", dir_.path() + "/./rec_1.wav/"}) {
    req.output_path = same;
    EXPECT_EQ(pipeline::run_pipeline(req, into(reports), recommender(0)).error(), "err.outputIsInput") << same;
  }
  EXPECT_EQ(files(), before);

  Reports none;
  req.input_path = dir_.file("missing.wav");
  req.output_path = std::nullopt;
  EXPECT_EQ(pipeline::run_pipeline(req, into(none), recommender(0)).error(), "err.fileMissing");
  EXPECT_TRUE(none.empty());
}

TEST_F(Pipelines, SoloAutomaticStrength) {
  const std::string input = voice_take("take.wav");
  pipeline::EnhanceReq req{input, std::nullopt, "wav", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}};
  // The recommendation cannot be had: strength 0 runs, and the answer says why.
  Reports reports;
  int calls = 0;
  auto fallback = pipeline::run_pipeline(req, into(reports), recommender(0, &calls, "err.engineMissing"));
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(fallback->auto_fallback, "err.engineMissing");
  EXPECT_EQ(pipeline::to_json(*fallback).dump(),
            R"({"outputPath":")" + fallback->output_path + R"(","autoFallback":"err.engineMissing"})");
  EXPECT_EQ(reports.front(), (std::pair<std::string, float>{"analysing", 1.0f}));
  EXPECT_EQ(reports[1], (std::pair<std::string, float>{"loading", 5.0f}));

  // A recommendation is used as the strength: 50 needs the models, which are not installed.
  EXPECT_EQ(pipeline::run_pipeline(req, into(reports), recommender(50)).error(), "err.engineMissing");
  auto zero = pipeline::run_pipeline(req, into(reports), recommender(0));
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_FALSE(zero->auto_fallback);

  // Cancelled while the analysis runs: the engine never starts.
  Reports cancelled;
  auto cancel_inside = [](const pipeline::Samples &, uint32_t) -> cc::Result<uint8_t> {
    audio::cancel_job();
    return uint8_t(0);
  };
  EXPECT_EQ(pipeline::run_pipeline(req, into(cancelled), cancel_inside).error(), "err.cancelled");
  expect_reports(cancelled, {{"analysing", 1}});

  const std::string junk = dir_.file("junk.wav");
  std::ofstream(junk) << "not audio at all";
  req.input_path = junk;
  EXPECT_EQ(pipeline::run_pipeline(req, into(reports), recommender(0)).error(), "err.badAudio");
}

TEST_F(Pipelines, SoloBitRateAndFormatWord) {
  const std::string input = voice_take("take.wav", 2.0);
  auto export_at = [&](std::optional<uint32_t> kbps, const std::string &format = "m4a") {
    pipeline::EnhanceReq req{input, 0.0f, format, std::nullopt, std::nullopt, std::nullopt, std::nullopt, kbps};
    auto result = pipeline::run_pipeline(req, [](const std::string &, float) {}, recommender(0));
    EXPECT_TRUE(result) << result.error();
    return result->output_path;
  };
  // The encoder is deterministic, so equal bit rates give equal files.
  EXPECT_EQ(read_bytes(export_at(32)), read_bytes(export_at(64)));
  EXPECT_EQ(read_bytes(export_at(320)), read_bytes(export_at(256)));
  EXPECT_EQ(read_bytes(export_at(std::nullopt)), read_bytes(export_at(192)));
  EXPECT_NE(read_bytes(export_at(64)), read_bytes(export_at(256)));

  const std::string mp3 = export_at(std::nullopt, "mp3");
  EXPECT_EQ(fs::path(mp3).extension(), ".mp3");
  EXPECT_EQ(codec_of(mp3), "aac");
  EXPECT_EQ(codec_of(export_at(320, "flac")), "flac");
  EXPECT_EQ(codec_of(export_at(320, "wav")), "pcm_s24le");
}

// One finite but absurd sample in a float take (several magnitudes, both signs, at the first, a middle and the
// last sample): it is read as 0, so the episode lands at −16 LUFS and the waveform is that of the take with that
// sample at 0. A take that is nothing but one loud click cannot reach the target and is refused, not exported quiet.
TEST_F(Pipelines, AbsurdFloatSamplesAreReadAsSilence) {
  const auto clean = voice_signal::voice(48000, 4.0, 3);
  const size_t n = clean.size();
  for (const size_t at : {size_t(0), n / 2, n - 1}) {
    auto zeroed = clean;
    zeroed[at] = 0.0f;
    const auto expected_peaks = audio::compute_waveform(take("zeroed.wav", zeroed), 400);
    ASSERT_TRUE(expected_peaks) << expected_peaks.error();
    for (const float magnitude : {1e3f, 1e4f, 1e6f, 1e30f}) {
      for (const float sign : {1.0f, -1.0f}) {
        const std::string name = "absurd-" + std::to_string(at) + "-" + std::to_string(int(std::log10(magnitude))) +
                                 (sign > 0 ? "p" : "m");
        SCOPED_TRACE(name);
        auto damaged = clean;
        damaged[at] = sign * magnitude;
        const std::string input = take(name + ".wav", damaged);

        const auto decoded = audio::decode_mono(input);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->samples[at], 0.0f);
        EXPECT_EQ(decoded->repaired, 1u);
        const auto peaks = audio::compute_waveform(input, 400);
        ASSERT_TRUE(peaks) << peaks.error();
        EXPECT_EQ(peaks->peaks, expected_peaks->peaks);

        pipeline::EnhanceReq req{input, 0.0f, "wav", dir_.file(name + "-episode.wav"), std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt};
        const auto result = pipeline::run_pipeline(req, [](const std::string &, float) {}, recommender(0));
        ASSERT_TRUE(result) << result.error();
        const auto episode = audio::decode_mono(result->output_path);
        ASSERT_TRUE(episode) << episode.error();
        EXPECT_NEAR(audio::loudness(episode->samples, 48000).value_or(-99.0), -16.0, 0.5);
      }
    }
  }

  std::vector<float> click(48000 * 4, 0.0f);
  click[96000] = 12.0f;
  pipeline::EnhanceReq req{take("click.wav", click), 0.0f, "wav", dir_.file("click-episode.wav"), std::nullopt,
                           std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(pipeline::run_pipeline(req, [](const std::string &, float) {}, recommender(0)).error(), "err.badAudio");
  EXPECT_FALSE(fs::exists(dir_.file("click-episode.wav")));
}

// A take whose level a short loud stretch set, leaving the speech far under it: refused in every format, judged
// while the export encodes, and no file of it remains (neither the episode nor its ".part"), also for an AAC take
// long enough to be encoded in pieces side by side.
TEST_F(Pipelines, SpeechBuriedUnderALoudStretchLeavesNoFile) {
  for (const double seconds : {40.0, 150.0}) {
    auto signal = voice_signal::voice(48000, seconds, 7);
    for (size_t i = 48000 * 2; i < signal.size(); ++i) signal[i] *= 0.01f;
    const std::string input = take("buried.wav", signal);
    for (const std::string format : {"m4a", "wav", "flac"}) {
      SCOPED_TRACE(format + " " + std::to_string(int(seconds)));
      const fs::path folder = dir_.file("buried-" + format + std::to_string(int(seconds)));
      fs::create_directories(folder);
      pipeline::EnhanceReq req{input, 0.0f, format, (folder / ("episode." + format)).native(), std::nullopt,
                               std::nullopt, std::nullopt, std::nullopt};
      EXPECT_EQ(pipeline::run_pipeline(req, [](const std::string &, float) {}, recommender(0)).error(),
                "err.badAudio");
      EXPECT_TRUE(fs::is_empty(folder));
    }
  }
}

// A speech take with one damaged stretch: every length from one sample to a second, magnitudes from twice full
// scale to 1e30, in 32- and 64-bit float and on one channel of a stereo take; then float data read one byte out
// of step, and a legitimate full-scale burst in 24-bit and 16-bit takes of quiet speech. Whatever the damage, the
// episode either carries its speech at −16 ± 1 LUFS (measured away from the stretch) or the answer is an error key
// and no file is left: never a quiet episode answered as a success.
TEST_F(Pipelines, AbsurdStretchesGiveSpeechAtTheTargetOrAKey) {
  constexpr int kRate = 48000;
  const std::vector<float> speech = voice_signal::voice(kRate, 12.0, 5);
  const size_t at = 6 * kRate;
  size_t refused = 0, kept = 0;
  auto judge = [&](const std::string &name, const std::string &input, size_t from, size_t length) {
    SCOPED_TRACE(name);
    const std::string output = dir_.file(name + "-episode.wav");
    pipeline::EnhanceReq req{input, 0.0f, "wav", output, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    const auto result = pipeline::run_pipeline(req, [](const std::string &, float) {}, recommender(0));
    if (!result) {
      EXPECT_EQ(result.error().rfind("err.", 0), 0u) << result.error();
      EXPECT_FALSE(fs::exists(output));
      ++refused;
      return;
    }
    ++kept;
    const auto episode = audio::decode_mono(result->output_path);
    ASSERT_TRUE(episode) << episode.error();
    // The speech: everything but the stretch and half a second either side of it.
    const auto &y = episode->samples;
    const size_t cut_from = from > kRate / 2 ? from - kRate / 2 : 0;
    const size_t cut_to = std::min(y.size(), from + length + kRate / 2);
    std::vector<float> rest(y.begin(), y.begin() + ptrdiff_t(std::min(cut_from, y.size())));
    rest.insert(rest.end(), y.begin() + ptrdiff_t(cut_to), y.end());
    EXPECT_NEAR(audio::loudness(rest, kRate).value_or(-99.0), -16.0, 1.0);
  };
  // A mono WAV of 64-bit floats, written as they are (a converting tool would clip them at full scale).
  auto write_f64 = [&](const std::string &name, const std::vector<float> &x) {
    const std::string path = dir_.file(name);
    const auto header = audio::wav::canonical_header(audio::wav::kFormatFloat, 1, kRate, 64, uint32_t(x.size() * 8));
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(header.data()), std::streamsize(header.size()));
    for (const float v : x) {
      const double d = v;
      out.write(reinterpret_cast<const char *>(&d), 8);
    }
    return path;
  };
  auto convert = [&](const std::string &from, const std::string &to, const std::vector<std::string> &format) {
    std::vector<std::string> argv{"sox", from};
    argv.insert(argv.end(), format.begin(), format.end());
    argv.push_back(to);
    fixtures::must_run(argv);
    return to;
  };

  for (const size_t length : {size_t(1), size_t(480), size_t(4800), size_t(kRate)}) {
    for (const float magnitude : {2.0f, 8.0f, 30.0f, 99.0f, 1e30f}) {
      // A square wave of about 1 kHz at the magnitude.
      auto damaged = speech;
      for (size_t i = 0; i < length; ++i) damaged[at + i] = ((i / 24) % 2 ? -1.0f : 1.0f) * magnitude;
      const std::string name = "stretch-" + std::to_string(length) + "-" + std::to_string(int(std::log10(magnitude) * 10));
      const std::string mono = take(name + ".wav", damaged);
      judge(name + "-f32", mono, at, length);
      judge(name + "-f64", write_f64(name + "-f64.wav", damaged), at, length);
      std::vector<float> stereo(2 * speech.size());
      for (size_t i = 0; i < speech.size(); ++i) {
        stereo[2 * i] = speech[i];
        stereo[2 * i + 1] = damaged[i];
      }
      const std::string two = dir_.file(name + "-stereo.wav");
      fixtures::write_wav(two, stereo, kRate, 2);
      judge(name + "-one-channel", two, at, length);
    }
  }

  // Float data read one byte out of step: a byte too many before the samples.
  {
    const std::string good = take("aligned.wav", speech);
    auto bytes = rig::bytes_of(good);
    bytes.insert(bytes.begin() + 44, 0x3f);
    const std::string shifted = dir_.file("one-byte-off.wav");
    std::ofstream(shifted, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    judge("one-byte-off", shifted, 0, 0);
  }

  // Quiet speech (about 14 dB down) with one second of full-scale noise: a burst that really was recorded.
  auto quiet = speech;
  for (float &v : quiet) v *= 0.2f;
  const auto burst = fixtures::noise(1.0, kRate, 1.0, 9);
  std::copy(burst.begin(), burst.end(), quiet.begin() + ptrdiff_t(at));
  const std::string loud = take("burst.wav", quiet);
  judge("burst-24", convert(loud, dir_.file("burst-24.wav"), {"-b", "24", "-e", "signed-integer"}), at, kRate);
  judge("burst-16-flac", convert(loud, dir_.file("burst-16.flac"), {"-b", "16"}), at, kRate);

  // Both ways out occur: the repaired stretches keep their speech, the ones that would bury it are refused.
  EXPECT_GT(kept, 0u);
  EXPECT_GT(refused, 0u);
}

TEST_F(Pipelines, StandInModelsRunEveryStrengthThroughTheDriverAndTheBlend) {
  use_models();
  const std::string input = voice_take("take.wav", 3.0, 44100);
  for (float strength : {25.0f, 50.0f, 100.0f}) {
    Reports reports;
    pipeline::EnhanceReq req{input, strength, "wav", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}};
    auto result = pipeline::run_pipeline(req, into(reports), recommender(0));
    ASSERT_TRUE(result) << strength << ": " << result.error();
    auto written = audio::decode_mono(result->output_path);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->rate, 48000u);
    EXPECT_EQ(written->samples.size(), size_t(std::floor(48000.0 / 44100.0 * 3.0 * 44100)));
    EXPECT_NEAR(audio::loudness(written->samples, 48000).value_or(0), -16.0, 1.0) << strength;
    bool restored = false, blended = false;
    for (const auto &[stage, p] : reports) {
      restored |= stage == "restoring";
      blended |= stage == "finishing";
    }
    EXPECT_TRUE(restored) << strength;
    EXPECT_EQ(blended, strength < 100.0f) << strength;
  }
}

TEST_F(Pipelines, RawExportCases) {
  // 44.1 kHz stays 44.1 kHz, with 15 ms (661 samples) faded at both ends.
  const std::vector<float> x(44100 * 2, 0.5f);
  const std::string input = take("take.wav", x, 44100);
  Reports reports;
  auto flac = pipeline::run_raw_export({input, dir_.file("out.flac"), "flac", std::nullopt, std::nullopt},
                                       into(reports));
  ASSERT_TRUE(flac) << flac.error();
  Reports want = {{"loading", 10}};
  for (const auto &report : export_stage(60, {74})) want.push_back(report);  // FLAC pieces of 65,536 samples
  expect_reports(reports, want);
  EXPECT_EQ(codec_of(flac->output_path), "flac");
  auto back = audio::decode_mono(flac->output_path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rate, 44100u);
  ASSERT_EQ(back->samples.size(), x.size());
  const auto &y = back->samples;
  EXPECT_EQ(y.front(), 0.0f);
  EXPECT_EQ(y.back(), 0.0f);
  EXPECT_NEAR(y[330], 0.5f * 330 / 661, 1e-6);
  EXPECT_NEAR(y[y.size() - 1 - 330], 0.5f * 330 / 661, 1e-6);
  EXPECT_NEAR(y[661], 0.5f, 1e-6);

  // The same name again: the next free one.
  auto again = pipeline::run_raw_export({input, dir_.file("out.flac"), "flac", {}, {}}, into(reports));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->output_path, dir_.file("out (2).flac"));

  auto trimmed = pipeline::run_raw_export({input, dir_.file("cut.wav"), "wav", 0.5f, 1.5f}, into(reports));
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(audio::decode_mono(trimmed->output_path).value().samples.size(), 44100u);

  const auto before = files();
  EXPECT_EQ(pipeline::run_raw_export({input, dir_.file("x.wav"), "wav", 5.0f, std::nullopt}, into(reports)).error(),
            "err.invalidTrim");  // a 2 s file
  EXPECT_EQ(pipeline::run_raw_export({input, dir_.file("x.wav"), "wav", 1.0f, 0.5f}, into(reports)).error(),
            "err.invalidTrim");
  // A take that holds no audio at all: the decoder refuses it before the trim is looked at.
  const std::string empty = take("empty.wav", {}, 48000);
  EXPECT_EQ(pipeline::run_raw_export({empty, dir_.file("x.wav"), "wav", {}, {}}, into(reports)).error(),
            "err.decodeFailed");
  Reports refused;
  EXPECT_EQ(pipeline::run_raw_export({input, dir_.path() + "/./take.wav", "wav", std::nullopt, std::nullopt},
                                     into(refused)).error(),
            "err.outputIsInput");
  expect_reports(refused, {{"loading", 10}});
  Reports none;
  EXPECT_EQ(pipeline::run_raw_export({dir_.file("nothing.wav"), dir_.file("x.wav"), "wav", {}, {}}, into(none)).error(),
            "err.fileMissing");
  EXPECT_TRUE(none.empty());
  auto after = files();
  after.erase("empty.wav");
  EXPECT_EQ(after, before);
}

// The rough mix's takes live in a recordings folder of their own.
class RoughMix : public Pipelines {
 protected:
  void SetUp() override {
    Pipelines::SetUp();
    fs::create_directories(recordings_);
  }
  std::string rec(const std::string &name, const std::vector<float> &samples, int rate = 48000) {
    fixtures::write_wav(recordings_ + "/" + name, samples, rate, 1);
    return recordings_ + "/" + name;
  }
  std::vector<float> mix_of(const std::string &mic, const std::string &remote, double mic_ms = 0,
                            double remote_ms = 0) {
    auto result = pipeline::run_rough_mix({mic, remote, mic_ms, remote_ms}, recordings_);
    EXPECT_TRUE(result) << result.error();
    EXPECT_EQ(*result, pipeline::rough_mix_path(mic));
    const auto wav = rig::read_wav(*result);
    EXPECT_EQ(wav.rate, 48000);
    return wav.samples;
  }
  std::string recordings_ = home_.file("recordings");
};

TEST_F(RoughMix, QuietIsRaisedLoudIsOnlyLimited) {
  // Loudest sample 0.3: scaled by 3 to peak at 0.9.
  std::vector<float> tone = fixtures::sine(440, 0.3, 48000, 1.0), silence(48000, 0.0f);
  auto raised = mix_of(rec("rec_1.wav", tone), rec("rec_1_remote.wav", silence));
  ASSERT_EQ(raised.size(), tone.size());
  EXPECT_NEAR(fixtures::peak(raised), 0.9, 1e-3);
  EXPECT_NEAR(raised[1000], tone[1000] * 3, 2e-4);

  // Summed peak 1.4: the limiter takes it under 0.999; the quiet second before the loud part keeps its level.
  std::vector<float> mic = fixtures::sine(440, 0.05, 48000, 3.0), remote(mic.size(), 0.0f);
  for (size_t i = 96000; i < mic.size(); ++i) mic[i] = remote[i] = 0.7f * std::sin(2 * M_PI * 440 * double(i) / 48000);
  auto limited = mix_of(rec("rec_2.wav", mic), rec("rec_2_remote.wav", remote));
  EXPECT_LE(fixtures::peak(limited), 0.999);
  EXPECT_GT(fixtures::peak(limited), 0.9);
  EXPECT_NEAR(fixtures::rms(limited, 24000, 48000) / fixtures::rms(mic, 24000, 48000), 1.0, 0.02);

  // Two silent takes: a silent file as long as the longer one.
  auto silent = mix_of(rec("rec_3.wav", std::vector<float>(48000, 0.0f)),
                       rec("rec_3_remote.wav", std::vector<float>(96000, 0.0f)));
  EXPECT_EQ(silent.size(), 96000u);
  EXPECT_EQ(fixtures::peak(silent), 0.0);

  // The microphone take started 500 ms after the far side: its second lands after half a second of the far side.
  auto aligned = mix_of(rec("rec_4.wav", tone), rec("rec_4_remote.wav", silence), 10500, 10000);
  EXPECT_EQ(aligned.size(), 72000u);
  EXPECT_EQ(aligned[23999], 0.0f);
  EXPECT_NEAR(aligned[24000 + 1000], tone[1000] * 3, 2e-4);
}

TEST_F(RoughMix, ReplacesItsFileBesideTheTakeAndNothingElse) {
  const std::string mic = rec("rec_1.wav", fixtures::sine(440, 0.3, 48000, 1.0));
  const std::string remote = rec("rec_1_remote.wav", std::vector<float>(48000, 0.0f));
  EXPECT_EQ(pipeline::rough_mix_path(mic), recordings_ + "/rec_1_mix.wav");
  EXPECT_EQ(pipeline::rough_mix_path("/r/a.wav.wav"), "/r/a_mix.wav");
  EXPECT_EQ(pipeline::rough_mix_path("/r/a.WAV"), "/r/a.WAV_mix.wav");

  // An earlier mix is replaced, and a link at the mix's name is replaced rather than written through.
  const std::string outside = dir_.file("precious.txt");
  std::ofstream(outside) << "keep me";
  fs::create_symlink(outside, recordings_ + "/rec_1_mix.wav");
  mix_of(mic, remote);
  EXPECT_EQ(read_bytes(outside), "keep me");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(recordings_ + "/rec_1_mix.wav")));
  rec("rec_1_remote.wav", fixtures::sine(880, 0.1, 48000, 1.0));
  const auto second = mix_of(mic, remote);
  EXPECT_NEAR(fixtures::peak(second), 0.9, 1e-3);
  EXPECT_NEAR(rig::dominant_frequency(second, 48000, 0, 48000), 440, 2);
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(recordings_)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"rec_1.wav", "rec_1_remote.wav", "rec_1_mix.wav"}));

  // Takes outside the recordings folder, also through a linked folder, are refused and nothing is written.
  const std::string stray = take("rec_9.wav", fixtures::sine(440, 0.3, 48000, 1.0));
  EXPECT_EQ(pipeline::run_rough_mix({stray, remote, 0, 0}, recordings_).error(), "err.saveFailed");
  fs::create_directory_symlink(dir_.path(), recordings_ + "/linked");
  EXPECT_EQ(pipeline::run_rough_mix({recordings_ + "/linked/rec_9.wav", remote, 0, 0}, recordings_).error(),
            "err.saveFailed");
  EXPECT_EQ(pipeline::run_rough_mix({recordings_ + "/../rec_9.wav", remote, 0, 0}, recordings_).error(),
            "err.saveFailed");
  EXPECT_FALSE(fs::exists(dir_.file("rec_9_mix.wav")));
  EXPECT_EQ(pipeline::run_rough_mix({mic, remote, 0, 0}, std::nullopt).error(), "err.noHome");
  EXPECT_EQ(pipeline::run_rough_mix({mic, dir_.file("none.wav"), 0, 0}, recordings_).error(), "err.openFailed");
}

class CallPipeline : public Pipelines {
 protected:
  pipeline::CallReq request() {
    pipeline::CallReq req;
    req.mic_path = mic_;
    req.remote_path = remote_;
    req.output_path = dir_.file("episode.m4a");
    return req;
  }
  std::string mic_ = voice_take("mic.wav", 3.0, 48000, 1);
  std::string remote_ = voice_take("remote.wav", 3.0, 44100, 2);
};

TEST_F(CallPipeline, ProgressOfBothVoices) {
  auto req = request();
  req.strength = 0.0f;
  Reports reports;
  auto result = pipeline::run_call_pipeline(req, into(reports), recommender(0));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->output_path, dir_.file("episode.m4a"));
  EXPECT_TRUE(result->extra_paths.empty());
  Reports want = {{"loading", 3}};
  for (float offset : {4.0f, 48.0f})
    for (float p : {8.0f, 60.0f, 93.0f, 96.0f}) want.emplace_back("restoring", offset + 0.42f * p);
  want.emplace_back("finishing", 92);
  for (const auto &report : export_stage(96, kThreeSecondsAsAac)) want.push_back(report);
  expect_reports(reports, want);
  EXPECT_EQ(pipeline::to_json(*result).dump(),
            R"({"outputPath":")" + result->output_path + R"(","extraPaths":[]})");
  auto mix = audio::decode_mono(result->output_path);
  ASSERT_TRUE(mix);
  EXPECT_NEAR(audio::loudness(mix->samples, 48000).value_or(0), -16.0, 0.6);
}

TEST_F(CallPipeline, ExtraFilesInTheirOrderAndTakenBackOnFailure) {
  auto req = request();
  req.strength = 0.0f;
  req.output_path = dir_.file("episode.wav");
  for (auto [field, name] : {std::pair{&req.raw_mic_out, "raw-mic.m4a"}, {&req.raw_remote_out, "raw-remote.m4a"},
                             {&req.raw_mix_out, "raw-mix.m4a"}, {&req.mic_out, "mic-out.m4a"},
                             {&req.remote_out, "remote-out.m4a"}})
    *field = dir_.file(name);
  Reports reports;
  auto result = pipeline::run_call_pipeline(req, into(reports), recommender(0));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->extra_paths,
            (std::vector<std::string>{dir_.file("raw-mic.m4a"), dir_.file("raw-remote.m4a"), dir_.file("raw-mix.m4a"),
                                      dir_.file("mic-out.m4a"), dir_.file("remote-out.m4a")}));
  EXPECT_EQ(reports[1], (std::pair<std::string, float>{"exporting", 4.0f}));
  EXPECT_EQ(std::count(reports.begin(), reports.end(), std::pair<std::string, float>{"exporting", 4.0f}), 1);
  for (const auto &path : result->extra_paths) EXPECT_EQ(codec_of(path), "aac") << path;
  EXPECT_EQ(codec_of(result->output_path), "aac");  // whatever the name says
  EXPECT_EQ(audio::decode_mono(dir_.file("raw-remote.m4a")).value().rate, 44100u);  // the take's own rate
  EXPECT_EQ(audio::decode_mono(dir_.file("raw-mix.m4a")).value().rate, 48000u);

  // The engine fails after the untreated copies were written: none of them remains.
  rig::TempDir out;
  for (auto *field : {&req.raw_mic_out, &req.raw_remote_out, &req.raw_mix_out, &req.mic_out, &req.remote_out})
    *field = out.file(fs::path(**field).filename());
  req.output_path = out.file("episode.m4a");
  req.strength = 50.0f;  // no models installed
  EXPECT_EQ(pipeline::run_call_pipeline(req, into(reports), recommender(0)).error(), "err.engineMissing");
  EXPECT_TRUE(fs::is_empty(out.path()));
  // Cancelled inside the automatic choice: the next check ends the run, the copies go.
  req.strength = std::nullopt;
  auto cancel_inside = [](const pipeline::Samples &, uint32_t) -> cc::Result<uint8_t> {
    audio::cancel_job();
    return uint8_t(0);
  };
  EXPECT_EQ(pipeline::run_call_pipeline(req, into(reports), cancel_inside).error(), "err.cancelled");
  EXPECT_TRUE(fs::is_empty(out.path()));
  // A trim range beyond the takes: refused before anything is written.
  req.strength = 0.0f;
  req.trim_start = 10.0f;
  EXPECT_EQ(pipeline::run_call_pipeline(req, into(reports), recommender(0)).error(), "err.invalidTrim");
  EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST_F(CallPipeline, BitRateOfTreatedAndUntreatedFiles) {
  // The encoder is deterministic: equal bit rates give equal files.
  auto run_at = [&](std::optional<uint32_t> kbps, const std::string &tag) {
    auto req = request();
    req.strength = 0.0f;
    req.bitrate = kbps;
    req.output_path = dir_.file("episode-" + tag + ".m4a");
    req.raw_mic_out = dir_.file("raw-" + tag + ".m4a");
    auto result = pipeline::run_call_pipeline(req, [](const std::string &, float) {}, recommender(0));
    EXPECT_TRUE(result) << result.error();
    return std::pair{read_bytes(result->output_path), read_bytes(result->extra_paths.at(0))};
  };
  const auto capped = run_at(500, "500"), top = run_at(256, "256"), low = run_at(64, "64");
  EXPECT_EQ(capped.first, top.first);
  EXPECT_NE(low.first, top.first);
  EXPECT_EQ(low.second, top.second);  // the untreated copy is always 256 kbit/s
}

TEST_F(CallPipeline, StrengthOfEachVoice) {
  // Without models any strength above 0 answers "err.engineMissing", so the answer shows what was used.
  struct Case {
    std::optional<float> strength, mic, remote;
    bool ai;
    int recommended;          // what the recommender answers (-1: it fails)
    int calls;                // how often it is asked
    const char *error;        // "" = the run succeeds (both voices at 0)
    const char *fallback;     // autoFallback of a successful run
  };
  const Case cases[] = {
      {30.0f, 80.0f, std::nullopt, false, 0, 0, "err.engineMissing", ""},  // one strength for both
      {0.0f, 80.0f, 80.0f, false, 0, 0, "", ""},                           // strength wins over the pair
      {std::nullopt, 0.0f, 0.0f, false, 100, 0, "", ""},                    // each voice its own
      {std::nullopt, 80.0f, std::nullopt, false, 0, 2, "", ""},             // one alone: both automatic
      {std::nullopt, std::nullopt, std::nullopt, true, 0, 2, "err.engineMissing", ""},  // ai raises 0 to 50
      {std::nullopt, std::nullopt, std::nullopt, false, -1, 2, "", "err.engineMissing"},
      // ai never raises a failed recommendation: the reported fallback (0) applies.
      {std::nullopt, std::nullopt, std::nullopt, true, -1, 2, "", "err.engineMissing"},
  };
  for (const auto &c : cases) {
    auto req = request();
    req.strength = c.strength;
    req.strength_mic = c.mic;
    req.strength_remote = c.remote;
    req.ai = c.ai;
    int calls = 0;
    auto result = pipeline::run_call_pipeline(
        req, [](const std::string &, float) {},
        recommender(std::max(c.recommended, 0), &calls, c.recommended < 0 ? "err.engineMissing" : ""));
    const std::string what = "case " + std::to_string(&c - cases);
    EXPECT_EQ(calls, c.calls) << what;
    EXPECT_EQ(result.error(), c.error) << what;
    if (result) {
      EXPECT_EQ(result->auto_fallback.value_or(""), c.fallback) << what;
      EXPECT_EQ(pipeline::to_json(*result).contains("autoFallback"), *c.fallback != 0) << what;
    }
  }
}

TEST_F(CallPipeline, AnAbsentVoiceBecomesSilence) {
  // The far side holds only faint hiss: it is not treated (no progress in its half) and the mix is the host.
  remote_ = take("hiss.wav", fixtures::noise(0.0005, 48000, 3.0));
  auto req = request();
  req.strength = 0.0f;
  req.remote_out = dir_.file("remote-out.m4a");
  Reports reports;
  auto result = pipeline::run_call_pipeline(req, into(reports), recommender(0));
  ASSERT_TRUE(result) << result.error();
  for (const auto &[stage, p] : reports)
    if (stage == "restoring") {
      EXPECT_LT(p, 47.0f);
    }
  auto far = audio::decode_mono(dir_.file("remote-out.m4a"));
  ASSERT_TRUE(far);
  EXPECT_EQ(fixtures::peak(far->samples), 0.0);

  // Both silent: both are treated as usual.
  mic_ = take("hiss-mic.wav", fixtures::noise(0.0005, 48000, 3.0, 9));
  reports.clear();
  ASSERT_TRUE(pipeline::run_call_pipeline(request(), into(reports), recommender(0)));
  bool second_half = false;
  for (const auto &[stage, p] : reports) second_half |= stage == "restoring" && p > 48.0f;
  EXPECT_TRUE(second_half);
}

}  // namespace

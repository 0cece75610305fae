// The engine end to end with stand-in models: strength 0 without models, missing models, trimming, where the
// model output lands in the 48 kHz result, progress, strengths and blend amounts, the file read again for the
// blend, cancellation, refused model answers, the reference, the mastering chain and the four preview stops.
#include "audio/jobs.h"
#include "audio/loudness.h"
#include "audio/decode.h"
#include "audio/wav_writer.h"
#include "sidon/engine.h"
#include "sidon/master.h"
#include "sidon/windows.h"
#include "tests/engine/engine_home.h"
#include "tests/engine/standin_models.h"
#include "tests/engine/voice_signal.h"
#include "tests/rig/rig.h"
#include "tracks/tracks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <random>

namespace {

using sidon::Progress;
using Reports = std::vector<std::pair<std::string, float>>;

using voice_signal::voice;

Progress recording(Reports &reports) {
  return Progress::solo([&reports](const std::string &stage, float p) { reports.emplace_back(stage, p); });
}

void expect_reports(const Reports &got, const Reports &want, const std::string &what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << what << " #" << i;
    EXPECT_NEAR(got[i].second, want[i].second, 1e-3f) << what << " #" << i;
  }
}

class Engine : public EngineHome {};

TEST_F(Engine, StrengthZeroNeedsNoModels) {
  for (float strength : {0.0f, -5.0f, 1e-8f}) {
    const std::vector<float> x = voice(44100, 3.0);
    Reports reports;
    auto result = sidon::enhance_samples(x, 44100, recording(reports), strength);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result.value().size(), size_t(std::floor(48000.0 / 44100.0 * double(x.size()))));
    const auto lufs = audio::loudness(result.value(), 48000);
    ASSERT_TRUE(lufs.has_value());
    EXPECT_NEAR(*lufs, -16.0, 1.0);
    expect_reports(reports, {{"preparing", 8}, {"mastering", 60}, {"mastering", 93}, {"mastering", 96}},
                   "strength " + std::to_string(strength));
  }
}

TEST_F(Engine, AboveZeroWithoutModelsIsEngineMissing) {
  for (float strength : {1.0f, 50.0f, 100.0f, 150.0f}) {
    auto result = sidon::enhance_samples(voice(16000, 1.0), 16000, Progress::silent(), strength);
    EXPECT_EQ(result.error(), "err.engineMissing") << strength;
  }
  ::unsetenv("HOME");
  EXPECT_EQ(sidon::enhance_samples(voice(16000, 1.0), 16000, Progress::silent(), 50).error(), "err.noHome");
  EXPECT_EQ(sidon::render_stops(voice(16000, 1.0), 16000).error(), "err.noHome");
}

TEST_F(Engine, InputErrors) {
  EXPECT_EQ(sidon::enhance_samples({}, 16000, Progress::silent(), 0).error(), "err.emptyAudio");
  EXPECT_EQ(sidon::enhance_samples({0.1f}, 0, Progress::silent(), 0).error(), "err.badAudio");
  EXPECT_EQ(sidon::reference_samples({}, 16000).error(), "err.emptyAudio");
  EXPECT_EQ(sidon::reference_samples({0.1f}, 0).error(), "err.badAudio");
  EXPECT_EQ(sidon::render_stops({}, 16000).error(), "err.emptyAudio");
  EXPECT_EQ(sidon::render_stops({0.1f}, 0).error(), "err.badAudio");
  EXPECT_EQ(sidon::enhance(home_.file("missing.wav"), {}, {}, Progress::silent(), 0).error(), "err.openFailed");
}

TEST_F(Engine, FileTrimming) {
  const uint32_t rate = 22050;
  const std::vector<float> x = voice(rate, 3.0);
  const std::string path = home_.file("take.wav");
  ASSERT_EQ(audio::write_wav(path, x, rate).error(), "");
  struct Case {
    std::optional<double> start, end;
    std::string error;
    size_t kept;  // input samples treated
  };
  const Case cases[] = {
      {{}, {}, "", x.size()},
      {-1.0, {}, "", x.size()},            // a negative start counts as 0
      {1.0, 2.0, "", size_t(rate)},        // one second
      {0.5, 99.0, "", x.size() - rate / 2},  // an end beyond the take is its end
      {{}, 1.5, "", size_t(1.5 * rate)},
      {2.0, 1.0, "err.invalidTrim", 0},
      {1.0, 1.0, "err.invalidTrim", 0},
      {5.0, {}, "err.invalidTrim", 0},      // a start beyond the end
      {{}, -1.0, "err.invalidTrim", 0},
  };
  for (const Case &c : cases) {
    Reports reports;
    auto result = sidon::enhance(path, c.start, c.end, recording(reports), 0);
    const std::string what = std::to_string(c.start.value_or(-99)) + ".." + std::to_string(c.end.value_or(-99));
    EXPECT_EQ(result.error(), c.error) << what;
    if (!c.error.empty()) continue;
    EXPECT_EQ(result.value().size(), sidon::output_length(c.kept, rate)) << what;
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), std::make_pair(std::string("loading"), 5.0f)) << what;
  }
}

// With a vocoder that answers sample j = j, the output shows which window wrote each sample: the first window's
// samples sit at their own index, the next window's are 3 × 143680 lower, with the 960-sample crossfade at a seam
// chosen on the 80-sample grid between 149280 and 153760.
TEST_F(Engine, ModelOutputLandsAtThreeTimesTheInputIndex) {
  use_models(standin::Predictor::Identity, standin::Vocoder::Ramp);
  struct Case {
    uint32_t rate;
    size_t n;
    bool two_windows;
  };
  for (Case c : {Case{16000, 1000, false}, Case{16000, 159680, false}, Case{16000, 159681, true},
                 Case{48000, 400000, false}, Case{44100, 300000, false}, Case{16000, 250000, true}}) {
    const std::vector<float> x = voice(c.rate, double(c.n) / c.rate, 3);
    std::vector<float> in(x.begin(), x.begin() + long(c.n));
    const size_t out_len = size_t(std::floor(48000.0 / c.rate * double(c.n)));
    auto result = sidon::model_pass(in, c.rate, out_len, Progress::silent());
    ASSERT_TRUE(result) << result.error();
    const std::vector<float> &out = result.value();
    ASSERT_EQ(out.size(), out_len) << c.rate << "/" << c.n;
    size_t joint = 0;
    while (joint < out_len && out[joint] == float(joint)) ++joint;
    if (!c.two_windows) {
      // At 16 kHz the model input is the take itself, so the answer is cut at exactly three times its length;
      // a resampled input ends with padding, so the output runs to out_len.
      const size_t written = c.rate == 16000 ? std::min(out_len, 3 * c.n) : out_len;
      EXPECT_EQ(joint, written) << c.rate << "/" << c.n;
      for (size_t g = written; g < out_len; ++g) ASSERT_EQ(out[g], 0.0f) << g;
      continue;
    }
    joint -= 1;  // at the joint itself the crossfade still gives the old window's sample in full
    const size_t seam = joint / 3, shift = 3 * sidon::kWindowHop;
    EXPECT_EQ(joint % 3, 0u);
    EXPECT_GE(seam, 149280u);
    EXPECT_LE(seam, 153760u);
    EXPECT_EQ((seam - 149280) % 80, 0u);
    for (size_t g = joint; g < out_len; ++g) {
      float want = float(g - shift);
      if (g < joint + 960) {
        const double theta = double(g - joint) / 960.0 * M_PI / 2.0;
        want = float(double(g) * std::cos(theta) + double(g - shift) * std::sin(theta));
      }
      ASSERT_NEAR(out[g], want, 1e-6 * std::abs(want) + 0.05) << c.n << " at " << g;
    }
  }
}

TEST_F(Engine, ProgressOfEachVariant) {
  use_models(standin::Predictor::Identity, standin::Vocoder::Tone);
  const std::vector<float> x = voice(16000, 12.5);  // 200000 samples: two windows
  const Reports blended = {{"preparing", 8},   {"restoring", 25},  {"restoring", 57.5}, {"restoring", 90},
                           {"finishing", 91},  {"mastering", 93},  {"mastering", 96}};
  Reports full = blended;
  full.erase(full.begin() + 4);
  auto mapped = [](const Reports &r, float offset) {
    Reports out;
    for (auto [stage, p] : r) out.emplace_back("restoring", offset + 0.42f * p);
    return out;
  };
  struct Case {
    const char *name;
    float strength;
    int track;  // 0: solo
    Reports want;
  };
  const Case cases[] = {
      {"solo 50", 50, 0, blended},
      {"solo 100", 100, 0, full},
      {"call track 1 at 50", 50, 1, mapped(blended, 4)},
      {"call track 2 at 100", 100, 2, mapped(full, 48)},
  };
  for (const Case &c : cases) {
    Reports reports;
    auto sink = [&reports](const std::string &stage, float p) { reports.emplace_back(stage, p); };
    const Progress progress = c.track ? Progress::call_track(sink, c.track) : Progress::solo(sink);
    auto result = sidon::enhance_samples(x, 16000, progress, c.strength);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result.value().size(), 600000u) << c.name;
    expect_reports(reports, c.want, c.name);
  }
}

TEST_F(Engine, StrengthsMatchThePreviewStops) {
  use_models(standin::Predictor::Identity, standin::Vocoder::Tone);
  const std::vector<float> x = voice(44100, 4.0);
  auto stops = sidon::render_stops(x, 44100);
  ASSERT_TRUE(stops) << stops.error();
  const size_t out_len = sidon::output_length(x.size(), 44100);
  for (const auto &stop : stops.value()) EXPECT_EQ(stop.size(), out_len);

  // Each stop is exactly what the engine gives for its strength; strengths between share an amount.
  struct Case {
    float strength;
    size_t stop;
  };
  for (Case c : {Case{0, 0}, Case{25, 1}, Case{50, 2}, Case{75, 2}, Case{99.9f, 2}, Case{100, 3}, Case{250, 3}}) {
    auto result = sidon::enhance_samples(x, 44100, Progress::silent(), c.strength);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result.value(), stops.value()[c.stop]) << "strength " << c.strength;
  }
  EXPECT_NE(stops.value()[1], stops.value()[2]) << "stop 25 and 50 differ in the mask depth";
  EXPECT_NE(stops.value()[0], stops.value()[3]);
  auto one = sidon::enhance_samples(x, 44100, Progress::silent(), 1.0f);  // amount 0.1: shallower than stop 25
  ASSERT_TRUE(one);
  EXPECT_NE(one.value(), stops.value()[1]);
  for (const auto &stop : stops.value()) {
    const auto lufs = audio::loudness(stop, 48000);
    ASSERT_TRUE(lufs.has_value());
    EXPECT_NEAR(*lufs, -16.0, 1.0);
  }

  // An excerpt under 4096 output samples is not blended: stops 25, 50 and 100 are the same.
  auto short_stops = sidon::render_stops(voice(16000, 0.08), 16000);
  ASSERT_TRUE(short_stops) << short_stops.error();
  EXPECT_EQ(short_stops.value()[3].size(), 3840u);
  EXPECT_EQ(short_stops.value()[1], short_stops.value()[3]);
  EXPECT_EQ(short_stops.value()[2], short_stops.value()[3]);
}

TEST_F(Engine, CancelledJobsStop) {
  use_models(standin::Predictor::Identity, standin::Vocoder::Tone);
  const std::vector<float> x = voice(16000, 2.0);
  {
    audio::JobScope job;
    audio::cancel_job();
    for (float strength : {0.0f, 50.0f, 100.0f})
      EXPECT_EQ(sidon::enhance_samples(x, 16000, Progress::silent(), strength).error(), "err.cancelled") << strength;
    EXPECT_EQ(sidon::render_stops(x, 16000).error(), "err.cancelled");
  }
  audio::JobScope next;  // a job after the cancel runs
  EXPECT_TRUE(sidon::enhance_samples(x, 16000, Progress::silent(), 50));
}

TEST_F(Engine, RefusedModelAnswersFailTheTreatment) {
  const std::vector<float> x = voice(16000, 2.0);
  for (auto predictor : {standin::Predictor::TooFew, standin::Predictor::NotANumber}) {
    use_models(predictor, standin::Vocoder::Tone);
    EXPECT_EQ(sidon::enhance_samples(x, 16000, Progress::silent(), 50).error(), "err.inferenceFailed");
    EXPECT_EQ(sidon::render_stops(x, 16000).error(), "err.inferenceFailed");
  }
  // Files that are no models: the load message, naming the predictor.
  rig::TempDir broken;
  for (const char *name : {"Sidon-Predictor.pt", "Sidon-Vocoder.pt"})
    ASSERT_EQ(audio::write_wav(broken.file(name), {0.0f}, 16000).error(), "");
  ::setenv("CORVOCAST_SIDON_DIR", broken.path().c_str(), 1);
  const std::string e = sidon::enhance_samples(x, 16000, Progress::silent(), 50).error();
  EXPECT_EQ(e.rfind("CoreML kunde inte ladda " + broken.path() + "/Sidon-Predictor.pt: ", 0), 0u) << e;
}

// Below strength 100 a take from a file is spent by the model pass and its file read again for the blend. That
// second reading gives exactly the result of the take held in memory, at every rate (44.1 kHz converts on helper
// threads, 6 s crosses the conversion's batches), trimmed or not, through both file entry points. A file that
// changes between the readings (other samples of the same length, cut short, gone) fails the treatment instead
// of blending another recording into the model's output.
TEST_F(Engine, FileReadAgainGivesTheTakeInMemoryOrFails) {
  use_models(standin::Predictor::Identity, standin::Vocoder::Tone);
  struct Trim {
    std::optional<double> start, end;
  };
  const Trim whole{}, trimmed{0.5, 5.75};
  auto trim_of = [](const Trim &t) {
    return t.start ? std::to_string(*t.start) + ".." + std::to_string(*t.end) : std::string("whole");
  };
  for (uint32_t rate : {16000u, 22050u, 44100u, 48000u}) {
    const std::string path = home_.file("take-" + std::to_string(rate) + ".wav");
    ASSERT_EQ(audio::write_wav(path, voice(rate, 6.0, rate), rate).error(), "");
    const auto decoded = audio::decode_mono(path);
    ASSERT_TRUE(decoded) << decoded.error();
    for (const Trim &trim : {whole, trimmed}) {
      auto seconds = [](std::optional<double> t) { return t ? std::optional<float>(float(*t)) : std::nullopt; };
      const auto kept = tracks::trim_samples(decoded->samples, rate, seconds(trim.start), seconds(trim.end));
      ASSERT_TRUE(kept) << kept.error();
      for (float strength : {30.0f, 70.0f}) {
        const std::string what = std::to_string(rate) + " Hz, " + trim_of(trim) + ", strength " +
                                 std::to_string(int(strength));
        const auto in_memory = sidon::enhance_samples(*kept, rate, Progress::silent(), strength);
        ASSERT_TRUE(in_memory) << what << ": " << in_memory.error();
        const auto from_path = sidon::enhance(path, trim.start, trim.end, Progress::silent(), strength);
        ASSERT_TRUE(from_path) << what << ": " << from_path.error();
        EXPECT_EQ(from_path.value(), in_memory.value()) << what;
        const auto from_take = sidon::enhance(*decoded, path, trim.start, trim.end, Progress::silent(), strength);
        ASSERT_TRUE(from_take) << what << ": " << from_take.error();
        EXPECT_EQ(from_take.value(), in_memory.value()) << what;
      }
    }
  }

  // The file is changed once the model pass is done: "finishing" comes just before the second reading.
  namespace fs = std::filesystem;
  struct Change {
    const char *name;
    std::function<void(const std::string &, const std::vector<float> &, uint32_t)> apply;
  };
  const Change changes[] = {
      {"other samples",
       [](const std::string &path, const std::vector<float> &x, uint32_t rate) {
         std::vector<float> other = x;
         other[other.size() / 2] += 0.25f;  // one sample inside every take
         ASSERT_EQ(audio::write_wav(path, other, rate).error(), "");
       }},
      {"cut short",
       [](const std::string &path, const std::vector<float> &x, uint32_t rate) {
         ASSERT_EQ(audio::write_wav(path, std::vector<float>(x.begin(), x.begin() + long(x.size() / 2)), rate).error(),
                   "");
       }},
      {"removed", [](const std::string &path, const std::vector<float> &, uint32_t) { fs::remove(path); }},
  };
  for (uint32_t rate : {16000u, 44100u}) {
    const std::vector<float> x = voice(rate, 6.0, 7);
    for (const Change &change : changes) {
      for (const Trim &trim : {whole, trimmed}) {
        for (bool decoded_first : {false, true}) {
          const std::string what = std::to_string(rate) + " Hz, " + change.name + ", " + trim_of(trim) +
                                   (decoded_first ? ", decoded by the caller" : ", decoded by the engine");
          const std::string path = home_.file("changing.wav");
          ASSERT_EQ(audio::write_wav(path, x, rate).error(), "");
          auto take = audio::decode_mono(path);
          ASSERT_TRUE(take) << take.error();
          bool changed = false;
          const Progress progress = Progress::solo([&](const std::string &stage, float) {
            if (stage != "finishing" || changed) return;
            changed = true;
            change.apply(path, x, rate);
          });
          const auto result = decoded_first ? sidon::enhance(std::move(*take), path, trim.start, trim.end, progress, 50)
                                            : sidon::enhance(path, trim.start, trim.end, progress, 50);
          EXPECT_TRUE(changed) << what;
          EXPECT_FALSE(result) << what;
          EXPECT_EQ(result.error(), "err.decodeFailed") << what;
        }
      }
    }
  }
}

TEST_F(Engine, ReferenceIsLevelledAndFaded) {
  const std::vector<float> x = voice(32000, 3.0);
  auto ref = sidon::reference_samples(x, 32000);
  ASSERT_TRUE(ref) << ref.error();
  ASSERT_EQ(ref.value().size(), 144000u);
  EXPECT_EQ(ref.value().front(), 0.0f);
  EXPECT_EQ(ref.value().back(), 0.0f);
  const auto lufs = audio::loudness(ref.value(), 48000);
  ASSERT_TRUE(lufs.has_value());
  EXPECT_NEAR(*lufs, -16.0, 1.0);
}

TEST(Master, ReportsOfEachVariant) {
  struct Case {
    const char *name;
    int track;  // 0 solo, 1 and 2 call tracks, -1 silent
    Reports want;
  };
  const Case cases[] = {
      {"solo", 0, {{"mastering", 93}, {"mastering", 96}}},
      {"call track 1", 1, {{"restoring", 43.06f}, {"restoring", 44.32f}}},
      {"call track 2", 2, {{"restoring", 87.06f}, {"restoring", 88.32f}}},
      {"silent", -1, {}},
  };
  for (const Case &c : cases) {
    Reports reports;
    auto sink = [&reports](const std::string &stage, float p) { reports.emplace_back(stage, p); };
    const Progress progress = c.track < 0    ? Progress::silent()
                              : c.track == 0 ? Progress::solo(sink)
                                             : Progress::call_track(sink, c.track);
    std::vector<float> empty;
    sidon::master(empty, progress);
    EXPECT_TRUE(empty.empty()) << c.name;
    expect_reports(reports, c.want, c.name);
  }
}

double amplitude_at(const std::vector<float> &x, double hz, size_t from, size_t to) {
  double re = 0, im = 0;
  for (size_t i = from; i < to; ++i) {
    re += x[i] * std::cos(2.0 * M_PI * hz * double(i) / 48000.0);
    im += x[i] * std::sin(2.0 * M_PI * hz * double(i) / 48000.0);
  }
  return 2.0 * std::hypot(re, im) / double(to - from);
}

TEST(Master, HighPassLevelAndFades) {
  // Equal 30 Hz and 1 kHz tones: the 70 Hz high-pass takes the 30 Hz one down by about 14.7 dB.
  std::vector<float> x(5 * 48000);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = 0.1f * float(std::sin(2.0 * M_PI * 30.0 * i / 48000.0) + std::sin(2.0 * M_PI * 1000.0 * i / 48000.0));
  sidon::master(x, Progress::silent());
  const double low = amplitude_at(x, 30.0, 48000, 4 * 48000), mid = amplitude_at(x, 1000.0, 48000, 4 * 48000);
  EXPECT_NEAR(20.0 * std::log10(low / mid), -14.7, 1.0);
  EXPECT_NEAR(*audio::loudness(x, 48000), -16.0, 0.5);
  EXPECT_EQ(x.front(), 0.0f);
  EXPECT_EQ(x.back(), 0.0f);
  // The fade is linear over 720 samples: halfway in, the tone's envelope is half its steady value.
  auto peak = [&](size_t from, size_t to) {
    float p = 0;
    for (size_t i = from; i < to; ++i) p = std::max(p, std::abs(x[i]));
    return p;
  };
  const float steady = peak(48000, 49000);
  EXPECT_NEAR(peak(350, 370) / steady, 0.5f, 0.05f);
  EXPECT_NEAR(peak(x.size() - 370, x.size() - 350) / steady, 0.5f, 0.05f);

}

TEST(Master, FadesFromBothEnds) {
  // Sample i from either end is scaled by i / k, k = min(length, 720); a buffer shorter than two fades gets both
  // ramps on every sample.
  for (size_t len : {size_t(1), size_t(100), size_t(1000), size_t(2000)}) {
    std::vector<float> x(len, 1.0f);
    sidon::fade_ends(x);
    const double k = double(std::min<size_t>(len, 720));
    for (size_t i = 0; i < len; ++i) {
      const double from_start = i < k ? double(i) / k : 1.0, from_end = len - 1 - i < k ? double(len - 1 - i) / k : 1.0;
      ASSERT_NEAR(x[i], from_start * from_end, 1e-6) << len << " at " << i;
    }
  }
}

// Peaky speech (clicks well above its loudness) loses more than a decibel to the limiter after one normalisation;
// the chain settles it at the target, so every treated file of a save (episode, per-voice files, previews) agrees.
TEST(Master, PeakySpeechSettlesAtTheTarget) {
  std::vector<float> x = voice(48000, 6.0);
  std::mt19937 gen(5);
  for (size_t i = 4800; i < x.size(); i += 24000) x[i] = (gen() & 1) ? 0.9f : -0.9f;  // two clicks a second
  auto once = x;
  audio::loudnorm(once, 48000, -16.0);
  ASSERT_LT(*audio::loudness(once, 48000), -16.4);  // the fault this guards against
  sidon::master(x, Progress::silent());
  EXPECT_NEAR(*audio::loudness(x, 48000), -16.0, 0.15);
  auto stop = sidon::render_stop_zero(voice(48000, 6.0), 48000);
  ASSERT_TRUE(stop);
  EXPECT_NEAR(*audio::loudness(stop.value(), 48000), -16.0, 0.15);
}

}  // namespace

// The call-track operations against the cases the editor and the pipelines rely on.
#include "tracks/tracks.h"

#include "audio/loudness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using tracks::Samples;

Samples tone(double seconds, uint32_t rate, float amplitude, double hz = 440.0) {
  Samples s(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
  return s;
}

size_t leading_zeros(const Samples &s) {
  size_t n = 0;
  while (n < s.size() && s[n] == 0.0f) ++n;
  return n;
}

TEST(AlignHeads, PadsOnlyTheLaterTakeAtItsOwnRate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double mic_ms, remote_ms;
    size_t mic_pad, remote_pad;  // zeros put at each head
  };
  const Case cases[] = {
      {1000.0, 1250.0, 0, 11025},       // far side 250 ms later: 0.25 s at its 44.1 kHz
      {1350.0, 1000.0, 16800, 0},       // microphone 350 ms later: 0.35 s at 48 kHz
      {1000.0 + 300000.0, 1000.0, 120 * 48000, 0},  // five minutes apart: capped at two
      {1000.0, 1000.0 + 300000.0, 0, 120 * 44100},
      {0.0, 1250.0, 0, 0},              // a start time not known: nothing moves
      {1250.0, -5.0, 0, 0},
      {1000.0, 1000.0, 0, 0},
      {nan, 1000.0, 0, 0},
  };
  for (const auto &c : cases) {
    Samples mic(4800, 0.5f), remote(4410, 0.5f);
    tracks::align_heads(mic, 48000, remote, 44100, c.mic_ms, c.remote_ms);
    EXPECT_EQ(mic.size(), 4800 + c.mic_pad) << c.mic_ms << " " << c.remote_ms;
    EXPECT_EQ(leading_zeros(mic), c.mic_pad);
    EXPECT_EQ(remote.size(), 4410 + c.remote_pad);
    EXPECT_EQ(leading_zeros(remote), c.remote_pad);
  }
}

TEST(TrimSamples, CutsToTheRangeOrRefusesAnEmptyOne) {
  const std::optional<float> none;
  struct Case {
    std::optional<float> start, end;
    size_t first, count;  // the kept range, or count 0 for "err.invalidTrim"
  };
  const Case cases[] = {
      {none, none, 0, 300},
      {-2.0f, none, 0, 300},   // a negative start keeps the head
      {1.0f, none, 100, 200},
      {none, 2.5f, 0, 250},
      {0.5f, 99.0f, 50, 250},  // an end past the track stops at its last sample
      {3.0f, none, 0, 0},      // start at the length
      {2.0f, 1.0f, 0, 0},
      {1.0f, 1.0f, 0, 0},
      {none, 0.0f, 0, 0},
  };
  Samples track(300);
  for (size_t i = 0; i < track.size(); ++i) track[i] = static_cast<float>(i);
  for (const auto &c : cases) {
    auto cut = tracks::trim_samples(track, 100, c.start, c.end);
    if (c.count == 0) {
      EXPECT_EQ(cut.error, "err.invalidTrim") << c.start.value_or(-1) << " " << c.end.value_or(-1);
      continue;
    }
    ASSERT_TRUE(cut) << cut.error;
    ASSERT_EQ(cut.value.size(), c.count);
    EXPECT_EQ(cut.value.front(), static_cast<float>(c.first));
  }
  EXPECT_EQ(tracks::trim_samples({}, 48000, 0.0f, none).error, "err.invalidTrim");
  EXPECT_TRUE(tracks::trim_samples({}, 48000, none, none));  // nothing asked, nothing to refuse
}

TEST(TrackStats, LevelAndActiveShareFromHundredMillisecondFrames) {
  // Ten seconds of steady tone: every frame active, the level is the tone's RMS.
  auto [level, share] = tracks::track_stats(tone(10, 48000, 0.5f), 48000);
  EXPECT_NEAR(level, 0.5f / std::sqrt(2.0f), 1e-3);
  EXPECT_FLOAT_EQ(share, 1.0f);

  // Activity in two lone frames only: no run of three counts, but the level is measured.
  Samples lone(48000 * 2, 0.0f);
  for (size_t i = 0; i < 4800; ++i) lone[i] = lone[9600 + 4800 + i] = (i % 2 ? 0.3f : -0.3f);
  std::tie(level, share) = tracks::track_stats(lone, 48000);
  EXPECT_FLOAT_EQ(share, 0.0f);
  EXPECT_NEAR(level, 0.3f, 1e-4);

  // Three frames on, then quiet: 3 of 20 frames count.
  Samples run(48000 * 2, 0.0f);
  for (size_t i = 0; i < 3 * 4800; ++i) run[i] = (i % 2 ? 0.2f : -0.2f);
  std::tie(level, share) = tracks::track_stats(run, 48000);
  EXPECT_FLOAT_EQ(share, 3.0f / 20.0f);

  // The louder half of the active frames sets the level.
  Samples steps;
  for (float a : {0.1f, 0.2f, 0.3f, 0.4f})
    for (size_t i = 0; i < 4800; ++i) steps.push_back(i % 2 ? a : -a);
  std::tie(level, share) = tracks::track_stats(steps, 48000);
  EXPECT_NEAR(level, 0.35f, 1e-4);

  EXPECT_EQ(tracks::track_stats(Samples(48000, 1e-7f), 48000), std::make_pair(0.0f, 0.0f));
  EXPECT_EQ(tracks::track_stats({}, 48000), std::make_pair(0.0f, 0.0f));
  // A last frame shorter than the others is measured on its own length.
  std::tie(level, share) = tracks::track_stats(Samples(4800 * 3 + 10, 0.25f), 48000);
  EXPECT_NEAR(level, 0.25f, 1e-5);
}

TEST(BalanceGuest, BringsTheFarSideToTheHostWithinLimits) {
  struct Case {
    float mic, remote, gain;
  };
  const Case cases[] = {
      {0.1f, 0.0995f, 1.0f},  // within 2 %: untouched
      {0.1f, 0.02f, 2.0f},    // five times quieter: held to 2
      {0.1f, 0.5f, 0.5f},
      {0.1f, 0.08f, 1.25f},
      {0.0f, 0.2f, 1.0f},     // a silent host is no reference
      {0.2f, 0.0f, 1.0f},
  };
  for (const auto &c : cases) {
    EXPECT_NEAR(tracks::balance_gain(c.mic, c.remote), c.gain, 1e-6) << c.mic << " " << c.remote;
    Samples mic(48000, c.mic), remote(48000, c.remote);
    tracks::balance_guest(mic, remote);
    EXPECT_NEAR(remote[100], c.remote * c.gain, 1e-6);
    EXPECT_EQ(mic[100], c.mic);  // the host never changes
  }
}

TEST(MixTracks, SumsLevelsAndFadesOverTheLongerLength) {
  Samples a = tone(3, 48000, 0.2f, 300.0), b = tone(5, 48000, 0.2f, 500.0);
  Samples mix = tracks::mix_tracks(a, b);
  ASSERT_EQ(mix.size(), 5u * 48000);
  EXPECT_EQ(mix.front(), 0.0f);
  EXPECT_EQ(mix.back(), 0.0f);
  auto lufs = audio::loudness(mix, 48000);
  ASSERT_TRUE(lufs.has_value());
  EXPECT_NEAR(*lufs, -16.0, 0.5);
  // Past the end of the shorter track only the longer one sounds.
  float tail = 0.0f;
  for (size_t i = 4 * 48000; i < 4 * 48000 + 4800; ++i) tail = std::max(tail, std::fabs(mix[i]));
  EXPECT_GT(tail, 0.05f);
  EXPECT_TRUE(tracks::mix_tracks({}, {}).empty());
}

TEST(FadeEdges, LinearRampsThatMayOverlap) {
  Samples s(10, 1.0f);
  tracks::fade_edges(s, 4);
  const float want[] = {0, 0.25f, 0.5f, 0.75f, 1, 1, 0.75f, 0.5f, 0.25f, 0};
  for (size_t i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(s[i], want[i]) << i;

  Samples short_track(4, 1.0f);
  tracks::fade_edges(short_track, 4);  // both ramps over every sample
  EXPECT_FLOAT_EQ(short_track[1], 0.25f * 0.5f);
  Samples untouched(5, 1.0f);
  tracks::fade_edges(untouched, 0);
  EXPECT_EQ(untouched, Samples(5, 1.0f));

  EXPECT_EQ(tracks::edge_fade_length(1000000, 48000), 720u);
  EXPECT_EQ(tracks::edge_fade_length(1000000, 44100), 661u);
  EXPECT_EQ(tracks::edge_fade_length(300, 44100), 300u);
}

TEST(RoughMixRequest, ReadsByKeyOrInFieldOrder) {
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
    tracks::RoughMixReq req;
    EXPECT_EQ(tracks::read_request(cc::json::parse(c.json), req), c.error) << c.json;
    if (!*c.error) {
      EXPECT_EQ(req.mic_path, "m.wav");
      EXPECT_EQ(req.remote_path, "r.wav");
      EXPECT_EQ(req.mic_start_ms, 1.5);
      EXPECT_EQ(req.remote_start_ms, 2.0);
    }
  }
}

}  // namespace

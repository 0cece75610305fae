// The diarizer on speech from espeak-ng: two voices taking turns are two speakers with boundaries within 0.75 s,
// one voice stays one speaker, silence has no turns.
#include "audio_loader.h"
#include "diarize.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>

#include <map>

namespace {

struct Voice {
  const char *name;
  const char *pitch;
};
// A low male voice and a high female one: different voices and different pitch.
const Voice kLow{"en-us", "25"};
const Voice kHigh{"en-us+f3", "80"};

const char *kLines[] = {
    "Welcome back to the show, today we talk about recording a podcast at home.",
    "Thanks for having me, I started in a small closet full of winter coats.",
    "How did you place the microphone in such a small space without any echo?",
    "Close to my mouth, slightly off axis, and the coats took care of the rest.",
    "That is a good tip for everyone who is listening and starting out this week.",
    "And remember that a quiet room matters more than an expensive interface.",
};

// One utterance at 16 kHz.
std::vector<float> say(const rig::TempDir &dir, const Voice &voice, const std::string &text, int n) {
  const std::string raw = dir.file("u" + std::to_string(n) + ".wav");
  EXPECT_EQ(rig::run({"espeak-ng", "-v", voice.name, "-p", voice.pitch, "-s", "165", "-w", raw, text}).status, 0);
  auto loaded = cck::load_speech_audio(raw);
  EXPECT_TRUE(loaded.ok());
  return loaded ? *loaded : std::vector<float>{};
}

struct Take {
  std::vector<float> samples;
  std::vector<std::pair<double, double>> spans;  // each utterance's start and end, seconds
};

Take conversation(const rig::TempDir &dir, const std::vector<const Voice *> &voices) {
  Take take;
  const size_t gap = cck::kSpeechRate * 4 / 10;
  for (size_t i = 0; i < voices.size(); ++i) {
    const auto utterance = say(dir, *voices[i], kLines[i % 6], int(i));
    const double start = double(take.samples.size()) / cck::kSpeechRate;
    take.samples.insert(take.samples.end(), utterance.begin(), utterance.end());
    take.spans.push_back({start, double(take.samples.size()) / cck::kSpeechRate});
    take.samples.insert(take.samples.end(), gap, 0.0f);
  }
  return take;
}

// The speaker heard most in [start, end].
int speaker_during(const std::vector<cck::SpeakerTurn> &turns, double start, double end) {
  std::map<int, double> heard;
  for (const auto &t : turns) heard[t.speaker] += std::max(0.0, std::min(end, t.end) - std::max(start, t.start));
  int best = -1;
  double most = 0;
  for (const auto &[speaker, secs] : heard)
    if (secs > most) {
      most = secs;
      best = speaker;
    }
  return best;
}

TEST(Diarizer, TwoVoicesTakingTurnsAreTwoSpeakers) {
  rig::TempDir dir;
  const Take take = conversation(dir, {&kLow, &kHigh, &kLow, &kHigh, &kLow, &kHigh});
  const auto turns = cck::diarize(take.samples.data(), take.samples.size(), cck::kSpeechRate);
  ASSERT_FALSE(turns.empty());
  for (size_t i = 0; i < take.spans.size(); ++i) {
    const int expected = int(i % 2);
    EXPECT_EQ(speaker_during(turns, take.spans[i].first, take.spans[i].second), expected) << "utterance " << i;
  }
  // Every change of voice has a turn boundary within 0.75 s of where the new voice starts.
  for (size_t i = 1; i < take.spans.size(); ++i) {
    double nearest = 1e9;
    for (size_t k = 1; k < turns.size(); ++k)
      if (turns[k].speaker != turns[k - 1].speaker)
        nearest = std::min(nearest, std::abs(turns[k].start - take.spans[i].first));
    EXPECT_LE(nearest, 0.75) << "change before utterance " << i;
  }
}

TEST(Diarizer, OneVoiceStaysOneSpeaker) {
  rig::TempDir dir;
  for (const Voice *voice : {&kLow, &kHigh}) {
    const Take take = conversation(dir, {voice, voice, voice, voice, voice, voice});
    const auto turns = cck::diarize(take.samples.data(), take.samples.size(), cck::kSpeechRate);
    ASSERT_FALSE(turns.empty());
    for (const auto &t : turns) EXPECT_EQ(t.speaker, 0) << voice->name;
  }
}

TEST(Diarizer, SilenceAndNothingHaveNoTurns) {
  const std::vector<float> silence(cck::kSpeechRate * 10, 0.0f);
  EXPECT_TRUE(cck::diarize(silence.data(), silence.size(), cck::kSpeechRate).empty());
  EXPECT_TRUE(cck::diarize(nullptr, 0, cck::kSpeechRate).empty());
  // A stop request ends the work with no turns.
  rig::TempDir dir;
  const Take take = conversation(dir, {&kLow, &kHigh});
  EXPECT_TRUE(cck::diarize(take.samples.data(), take.samples.size(), cck::kSpeechRate, {}, [] { return true; }).empty());
}

}  // namespace

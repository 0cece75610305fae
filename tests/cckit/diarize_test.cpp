// The diarizer on speech from espeak-ng: two voices taking turns are two speakers with boundaries within 0.75 s,
// one voice stays one speaker, silence has no turns; and a table of generated conversations of 40 s to 10 min
// with every turn rhythm. Hour-long takes are in build/bench/transcribe_bench.
#include "audio_loader.h"
#include "diarize.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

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
    "What about editing, do you cut every breath or leave the natural pauses in?",
    "I leave most of them, people sound strange when every breath is gone.",
    "Our listeners often ask which headphones they should buy for monitoring.",
    "Closed headphones are best while recording, open ones are nicer for mixing.",
    "Do you publish on a fixed day, or whenever an episode happens to be ready?",
    "Every Tuesday morning, because a steady rhythm builds a loyal audience.",
    "Let us talk about guests, how do you find people worth interviewing?",
    "Mostly through listeners who write to me with ideas and introductions.",
    "Tell us about the worst technical problem you ever had while recording.",
    "The recorder stopped after twenty minutes and nobody noticed until the end.",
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


// Conversations built from a pool of utterances per voice (every line of kLines), so that long takes cost no
// more synthesis.
const Voice kLowBritish{"en-gb+m3", "45"};
const Voice kMidFemale{"en-us+f2", "60"};

const char *kWords[] = {"Yes.", "Right.", "Okay.", "Sure.", "Exactly."};

struct Utterances {
  std::vector<std::vector<float>> lines, words;
};

class Conversations : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new rig::TempDir;
    int n = 0;
    for (const Voice *voice : {&kLow, &kHigh, &kLowBritish, &kMidFemale}) {
      Utterances &u = (*pool_)[voice];
      for (const char *line : kLines) u.lines.push_back(say(*dir_, *voice, line, n++));
      for (const char *word : kWords) u.words.push_back(say(*dir_, *voice, word, n++));
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    pool_->clear();
  }
  static rig::TempDir *dir_;
  static std::map<const Voice *, Utterances> *pool_;
};
rig::TempDir *Conversations::dir_ = nullptr;
std::map<const Voice *, Utterances> *Conversations::pool_ = new std::map<const Voice *, Utterances>;

struct Row {
  std::string name;
  std::vector<const Voice *> voices;
  double secs;
  double pause;        // seconds between turns
  double jitter;       // each pause varies by up to this much either way
  bool quick;          // every third turn is one word
  bool random_order;   // the next speaker is any other voice, not the next in line
};

struct Spoken {
  double start, end;  // the audible part of one utterance, seconds
  int speaker;
};

// The take and where each voice is heard, with a faint noise floor as a real room has.
std::vector<float> build(const Row &row, const std::map<const Voice *, Utterances> &pool, unsigned seed,
                         std::vector<Spoken> &spoken) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<float> take;
  size_t who = 0, line = 0;
  for (int turn = 0; double(take.size()) < row.secs * cck::kSpeechRate; ++turn) {
    const Utterances &u = pool.at(row.voices[who]);
    const auto &x = row.quick && turn % 3 == 1 ? u.words[rng() % u.words.size()]
                                                : u.lines[(line++ * 7 + who * 5) % u.lines.size()];
    size_t a = 0, b = x.size();
    while (a < b && std::abs(x[a]) < 0.01f) ++a;
    while (b > a && std::abs(x[b - 1]) < 0.01f) --b;
    const double at = double(take.size()) / cck::kSpeechRate;
    spoken.push_back({at + double(a) / cck::kSpeechRate, at + double(b) / cck::kSpeechRate, int(who)});
    take.insert(take.end(), x.begin(), x.end());
    const double pause = std::max(0.05, row.pause + (2 * unit(rng) - 1) * row.jitter);
    take.insert(take.end(), size_t(pause * cck::kSpeechRate), 0.0f);
    if (row.random_order && row.voices.size() > 2) {
      size_t next;
      do next = rng() % row.voices.size();
      while (next == who);
      who = next;
    } else {
      who = (who + 1) % row.voices.size();
    }
  }
  std::normal_distribution<float> noise(0, 0.0003f);
  for (float &v : take) v += noise(rng);
  return take;
}

// The share of speech time labelled right, with each speaker found matched to the voice it overlaps most.
double right_share(const std::vector<Spoken> &spoken, size_t voices, const std::vector<cck::SpeakerTurn> &turns,
                   int &found) {
  found = 0;
  for (const auto &t : turns) found = std::max(found, t.speaker + 1);
  std::vector<std::vector<double>> overlap(static_cast<size_t>(found), std::vector<double>(voices, 0));
  double total = 0;
  for (const auto &s : spoken) {
    total += s.end - s.start;
    for (const auto &t : turns)
      overlap[size_t(t.speaker)][size_t(s.speaker)] += std::max(0.0, std::min(s.end, t.end) - std::max(s.start, t.start));
  }
  double right = 0;
  std::vector<bool> used_found(static_cast<size_t>(found)), used_voice(voices);
  for (size_t k = 0; k < std::min(size_t(found), voices); ++k) {
    double best = -1;
    size_t bf = 0, bv = 0;
    for (size_t f = 0; f < size_t(found); ++f)
      for (size_t v = 0; v < voices; ++v)
        if (!used_found[f] && !used_voice[v] && overlap[f][v] > best) {
          best = overlap[f][v];
          bf = f;
          bv = v;
        }
    used_found[bf] = used_voice[bv] = true;
    right += best;
  }
  return total > 0 ? right / total : 0;
}

TEST_F(Conversations, EachVoiceIsOneSpeakerAcrossLengthsAndRhythms) {
  std::vector<Row> rows;
  const std::pair<const char *, std::vector<const Voice *>> pairs[] = {{"low/high", {&kLow, &kHigh}},
                                                                      {"british/female", {&kLowBritish, &kMidFemale}}};
  for (double secs : {40.0, 120.0, 600.0})
    for (double pause : {0.15, 0.3, 0.5, 0.8})
      for (const auto &[name, voices] : pairs)
        rows.push_back({name, voices, secs, pause, 0.0, false, false});
  // Quick turns (0.1 s apart, every third one a single word) need a few minutes: in 40 s too few windows hold
  // one voice alone.
  for (double secs : {120.0, 600.0})
    for (const auto &[name, voices] : pairs)
      rows.push_back({std::string("quick ") + name, voices, secs, 0.1, 0.0, true, false});
  for (const auto &[name, voices] : pairs)
    rows.push_back({std::string("uneven ") + name, voices, 300, 0.5, 0.4, false, false});
  for (double secs : {120.0, 600.0})
    rows.push_back({"three voices", {&kLow, &kHigh, &kMidFemale}, secs, 0.4, 0.3, false, true});
  for (const Voice *voice : {&kLow, &kHigh, &kLowBritish, &kMidFemale})
    for (double secs : {40.0, 120.0})
      rows.push_back({std::string("one voice ") + voice->name, {voice}, secs, 0.5, 0.4, false, false});
  rows.push_back({"one voice en-us", {&kLow}, 600, 0.3, 0.2, false, false});
  rows.push_back({"one voice en-us+f2", {&kMidFemale}, 600, 0.3, 0.2, false, false});

  unsigned seed = 7;
  for (const Row &row : rows) {
    std::vector<Spoken> spoken;
    const std::vector<float> take = build(row, *pool_, seed++, spoken);
    const auto turns = cck::diarize(take.data(), take.size(), cck::kSpeechRate);
    int found = 0;
    const double right = right_share(spoken, row.voices.size(), turns, found);
    const std::string what = row.name + ", " + std::to_string(int(row.secs)) + " s, pauses " +
                             std::to_string(row.pause).substr(0, 4) + " s";
    EXPECT_EQ(found, int(row.voices.size())) << what;
    EXPECT_GE(right, 0.9) << what;
  }
}

}  // namespace

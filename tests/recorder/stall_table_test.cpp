// Takes frozen mid-recording, measured against a pattern: seeded noise plays into the microphone and into the
// speakers throughout, and every quarter second of a take is found again in it. Solo and call takes are frozen
// (the recording host stopped with SIGSTOP) at 1 s and at 20 s into the take, for 5, 15 and 40 s, all on one
// sound server at once, beside a call take that is never frozen. Each take must hold every stretch of the pattern
// where it was captured, to 50 ms, or silence inside a gap its marker names; the gaps are all the silence there
// is; the take lasts as long as it ran; a call's two sides agree with each other as well as those of the take that
// was never frozen; the microphone is never said to have stopped, and a take that lost audio says so once.
#include "recorder/takes.h"
#include "tests/audio/fixtures.h"
#include "tests/cckit/capture_rig.h"
#include "tests/host/host_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using hosttest::HostProcess;

constexpr int kRate = 48000;
constexpr double kPatternSecs = 150;
constexpr size_t kWindow = kRate / 4;  // a quarter second
constexpr double kPlaceSecs = 0.05;    // how far a stretch may sit from where it was captured
// How far a loss's edges may sit from where the server dropped the audio. The recorder places a loss from when
// reading resumed and when the server took audio again, which it cannot see past: the server's source latency
// (0–0.18 s measured on a quiet machine), and on a busy one however long the reader or the server waits for a
// processor (up to 0.57 s measured beside eight busy loops at load 50). Windows this close to a gap's edge are
// judged neither as gap nor as placed audio; a loss put at the wrong end of a backlog lies seconds off.
constexpr double kEdgeSecs = 1.0;

std::string read_text(const std::string &path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Seeded white noise, the same on both channels of a 32-bit float WAV.
std::vector<float> pattern(uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> white(0.0f, 0.1f);
  std::vector<float> x(size_t(kPatternSecs * kRate));
  for (float &v : x) v = std::clamp(white(rng), -0.9f, 0.9f);
  return x;
}

std::string write_pattern(const rig::TempDir &dir, const std::string &name, const std::vector<float> &x) {
  std::vector<float> stereo(2 * x.size());
  for (size_t i = 0; i < x.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = x[i];
  const std::string path = dir.file(name);
  fixtures::write_wav(path, stereo, kRate, 2);
  return path;
}

struct Gap {
  double at, secs;
};

std::vector<Gap> gaps_of(const json &marker, const char *key) {
  std::vector<Gap> out;
  if (marker.is_object() && marker.contains(key))
    for (const auto &g : marker[key]) out.push_back({g["atSecs"].get<double>(), g["secs"].get<double>()});
  return out;
}

// What one side of a take shows against its pattern.
struct Side {
  double offset = 0;       // the pattern's second at the take's first sample
  double lost = 0;         // seconds marked as lost
  size_t gaps = 0;         // stretches marked as lost
  std::string edges;       // how far audio in its place lies from each gap's edges, for the log
  size_t windows = 0;      // quarter seconds found where they were captured
  std::vector<std::string> faults;
};

Side check_side(const std::string &path, const std::vector<Gap> &gaps, const std::vector<float> &source) {
  Side side;
  const rig::Wav take = rig::read_wav(path);
  if (take.rate != kRate || take.samples.size() < size_t(2 * kRate)) {
    side.faults.push_back("unreadable or too short: " + path);
    return side;
  }
  const auto &y = take.samples;
  for (const Gap &g : gaps) side.lost += g.secs;
  side.gaps = gaps.size();
  // Where the take starts in the pattern: its first clean half second, looked for in the whole pattern.
  const size_t probe_at = kRate / 4;
  const std::vector<float> probe(y.begin() + ptrdiff_t(probe_at), y.begin() + ptrdiff_t(probe_at + kRate / 2));
  int lag = 0;
  const double score = fixtures::best_correlation(probe, source, int(source.size()), &lag);
  if (score < 0.5 || lag < 0) {
    side.faults.push_back("the take's start is not in the pattern (correlation " + std::to_string(score) + ")");
    return side;
  }
  side.offset = double(size_t(lag) - probe_at) / kRate;
  const size_t start = size_t(lag) - probe_at;  // pattern sample at take sample 0

  auto in_gap = [&](double t0, double t1) {
    for (const Gap &g : gaps)
      if (t0 >= g.at + kEdgeSecs && t1 <= g.at + g.secs - kEdgeSecs) return true;
    return false;
  };
  auto touches_gap = [&](double t0, double t1) {
    for (const Gap &g : gaps)
      if (t1 > g.at - kEdgeSecs && t0 < g.at + g.secs + kEdgeSecs) return true;
    return false;
  };
  const size_t reach = size_t(0.5 * kRate);
  auto in_place = [&](size_t at, size_t length) {
    const size_t expected = start + at;
    if (at + length > y.size() || expected < reach || expected + length + reach > source.size()) return false;
    const std::vector<float> window(y.begin() + ptrdiff_t(at), y.begin() + ptrdiff_t(at + length));
    const std::vector<float> around(source.begin() + ptrdiff_t(expected - reach),
                                    source.begin() + ptrdiff_t(expected + length + reach));
    int found = 0;
    const double match = fixtures::best_correlation(window, around, int(2 * reach), &found);
    return match >= 0.5 && std::abs(double(found - int(reach)) / kRate) <= kPlaceSecs;
  };
  // The log tells how far each gap's edges lie from the audio in its place around them (tenths of a second,
  // stepped by twentieths), so the edge allowance above can be weighed against what a run shows.
  for (const Gap &g : gaps) {
    const size_t piece = kRate / 10, step = kRate / 20;
    const size_t begin = size_t(g.at * kRate), end = size_t((g.at + g.secs) * kRate);
    double before = -1, after = -1;
    for (size_t back = 0; back <= 2 * size_t(kRate) && begin >= back + piece; back += step)
      if (in_place(begin - back - piece, piece)) {
        before = double(back) / kRate;
        break;
      }
    for (size_t on = 0; on <= 2 * size_t(kRate); on += step)
      if (in_place(end + on, piece)) {
        after = double(on) / kRate;
        break;
      }
    std::ostringstream text;
    text << (side.edges.empty() ? "" : ", ") << before << "/" << after;
    side.edges += text.str();
  }
  for (size_t at = 0; at + kWindow <= y.size(); at += kWindow) {
    const double t0 = double(at) / kRate, t1 = double(at + kWindow) / kRate;
    const double level = rig::rms_db(y, at, kWindow);
    if (in_gap(t0, t1)) {
      if (level > -100) side.faults.push_back("sound inside a marked gap at " + std::to_string(t0));
      continue;
    }
    if (touches_gap(t0, t1)) continue;
    if (level < -60) {
      side.faults.push_back("unmarked silence at " + std::to_string(t0) + " s");
      continue;
    }
    const size_t expected = start + at;
    if (expected < reach || expected + kWindow + reach > source.size()) continue;
    const std::vector<float> window(y.begin() + ptrdiff_t(at), y.begin() + ptrdiff_t(at + kWindow));
    const std::vector<float> around(source.begin() + ptrdiff_t(expected - reach),
                                    source.begin() + ptrdiff_t(expected + kWindow + reach));
    int found = 0;
    const double match = fixtures::best_correlation(window, around, int(2 * reach), &found);
    const double off = double(found - int(reach)) / kRate;
    if (match < 0.5 || std::abs(off) > kPlaceSecs) {
      // Where it came from, looked for in the whole pattern, and where the marker puts the gaps.
      int wide = 0;
      const double anywhere = fixtures::best_correlation(window, source, int(source.size()), &wide);
      std::ostringstream text;
      text << "the audio at " << t0 << " s is not where it was captured (correlation " << match << ", " << off
           << " s off; best " << anywhere << " at " << (double(wide) - double(expected)) / kRate << " s off); gaps:";
      for (const Gap &g : gaps) text << " [" << g.at << ", " << g.at + g.secs << "]";
      side.faults.push_back(text.str());
      continue;
    }
    ++side.windows;
  }
  return side;
}

// Most of the quarter seconds a side of `secs` seconds holds outside its gaps and their edges.
size_t judged_windows(double secs, const Side &side) {
  return size_t((secs - side.lost - 2 * kEdgeSecs * double(side.gaps)) * 4 * 0.8);
}

struct Row {
  Row(bool call, double stall_at, double stall) : call(call), stall_at(stall_at), stall(stall) {}
  bool call = false;
  double stall_at = 0;   // seconds into the take
  double stall = 0;      // seconds frozen; 0: never
  // Filled in by the run.
  json done, marker;
  std::vector<std::string> errors;
  // Seconds the take surely ran (from the start's answer to the stop's request) and at most ran (from the start's
  // request to the stop's answer).
  double ran = 0, ran_at_most = 0;
  std::string failure;
  std::string name() const {
    std::ostringstream text;
    text << (call ? "call" : "solo");
    if (stall > 0) text << ", frozen at " << stall_at << " s for " << stall << " s";
    else text << ", never frozen";
    return text.str();
  }
};

class StallTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { capture::SharedRig::start({"speakers.monitor", "micsink.monitor"}); }
  static void TearDownTestSuite() { capture::SharedRig::stop(); }
  static rig::PulseRig &pulse() { return capture::SharedRig::pulse(); }
};

// The seconds the take has recorded so far, as its last meter says.
double metered(HostProcess &host) {
  const auto meters = host.events("rec-meter");
  return meters.empty() ? 0.0 : meters.back().value["payload"].value("secs", 0.0);
}

void run_row(Row &row, const rig::TempDir &home) {
  fs::create_directories(home.file("run"));
  fs::permissions(home.file("run"), fs::perms::owner_all, fs::perm_options::replace);
  HostProcess host({{"HOME", home.path()},
                    {"XDG_DATA_HOME", home.file("data")},
                    {"XDG_CONFIG_HOME", home.file("config")},
                    {"XDG_RUNTIME_DIR", home.file("run")}});
  const auto started = host.call("rec_start", {{"call", row.call}});
  if (!started.ok()) {
    row.failure = "start: " + started.line.dump();
    return;
  }
  // Hang guards only: the waits end on the take's own meters.
  const auto limit = std::chrono::seconds(90);
  if (row.stall > 0) {
    if (!rig::wait_until([&] { return metered(host) >= row.stall_at; }, limit)) {
      row.failure = "no meter reached " + std::to_string(row.stall_at) + " s";
      return;
    }
    ::kill(host.pid(), SIGSTOP);
    // The freeze itself is what is measured: it lasts as long as the row says.
    std::this_thread::sleep_for(std::chrono::duration<double>(row.stall));
    ::kill(host.pid(), SIGCONT);
  }
  const double until = row.stall_at + row.stall + 4.0;
  if (!rig::wait_until([&] { return metered(host) >= until; }, limit)) {
    row.failure = "no meter reached " + std::to_string(until) + " s after the freeze";
    return;
  }
  const auto stopped = host.call("rec_stop");
  if (!stopped.ok()) {
    row.failure = "stop: " + stopped.line.dump();
    return;
  }
  row.done = stopped.value();
  row.ran = std::chrono::duration<double>(stopped.sent - started.answered).count();
  row.ran_at_most = std::chrono::duration<double>(stopped.answered - started.sent).count();
  row.marker = json::parse(read_text(recorder::recovery_marker(row.done["path"].get<std::string>())), nullptr, false);
  for (const auto &e : host.events("rec-error")) row.errors.push_back(e.value["payload"].get<std::string>());
}

TEST_F(StallTable, FrozenTakesKeepEveryStretchWhereItWasCaptured) {
  ASSERT_TRUE(pulse().ok());
  rig::TempDir fixtures;
  const auto near = pattern(101), far = pattern(202);
  rig::Child mic_player = pulse().play(write_pattern(fixtures, "near.wav", near), rig::PulseRig::kMicFeedSink);
  rig::Child far_player = pulse().play(write_pattern(fixtures, "far.wav", far), rig::PulseRig::kSystemSink);
  // The takes start once both patterns are heard where the takes record them.
  for (const std::string source : {"mic", "speakers.monitor"}) {
    const std::string heard = fixtures.file(source + "-heard.wav");
    rig::Child recording = pulse().record(heard, source);
    const bool audible = rig::wait_until(
        [&] {
          if (!rig::PulseRig::wait_recorded(heard, 0.3, std::chrono::milliseconds(50))) return false;
          const auto wav = rig::read_wav(heard);
          return wav.samples.size() > kWindow && rig::rms_db(wav.samples, wav.samples.size() - kWindow, kWindow) > -40;
        },
        std::chrono::seconds(60));
    recording.stop();
    ASSERT_TRUE(audible) << source;
  }

  std::vector<Row> rows;
  rows.push_back({true, 4, 0});  // the reference call, never frozen
  for (const bool call : {false, true})
    for (const double at : {1.0, 20.0})
      for (const double stall : {5.0, 15.0, 40.0}) rows.push_back({call, at, stall});
  std::vector<std::unique_ptr<rig::TempDir>> homes;
  for (size_t i = 0; i < rows.size(); ++i) homes.push_back(std::make_unique<rig::TempDir>());
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < rows.size(); ++i) threads.emplace_back([&, i] { run_row(rows[i], *homes[i]); });
    for (auto &t : threads) t.join();
  }
  mic_player.stop();
  far_player.stop();

  double reference_skew = NAN;  // the reference call's remote start less its microphone start, on the patterns
  for (Row &row : rows) {
    SCOPED_TRACE(row.name());
    ASSERT_TRUE(row.failure.empty()) << row.failure;
    const json &done = row.done;
    const double secs = done["durationSecs"].get<double>();
    // As long as the time it ran, frozen or not.
    EXPECT_GE(secs, row.ran - 0.3);
    EXPECT_LE(secs, row.ran_at_most + 0.3);
    const Side mic = check_side(done["path"], gaps_of(row.marker, "lostAudio"), near);
    for (const auto &fault : mic.faults) ADD_FAILURE() << "microphone: " << fault;
    // Nearly every quarter second outside the gaps was found (those beside a gap are left out).
    EXPECT_GT(mic.windows, judged_windows(secs, mic));
    double lost = mic.lost;
    if (row.call) {
      ASSERT_TRUE(done.contains("remotePath")) << done.dump();
      const Side remote = check_side(done["remotePath"], gaps_of(row.marker, "remoteLostAudio"), far);
      for (const auto &fault : remote.faults) ADD_FAILURE() << "far side: " << fault;
      EXPECT_GT(remote.windows, judged_windows(secs, remote));
      lost = std::max(lost, remote.lost);
      // Both sides stamped with when their first sample was captured: the skew between the two patterns read
      // through each side's stamp is the same as the reference call's.
      const double skew = (done["remoteStartMs"].get<double>() - 1000 * remote.offset) -
                          (done["micStartMs"].get<double>() - 1000 * mic.offset);
      if (row.stall == 0) reference_skew = skew;
      else if (!std::isnan(reference_skew)) EXPECT_NEAR(skew, reference_skew, 1000 * kPlaceSecs);
      std::printf("[stall] %s: lost %.2f s (far side %.2f s), skew %.1f ms; edges s: %s (far side %s)\n",
                  row.name().c_str(), mic.lost, remote.lost, skew, mic.edges.c_str(), remote.edges.c_str());
    } else {
      std::printf("[stall] %s: lost %.2f s; edges s: %s\n", row.name().c_str(), mic.lost, mic.edges.c_str());
    }
    // No stopped microphone; a take that lost audio says so once, one that lost none says nothing.
    EXPECT_EQ(std::count(row.errors.begin(), row.errors.end(), "err.micStopped"), 0);
    if (lost > 0) EXPECT_EQ(row.errors, std::vector<std::string>{"err.recLost"});
    else EXPECT_TRUE(row.errors.empty());
    // The server keeps seconds of audio, never tens: a freeze of 40 s loses most of it, one of 5 s nothing.
    if (row.stall >= 40) EXPECT_GT(lost, 10.0);
    if (row.stall <= 5) EXPECT_EQ(lost, 0.0);
  }
}

}  // namespace

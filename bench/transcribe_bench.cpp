// The whole transcription export of a 10-minute solo take (two espeak-ng voices taking turns) with the
// weight-less whisper test model, served by the loopback hub stand-in. whisper.cpp's whisper_full is timed
// separately in the same run; everything else (decode and resample, diarizer, merge, files) is reported as a
// real-time factor. Goals: that remainder at least 100× real time, the diarizer alone at least 200×. Then the
// diarizer alone on the same conversation repeated to 1 and 3 hours: its time and its peak memory beyond the take
// (the goal: growing no faster than the take).
//
// Last, the recogniser alone on a 30-second clip, quiet and beside as many busy loops as there are processors (8
// unless given), three rounds each, with the threads it gives itself (one per processor this process may use that
// nothing else is waiting for, at most 4): min/median/max seconds, the threads, and the busy/quiet ratio.
//
//   transcribe_bench [minutes] [path of for-tests-ggml-tiny.bin] [busy loops]
#include "audio_loader.h"
#include "tests/cckit/model_hub.h"
#include "transcribe/transcribe.h"
#include "transcriber.h"

#include "cckit.h"
#include "processors.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool make_take(const std::string &folder, const std::string &out, double minutes) {
  const char *lines[][3] = {
      {"en-us", "25", "Welcome back to the show, today we talk about recording a podcast at home."},
      {"en-us+f3", "80", "Thanks for having me, I started in a small closet full of winter coats."},
      {"en-us", "25", "How did you place the microphone in such a small space without any echo?"},
      {"en-us+f3", "80", "Close to my mouth, slightly off axis, and the coats took care of the rest."},
  };
  std::string parts;
  for (int i = 0; i < 4; ++i) {
    const std::string part = folder + "/line" + std::to_string(i) + ".wav";
    const std::string cmd = std::string("espeak-ng -v ") + lines[i][0] + " -p " + lines[i][1] + " -w '" + part +
                            "' '" + lines[i][2] + "' && sox '" + part + "' '" + part + ".48k.wav' rate 48000 pad 0 0.4";
    if (std::system(cmd.c_str()) != 0) return false;
    parts += " '" + part + ".48k.wav'";
  }
  const std::string round = folder + "/round.wav";
  if (std::system(("sox" + parts + " '" + round + "'").c_str()) != 0) return false;
  const std::string cmd = "sox '" + round + "' '" + out + "' repeat " + std::to_string(int(minutes * 6) + 1) +
                          " trim 0 " + std::to_string(minutes * 60);
  return std::system(cmd.c_str()) == 0;
}

// The process's peak resident memory in bytes (VmHWM), and a reset of that peak to the present use.
uint64_t peak_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The diarizer on `take` repeated to `hours`: seconds, speakers found and the peak memory above the take.
void diarizer_at(const std::vector<float> &take, double hours) {
  std::vector<float> x;
  const size_t want = size_t(hours * 3600 * cck::kSpeechRate);
  x.reserve(want);
  while (x.size() < want) x.insert(x.end(), take.begin(), take.begin() + long(std::min(take.size(), want - x.size())));
  reset_peak();
  const uint64_t before = peak_bytes();
  const auto start = std::chrono::steady_clock::now();
  const auto turns = cck::diarize(x.data(), x.size(), cck::kSpeechRate);
  const double secs = seconds_since(start);
  const uint64_t peak = peak_bytes();
  int speakers = 0;
  for (const auto &turn : turns) speakers = std::max(speakers, turn.speaker + 1);
  std::printf("  diarizer at %.0f h:          %8.3f s  (%.1fx real time), %d speakers, peak memory %.1f MB beyond "
              "the take (%.1f MB)\n",
              hours, secs, hours * 3600 / secs, speakers, double(peak - std::min(peak, before)) / 1e6,
              double(x.size() * sizeof(float)) / 1e6);
}

// `count` processes that only spin, stopped (by their pids) when this ends.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile uint64_t n = 0;
        for (;;) n = n + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

void spread_line(const char *name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return;
  std::printf("  %-34s %8.3f %8.3f %8.3f s (min/median/max)\n", name, v.front(), v[v.size() / 2], v.back());
}

}  // namespace

int main(int argc, char **argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
  const std::string fixture = argc > 2 ? argv[2] : CORVOCAST_FIXTURES "/whisper/for-tests-ggml-tiny.bin";
  if (!std::filesystem::exists(fixture)) {
    std::fprintf(stderr, "transcribe_bench: the whisper test model is absent: %s\n", fixture.c_str());
    return 1;
  }
  char pattern[] = "/tmp/transcribe_bench_XXXXXX";
  const std::string folder = ::mkdtemp(pattern);
  ::setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
  const std::string take = folder + "/Bench take.wav";
  if (!make_take(folder, take, minutes)) {
    std::fprintf(stderr, "transcribe_bench: espeak-ng or sox failed\n");
    return 1;
  }

  // The model through the real store, from the stand-in hub.
  const std::string model = hub::read_file(fixture);
  const std::string sha = [&] {
    FILE *pipe = ::popen(("sha256sum '" + fixture + "'").c_str(), "r");
    char text[65] = {};
    if (pipe && std::fread(text, 1, 64, pipe) != 64) text[0] = 0;
    if (pipe) ::pclose(pipe);
    return std::string(text);
  }();
  hub::ModelHub stand_in(model, sha);
  ::setenv("CORVOCAST_TEST_HOOKS", "1", 1);  // the stand-in hub is a test switch
  ::setenv("CORVOCAST_MODEL_HUB", stand_in.url().c_str(), 1);
  char *downloaded = cck_stt_download("{\"lang\":\"sv\"}", nullptr);
  const bool ok = std::string(downloaded).find("\"ok\":true") != std::string::npos;
  cck_free(downloaded);
  if (!ok) {
    std::fprintf(stderr, "transcribe_bench: the model download failed\n");
    return 1;
  }

  cck::StageTimes times;
  transcribe::Native native = transcribe::native_library();
  native.transcribe = [&](const cc::json &request) {
    cc::CancelToken token;
    auto outcome = cck::transcribe(request["path"].get<std::string>(), request["lang"].get<std::string>(),
                                   request["diarize"].get<bool>(), request["speakerLabel"].get<std::string>(), token,
                                   &times);
    if (!outcome) return cc::json{{"error", outcome.error()}};
    return cc::json(cck::transcript_reply(*outcome));
  };
  transcribe::ExportRequest request;
  request.audio_path = take;
  request.lang = "sv";
  request.episode = "Bench";
  request.speaker_label = "Talare";
  request.local_text = false;

  const auto start = std::chrono::steady_clock::now();
  auto answer = transcribe::run_export(request, native);
  const double total = seconds_since(start);
  const double audio_secs = minutes * 60;

  // The weight-less model recognises nothing, and the library diarizes only recognised speech: the diarizer, the
  // merge and the files are timed here on the same take, with one segment per speaker turn standing in for text.
  double diarize_secs = times.diarize_secs, files_secs = 0;
  size_t turn_count = 0;
  if (diarize_secs == 0) {
    auto samples = cck::load_speech_audio(take);
    if (!samples) return 1;
    const auto &x = *samples;
    const auto diarize_start = std::chrono::steady_clock::now();
    const auto turns = cck::diarize(x.data(), x.size(), cck::kSpeechRate);
    diarize_secs = seconds_since(diarize_start);
    turn_count = turns.size();
    cck::Transcript stand_in;
    for (const auto &turn : turns) {
      stand_in.segments.push_back({"turn", turn.start, turn.end, turn.speaker});
      stand_in.plain += "turn ";
    }
    stand_in.labeled = cck::render_speakers(stand_in.segments, "Talare");
    transcribe::Native scripted = native;
    scripted.transcribe = [&](const cc::json &) { return cc::json(cck::transcript_reply(stand_in)); };
    request.trim_start = 0.5;  // through the trim path: the segments are read back and relabelled
    const auto files_start = std::chrono::steady_clock::now();
    auto written = transcribe::run_export(request, scripted);
    files_secs = seconds_since(files_start);
    if (!written) std::fprintf(stderr, "transcribe_bench: the export failed: %s\n", written.error().c_str());
  }
  const double remainder = total - times.recognise_secs + (times.diarize_secs == 0 ? diarize_secs + files_secs : 0);
  std::printf("take: %.1f min of two voices; recogniser answer: %s\n", minutes,
              answer ? "text" : (answer.error() + " (the test model recognises nothing)").c_str());
  std::printf("whisper_full:                %8.3f s  (%.1fx real time)\n", times.recognise_secs,
              audio_secs / times.recognise_secs);
  std::printf("everything else:             %8.3f s  (%.1fx real time, goal >= 100x)\n", remainder,
              audio_secs / remainder);
  std::printf("  decode and resample:       %8.3f s  (%.1fx real time)\n", times.load_secs, audio_secs / times.load_secs);
  std::printf("  diarizer:                  %8.3f s  (%.1fx real time, goal >= 200x), %zu turns\n", diarize_secs,
              audio_secs / diarize_secs, turn_count);
  std::printf("  merge and files:           %8.3f s\n", files_secs);
  if (auto samples = cck::load_speech_audio(take)) {
    // A 10-minute round at most, repeated.
    samples->resize(std::min(samples->size(), size_t(600 * cck::kSpeechRate)));
    for (double hours : {1.0, 3.0}) diarizer_at(*samples, hours);
  }

  // The recogniser quiet and beside busy loops.
  const int loops = argc > 3 ? std::max(0, std::atoi(argv[3])) : 8;
  const std::string clip = folder + "/Bench clip.wav";
  if (make_take(folder, clip, 0.5)) {
    // Seconds, and the threads the recogniser gave itself (the fewest and the most of the rounds).
    auto recognise = [&](std::pair<unsigned, unsigned> &threads) {
      cc::CancelToken token;
      cck::StageTimes clip_times;
      (void)cck::transcribe(clip, "sv", false, "Talare", token, &clip_times);
      threads = {std::min(threads.first, clip_times.recogniser_threads),
                 std::max(threads.second, clip_times.recogniser_threads)};
      return clip_times.recognise_secs;
    };
    std::vector<double> quiet, busy;
    std::pair<unsigned, unsigned> quiet_threads{~0u, 0u}, busy_threads{~0u, 0u};
    for (int round = 0; round < 3; ++round) {
      quiet.push_back(recognise(quiet_threads));
      BusyLoops load(loops);
      busy.push_back(recognise(busy_threads));
    }
    std::printf("recogniser on a 30-s clip (processors this process may use: %u):\n", cc::usable_processors());
    auto threads = [](const char *when, std::pair<unsigned, unsigned> t) {
      return std::string(when) + ", " + std::to_string(t.first) +
             (t.first == t.second ? "" : "-" + std::to_string(t.second)) + (t.second == 1 ? " thread" : " threads");
    };
    spread_line(threads("quiet", quiet_threads).c_str(), quiet);
    spread_line(threads(("beside " + std::to_string(loops) + " busy loops").c_str(), busy_threads).c_str(), busy);
    std::vector<double> ratios;
    for (size_t i = 0; i < quiet.size(); ++i) ratios.push_back(busy[i] / quiet[i]);
    std::sort(ratios.begin(), ratios.end());
    std::printf("  %-34s %8.2f %8.2f %8.2f\n", "busy / quiet", ratios.front(), ratios[1], ratios.back());
  }
  std::filesystem::remove_all(folder);
  return 0;
}

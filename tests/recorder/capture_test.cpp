// Solo takes on a private sound server: speech played into the microphone, pause, an unplugged microphone, a
// source that delivers nothing, a full disk, and a take whose process is killed.
#include "recio/take_writer.h"
#include "recorder/capture.h"
#include "recorder/lifecycle.h"
#include "recorder/storage.h"
#include "recorder/takes.h"
#include "recorder/wav_file.h"
#include "tests/recorder/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using rectest::sleep_ms;
using Clock = std::chrono::steady_clock;
using rig::seconds_since;

class Capture : public rectest::SoundServerSuite {
 protected:
  void TearDown() override {
    recorder::rec_cancel();
    recorder::capture_test_hooks().writer_stall_ms = 0;
  }
  rig::TempDir dir_;
  rectest::DataFolderHook data_{dir_.file("data")};
  rectest::Events events_;
};

std::string read_text(const std::string &path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(Capture, SoloTakeOfSpeech) {
  const std::string phrase = rectest::speech(dir_, "Welcome to the show. Today we talk about ravens and crows.");
  const std::string phrase48 = dir_.file("speech48.wav");
  ASSERT_EQ(rig::run({"sox", phrase, "-r", "48000", "-e", "floating-point", "-b", "32", phrase48}).status, 0);

  const auto before = recorder::now_epoch_ms();
  const auto t_before = Clock::now();
  const auto started = recorder::rec_start(std::nullopt, false);
  ASSERT_TRUE(started.ok()) << started.error();
  const auto t_started = Clock::now();
  const std::string path = *started;
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(data_.recordings()));
  EXPECT_TRUE(recorder::recorder().is_active());
  EXPECT_EQ(recorder::rec_start(std::nullopt, false).error(), "err.recActive");
  // The start is stamped with the first chunk, before that chunk's meter: it lies between these two moments.
  ASSERT_TRUE(rectest::wait_count(events_, "rec-meter"));
  const auto first_meter_seen = recorder::now_epoch_ms();

  rig::Child player = pulse_->play(phrase, rig::PulseRig::kMicFeedSink);
  EXPECT_EQ(player.wait(), 0);
  // The speech's last sound is still on its way through the server: record a little more than that.
  EXPECT_TRUE(rectest::wait_meter_secs(events_, rectest::meter_secs(events_) + 0.3));

  // A scan or a clean-up while the take records leaves it alone.
  const auto listed = recorder::recoverable_recordings();
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(fs::exists(recorder::recovery_marker(path)));
  EXPECT_EQ(recorder::clear_recording_backups().error(), "err.recActive");
  EXPECT_TRUE(recorder::recording_backups(data_.recordings()).deletable.empty());

  // The take holds the audio of the wall time it ran: at least from the start's answer to the stop, at most from
  // before the start to the stop's answer (each give or take the sound server's buffering).
  const double inner = seconds_since(t_started);
  const auto stopped = recorder::rec_stop();
  const double outer = seconds_since(t_before);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  const auto &done = *stopped;
  EXPECT_FALSE(recorder::recorder().is_active());
  EXPECT_EQ(done.path, path);
  EXPECT_GE(done.duration_secs, inner - 0.25);
  EXPECT_LE(done.duration_secs, outer + 0.25);
  EXPECT_FALSE(done.remote_path);
  EXPECT_EQ(done.remote_start_ms, 0);
  EXPECT_GE(done.mic_start_ms, static_cast<double>(before));
  EXPECT_LE(done.mic_start_ms, static_cast<double>(first_meter_seen));
  EXPECT_EQ(read_text(recorder::recovery_marker(path)), recorder::starts_marker(done.mic_start_ms, 0));

  const rig::Wav take = rig::read_wav(path);
  ASSERT_EQ(take.rate, 48000);
  EXPECT_NEAR(take.samples.size() / 48000.0, done.duration_secs, 0.001);
  const rig::Wav played = rig::read_wav(phrase48);
  // The null sink and the remap source pass the speech through; only the server's resampling differs.
  EXPECT_GT(rectest::best_correlation(take.samples, played.samples, 48000), 0.9);

  const auto meters = events_.payloads("rec-meter");
  // One meter per 50 ms of audio.
  EXPECT_NEAR(static_cast<double>(meters.size()), done.duration_secs * 20, done.duration_secs * 20 * 0.2);
  float last = 0, loudest = 0;
  for (const auto &m : meters) {
    EXPECT_FALSE(m.contains("remotePeak"));
    EXPECT_GE(m["secs"].get<float>(), last);
    last = m["secs"].get<float>();
    loudest = std::max(loudest, m["peak"].get<float>());
  }
  EXPECT_GT(loudest, 0.1f);
  EXPECT_EQ(events_.count("rec-error"), 0u) << cc::json(events_.payloads("rec-error")).dump();
  EXPECT_EQ(recorder::rec_stop().error(), "err.generic");
}

// A writer held up for 10 s (a slow disk, a starved thread) while the microphone keeps delivering: the queue holds
// seconds of audio, so the take loses nothing and no fault is raised; the writer catches up afterwards.
TEST_F(Capture, WriterStalledForTenSecondsLosesNothing) {
  const std::string tone = rectest::tone(dir_, 1000, 11.5, 0.5, "tone.wav");
  recorder::capture_test_hooks().writer_stall_ms = 10000;
  const auto t_before = Clock::now();
  const auto started = recorder::rec_start(std::nullopt, false);
  ASSERT_TRUE(started.ok()) << started.error();
  const auto t_started = Clock::now();
  rig::Child player = pulse_->play(tone, rig::PulseRig::kMicFeedSink);
  EXPECT_EQ(player.wait(), 0);
  // Past the stall, and the tone's last sound through the server.
  const double recorded = rectest::meter_secs(events_);
  ASSERT_TRUE(rectest::wait_meter_secs(events_, std::max(recorded, 11.0) + 0.5));
  const double inner = seconds_since(t_started);
  const auto done = recorder::rec_stop();
  const double outer = seconds_since(t_before);
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_GT(inner, 11.0);
  EXPECT_EQ(events_.count("rec-error"), 0u) << cc::json(events_.payloads("rec-error")).dump();
  // Every second of the wall time is in the take ...
  EXPECT_GE(done->duration_secs, inner - 0.25);
  EXPECT_LE(done->duration_secs, outer + 0.25);
  const rig::Wav take = rig::read_wav(done->path);
  EXPECT_NEAR(take.samples.size() / 48000.0, done->duration_secs, 0.001);
  // ... and the tone played during the stall is in it without a gap.
  size_t first = 0;
  while (first < take.samples.size() && std::fabs(take.samples[first]) < 0.1f) ++first;
  ASSERT_LT(first + 11 * 48000, take.samples.size());
  for (size_t at = first; at + 4800 <= first + 11 * 48000; at += 4800) {
    float loudest = 0;
    for (size_t i = at; i < at + 4800; ++i) loudest = std::max(loudest, std::fabs(take.samples[i]));
    ASSERT_GT(loudest, 0.3f) << "a gap " << (at - first) / 48000.0 << " s into the tone";
  }
}

TEST_F(Capture, PauseLeavesThePausedTimeOut) {
  const auto t_before = Clock::now();
  ASSERT_TRUE(recorder::rec_start(std::nullopt, false).ok());
  const auto t_started = Clock::now();
  ASSERT_TRUE(rectest::wait_meter_secs(events_, 1.0));
  const double before_pause_inner = seconds_since(t_started);
  recorder::rec_pause(true);
  const double before_pause_outer = seconds_since(t_before);
  const auto t_paused = Clock::now();
  // Meters of audio already queued may still arrive; then nothing while paused.
  ASSERT_TRUE(rectest::wait_quiet(events_, 300));
  const size_t before_pause = events_.count("rec-meter");
  sleep_ms(1000);
  EXPECT_EQ(events_.count("rec-meter"), before_pause);
  const double paused = seconds_since(t_paused);
  const auto t_resuming = Clock::now();
  recorder::rec_pause(false);
  const auto t_resumed = Clock::now();
  ASSERT_TRUE(rectest::wait_meter_secs(events_, rectest::meter_secs(events_) + 1.0));
  const double after_resume_inner = seconds_since(t_resumed);
  const auto done = recorder::rec_stop();
  const double after_resume_outer = seconds_since(t_resuming);
  ASSERT_TRUE(done.ok()) << done.error();
  // The take holds the recorded stretches only; the pause (over a second) would not fit within the slack.
  ASSERT_GT(paused, 1.0);
  EXPECT_GE(done->duration_secs, before_pause_inner + after_resume_inner - 0.25);
  EXPECT_LE(done->duration_secs, before_pause_outer + after_resume_outer + 0.25);
}

TEST_F(Capture, UnpluggedMicrophoneKeepsTheTake) {
  const auto loaded = pulse_->pactl({"load-module", "module-remap-source", "source_name=usbmic",
                                     "master=micsink.monitor", "source_properties=device.description=UsbMic"});
  ASSERT_EQ(loaded.status, 0);
  const std::string module = loaded.out.substr(0, loaded.out.find('\n'));
  // A plain recording of the microphone's feed shows how much audio the server delivered meanwhile.
  const std::string heard = dir_.file("heard.wav");
  rig::Child beside = pulse_->record(heard, "micsink.monitor");
  const auto t_before = Clock::now();
  const auto started = recorder::rec_start("UsbMic", false);
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(rectest::wait_meter_secs(events_, 1.0));
  ASSERT_EQ(pulse_->pactl({"unload-module", module}).status, 0);
  const double unplugged_by = seconds_since(t_before);
  // The capture ends by itself and reports the fault once, at its end.
  ASSERT_TRUE(rectest::wait_count(events_, "rec-error"));
  EXPECT_EQ(events_.payloads("rec-error"), std::vector<cc::json>{"err.micDisconnected"});
  EXPECT_TRUE(recorder::recorder().is_active());  // the take stays until the user stops it
  // The user stops later, after half a second more of the feed: nothing of it is recorded.
  ASSERT_TRUE(rig::PulseRig::wait_recorded_more(heard, 0.5));
  const auto done = recorder::rec_stop();
  beside.stop(SIGINT);
  ASSERT_TRUE(done.ok()) << done.error();
  // Everything up to the unplugging, nothing after it.
  EXPECT_GE(done->duration_secs, 1.0);
  EXPECT_LE(done->duration_secs, unplugged_by + 0.25);
  EXPECT_TRUE(fs::exists(*started));
  EXPECT_TRUE(fs::exists(recorder::recovery_marker(*started)));
  EXPECT_EQ(rig::read_wav(*started).samples.size(), static_cast<size_t>(std::lround(done->duration_secs * 48000)));
}

TEST_F(Capture, SourceThatDeliversNothingRefusesTheStart) {
  const std::string fifo = dir_.file("dead.fifo");
  const auto loaded = pulse_->pactl({"load-module", "module-pipe-source", "source_name=dead", "file=" + fifo,
                                     "format=s16le", "rate=48000", "channels=1",
                                     "source_properties=device.description=DeadMic"});
  ASSERT_EQ(loaded.status, 0);
  recorder::timeouts().start_report = std::chrono::milliseconds(1500);
  const auto started = recorder::rec_start("DeadMic", false);
  EXPECT_EQ(started.error(), "err.noMic");
  EXPECT_FALSE(recorder::recorder().is_active());
  EXPECT_TRUE(fs::is_empty(data_.recordings()));  // no empty take is left behind
  pulse_->pactl({"unload-module", loaded.out.substr(0, loaded.out.find('\n'))});
}

// A stop or cancel sent while the take is still starting is not lost: it acts on the take once it has started.
TEST_F(Capture, StopOrCancelDuringTheStartActsOnceStarted) {
  const auto kept = recorder::hooks().ensure_mic;
  // A permission check that takes a while keeps the take starting.
  recorder::hooks().ensure_mic = [] {
    sleep_ms(600);
    return cc::Status();
  };
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "stop");
    std::optional<cc::Result<std::string>> started;
    std::thread starter([&] { started = recorder::rec_start(std::nullopt, false); });
    sleep_ms(200);
    if (cancel) {
      recorder::rec_cancel();
    } else {
      const auto done = recorder::rec_stop();
      ASSERT_TRUE(done.ok()) << done.error();
    }
    starter.join();
    ASSERT_TRUE(started && started->ok()) << (started ? started->error() : "no answer");
    EXPECT_FALSE(recorder::recorder().is_active());  // nothing keeps recording
    if (cancel) EXPECT_FALSE(fs::exists(**started));
    else EXPECT_TRUE(fs::exists(**started));
  }
  recorder::hooks().ensure_mic = kept;
}

// A small file system of our own; unmounted again at the end.
class Tmpfs {
 public:
  Tmpfs(const std::string &at, const std::string &size) : at_(at) {
    fs::create_directories(at);
    ok_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~Tmpfs() {
    if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  // Takes all free space (the take keeps writing meanwhile, so the last bit is written until the disk refuses).
  bool fill(const std::string &file) {
    struct statvfs st;
    ::statvfs(at_.c_str(), &st);
    const uint64_t free = st.f_bavail * st.f_frsize;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    bool ok = ::fallocate(fd, 0, 0, static_cast<off_t>(free - (1 << 20))) == 0;
    ::lseek(fd, 0, SEEK_END);
    static const char zeros[4096] = {};
    while (::write(fd, zeros, sizeof zeros) > 0) {
    }
    ok = ok && errno == ENOSPC;
    ::close(fd);
    return ok;
  }

 private:
  std::string at_;
  bool ok_ = false;
};

TEST_F(Capture, FullDisk) {
  Tmpfs small(dir_.file("small"), "8m");
  if (!small.ok()) GTEST_SKIP() << "cannot mount tmpfs";
  {
    rectest::DataFolderHook data(dir_.file("small"));
    EXPECT_EQ(recorder::rec_start(std::nullopt, false).error(), "err.lowDisk");
  }

  Tmpfs disk(dir_.file("disk"), "520m");
  ASSERT_TRUE(disk.ok());
  rectest::DataFolderHook data(dir_.file("disk"));
  // The disk fills up during the take: the audio written so far is kept, the fault is reported once.
  // A plain recording of the microphone (on another disk) shows how much audio the server delivered meanwhile.
  const std::string heard = dir_.file("heard.wav");
  rig::Child beside = pulse_->record(heard, rig::PulseRig::kMicSource);
  const auto t_before = Clock::now();
  auto started = recorder::rec_start(std::nullopt, false);
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(rectest::wait_meter_secs(events_, 0.3));
  ASSERT_TRUE(disk.fill(dir_.file("disk/filler")));
  const double filled_by = seconds_since(t_before);
  ASSERT_TRUE(rectest::wait_count(events_, "rec-error"));
  EXPECT_EQ(events_.payloads("rec-error"), std::vector<cc::json>{"err.diskWrite"});
  // The user stops later, after half a second more of the microphone: nothing of it is recorded.
  ASSERT_TRUE(rig::PulseRig::wait_recorded_more(heard, 0.5));
  auto done = recorder::rec_stop();
  beside.stop(SIGINT);
  ASSERT_TRUE(done.ok()) << done.error();
  // What was on disk before it filled (less the write buffer the failed flush held), nothing after.
  EXPECT_GT(done->duration_secs, 0.25f);
  EXPECT_LE(done->duration_secs, filled_by + 0.25);
  const auto info = recorder::read_wav_info(*started);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->data_bytes, static_cast<uint32_t>(std::lround(done->duration_secs * 48000)) * 4);
  fs::remove(dir_.file("disk/filler"));

  // Nothing reaches the file at all: the take is gone and the answer says why. The process may write no file
  // beyond the take's header, which the take writes before it records.
  events_.clear();
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit tight = old;
  tight.rlim_cur = recio::TakeWriter::header_bytes(recio::Layout::extensible68);
  ::setrlimit(RLIMIT_FSIZE, &tight);
  started = recorder::rec_start(std::nullopt, false);
  const bool reported = started.ok() && rectest::wait_count(events_, "rec-error");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(reported);
  EXPECT_EQ(events_.payloads("rec-error"), std::vector<cc::json>{"err.diskWrite"});
  EXPECT_EQ(recorder::rec_stop().error(), "err.diskWrite.empty");
  EXPECT_FALSE(fs::exists(*started));
  EXPECT_FALSE(fs::exists(recorder::recovery_marker(*started)));
}

TEST_F(Capture, KilledTakeIsRepairedAndOffered) {
  const std::string data = dir_.file("data");
  const std::string note = dir_.file("started");
  rig::Child child({TAKE_CHILD, data, note});
  std::string path;
  ASSERT_TRUE(rig::wait_until([&] { return !(path = read_text(note)).empty(); }, std::chrono::seconds(20)));
  // Killed once two seconds of audio have reached the disk.
  const uint64_t kTwoSeconds = recio::TakeWriter::header_bytes(recio::Layout::extensible68) + 2 * 48000 * 4;
  std::error_code ec;
  ASSERT_TRUE(rig::wait_until([&] { return fs::file_size(path, ec) >= kTwoSeconds; }, std::chrono::seconds(20)));
  ::kill(child.pid(), SIGKILL);
  child.wait();
  const uint64_t left = fs::file_size(path);

  const auto listed = recorder::recoverable_recordings();
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  const auto &take = (*listed)[0];
  EXPECT_EQ(take["path"], path);
  // The repaired header describes what the killed process left on disk: at least the two seconds, no more.
  EXPECT_GE(take["durationSecs"].get<double>(), 2.0);
  EXPECT_LE(take["durationSecs"].get<double>(),
            (left - recio::TakeWriter::header_bytes(recio::Layout::extensible68)) / (48000.0 * 4) + 1 / 48000.0);
  EXPECT_FALSE(take.contains("micStartMs"));
  EXPECT_EQ(read_text(recorder::recovery_marker(path)), "interrupted\n");
  EXPECT_NEAR(rig::read_wav(path).samples.size() / 48000.0, take["durationSecs"].get<double>(), 0.01);

  recorder::acknowledge_recovery(path);
  EXPECT_TRUE(recorder::recoverable_recordings()->empty());
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace

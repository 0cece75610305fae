/*
 * Routes every event the module emits to the most recently constructed Events, through an emit
 * hook installed once for the whole process and guarded by one lock. DataFolderHook swaps in a
 * test data folder and longer time limits, and puts them back when it is destroyed. The fixture
 * helpers run espeak-ng or sox to write audio files. best_correlation first searches coarse RMS
 * envelopes, then checks sample by sample around the best envelope lag.
 */
#include "tests/recorder/support.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace rectest {

namespace {

// One sink for the whole test process, installed once, so no thread ever calls a sink being replaced.
std::mutex current_lock;
// Only one Events receives at a time: a newer Events takes over from an older one that is still
// alive.
Events *current = nullptr;
std::once_flag installed;

}  // namespace

Events::Events() {
  // The hook is installed once and never replaced, so later Events only repoint `current` under
  // the lock.
  std::call_once(installed, [] {
    recorder::hooks().emit = [](const std::string &event, const cc::json &payload) {
      std::lock_guard lock(current_lock);
      if (current) current->record(event, payload);
    };
  });
  std::lock_guard lock(current_lock);
  current = this;
}

Events::~Events() {
  std::lock_guard lock(current_lock);
  // The check keeps an older Events, destroyed late, from cutting off a newer one that is now
  // current.
  if (current == this) current = nullptr;
}

void Events::record(const std::string &event, const cc::json &payload) {
  std::lock_guard lock(m_);
  seen_.emplace_back(event, payload);
}

std::vector<cc::json> Events::payloads(const std::string &event) {
  std::lock_guard lock(m_);
  std::vector<cc::json> out;
  for (const auto &[name, payload] : seen_)
    if (name == event) out.push_back(payload);
  return out;
}

size_t Events::count(const std::string &event) { return payloads(event).size(); }

size_t Events::total() {
  std::lock_guard lock(m_);
  return seen_.size();
}

void Events::clear() {
  std::lock_guard lock(m_);
  seen_.clear();
}

// The previous data_dir is kept and restored by the destructor.
DataFolderHook::DataFolderHook(const std::string &folder) : folder_(folder), saved_(recorder::hooks().data_dir) {
  recorder::hooks().data_dir = [folder] { return std::optional<std::filesystem::path>(folder); };
  // Limits on what should happen stay generous: on a loaded machine a fresh stream may take seconds to deliver.
  recorder::timeouts().start_report = std::chrono::milliseconds(10000);
  recorder::timeouts().finalize = std::chrono::milliseconds(10000);
  recorder::timeouts().monitor_start = std::chrono::milliseconds(10000);
}

DataFolderHook::~DataFolderHook() {
  recorder::hooks().data_dir = saved_;
  // Timeouts go back to their default-constructed values, not to whatever they were before this
  // hook was built.
  recorder::timeouts() = recorder::Timeouts{};
}

std::string speech(const rig::TempDir &dir, const std::string &text, const std::string &name) {
  const std::string path = dir.file(name);
  rig::run({"espeak-ng", "-v", "en", "-s", "150", "-w", path, text});
  return path;
}

std::string tone(const rig::TempDir &dir, int hz, double secs, double volume, const std::string &name) {
  const std::string path = dir.file(name);
  rig::run({"sox", "-D", "-n", "-r", "48000", "-c", "1", "-b", "16", path, "synth", std::to_string(secs), "sine",
            std::to_string(hz), "vol", std::to_string(volume)});
  return path;
}

namespace {

// RMS per block of `step` samples, with the trailing partial block dropped: 1000 samples at step
// 480 give 2 values.
std::vector<double> envelope(const std::vector<float> &x, size_t step) {
  std::vector<double> env;
  for (size_t at = 0; at + step <= x.size(); at += step) {
    double sum = 0;
    for (size_t i = at; i < at + step; ++i) sum += double(x[i]) * x[i];
    env.push_back(std::sqrt(sum / step));
  }
  return env;
}

double correlation_at(const std::vector<float> &hay, const std::vector<float> &needle, size_t lag) {
  double xy = 0, xx = 0, yy = 0;
  for (size_t i = 0; i < needle.size() && lag + i < hay.size(); ++i) {
    xy += double(hay[lag + i]) * needle[i];
    xx += double(hay[lag + i]) * hay[lag + i];
    yy += double(needle[i]) * needle[i];
  }
  // The sum covers only the overlap; silence on either side scores 0 instead of dividing by zero.
  return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
}

}  // namespace

double best_correlation(const std::vector<float> &hay, const std::vector<float> &needle, int rate) {
  const size_t step = static_cast<size_t>(rate / 100);
  const auto eh = envelope(hay, step), en = envelope(needle, step);
  // A needle longer than the hay scores 0.
  if (en.empty() || eh.size() < en.size()) return 0;
  size_t best_lag = 0;
  double best = -1;
  // Each envelope lag stands for `step` samples, so the coarse search is off by up to one step.
  for (size_t lag = 0; lag + en.size() <= eh.size(); ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < en.size(); ++i) xy += eh[lag + i] * en[i], xx += eh[lag + i] * eh[lag + i], yy += en[i] * en[i];
    const double c = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
    if (c > best) best = c, best_lag = lag;
  }
  double fine = 0;
  // With best_lag 7 and step 480, samples 2880 to 3840 are checked. Only the fine score is
  // returned, and since it starts at 0 a negative correlation reads as 0.
  const size_t centre = best_lag * step;
  for (size_t lag = centre > step ? centre - step : 0; lag <= centre + step; ++lag)
    fine = std::max(fine, correlation_at(hay, needle, lag));
  return fine;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool wait_count(Events &events, const std::string &event, size_t n) {
  return rig::wait_until([&] { return events.count(event) >= n; });
}

double meter_secs(Events &events) {
  const auto meters = events.payloads("rec-meter");
  return meters.empty() ? 0 : meters.back()["secs"].get<double>();
}

bool wait_meter_secs(Events &events, double secs) {
  return rig::wait_until([&] { return meter_secs(events) >= secs; });
}

bool wait_quiet(Events &events, int quiet_ms) {
  size_t seen = events.total();
  auto since = std::chrono::steady_clock::now();
  return rig::wait_until([&] {
    const size_t now = events.total();
    // Any change in the event count restarts the quiet period, including a drop after clear().
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    }
    return rig::seconds_since(since) * 1000 >= quiet_ms;
  });
}

}  // namespace rectest

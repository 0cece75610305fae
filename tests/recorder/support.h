// Shared pieces of the recording tests: events caught from the module, a data folder per test, audio fixtures
// generated on the spot, and a signal comparison.
#pragma once

#include "recorder/state.h"
#include "tests/rig/rig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace rectest {

// Catches every event the module emits while it lives.
class Events {
 public:
  Events();
  ~Events();
  std::vector<cc::json> payloads(const std::string &event);
  size_t count(const std::string &event);
  size_t total();
  void clear();
  void record(const std::string &event, const cc::json &payload);

 private:
  std::mutex m_;
  std::vector<std::pair<std::string, cc::json>> seen_;
};

// A test suite sharing one private sound server across its tests.
class SoundServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pulse_ = new rig::PulseRig(); }
  static void TearDownTestSuite() {
    delete pulse_;
    pulse_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(pulse_->ok()); }
  static inline rig::PulseRig *pulse_ = nullptr;
};

// Points the module's application data folder at `folder` while it lives; short time limits for the tests.
class DataFolderHook {
 public:
  explicit DataFolderHook(const std::string &folder);
  ~DataFolderHook();
  std::string recordings() const { return folder_ + "/recordings"; }

 private:
  std::string folder_;
  std::function<std::optional<std::filesystem::path>()> saved_;
};

// espeak-ng speech at 22050 Hz, and the same resampled to 48 kHz for comparisons.
std::string speech(const rig::TempDir &dir, const std::string &text, const std::string &name = "speech.wav");
std::string tone(const rig::TempDir &dir, int hz, double secs, double volume, const std::string &name);

// Highest normalised correlation of `needle` inside `hay` (both at one rate), searched on 10 ms envelopes and
// then sample by sample around the best envelope lag.
double best_correlation(const std::vector<float> &hay, const std::vector<float> &needle, int rate);

void sleep_ms(int ms);

// Waits of the tests: each polls until what it waits for has happened, bounded by a generous deadline, so a
// loaded machine makes a test slower but not wrong. Each answers whether it happened in time.
// Until `event` has been caught at least `n` times.
bool wait_count(Events &events, const std::string &event, size_t n = 1);
// Until a "rec-meter" reports at least `secs` of audio in the take.
bool wait_meter_secs(Events &events, double secs);
// Until no event at all has arrived for `quiet_ms`: what was already on its way has come in.
bool wait_quiet(Events &events, int quiet_ms);

// The secs of the latest "rec-meter"; 0 before the first.
double meter_secs(Events &events);

}  // namespace rectest

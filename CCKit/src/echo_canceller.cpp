#include "echo_canceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>


#include <algorithm>
#include <cmath>
#include <mutex>

namespace cck {

size_t EchoCanceller::Ring::put(const float *samples, size_t n) {
  size_t lost = 0;
  if (n > data.size()) {
    lost = n - data.size();
    samples += lost;
    n = data.size();
  }
  if (count + n > data.size()) {
    lost += count + n - data.size();
    drop(count + n - data.size());
  }
  for (size_t i = 0; i < n; ++i) data[(head + count + i) % data.size()] = samples[i];
  count += n;
  return lost;
}

void EchoCanceller::Ring::take(float *dest, size_t n) {
  for (size_t i = 0; i < n; ++i) dest[i] = data[(head + i) % data.size()];
  drop(n);
}

void EchoCanceller::Ring::drop(size_t n) {
  n = std::min(n, count);
  head = (head + n) % data.size();
  count -= n;
}

cc::Result<std::unique_ptr<EchoCanceller>> EchoCanceller::create(int sample_rate) {
  if (sample_rate < 8000 || sample_rate > 192000)
    return cc::fail("unsupported sample rate " + std::to_string(sample_rate));
  webrtc::AudioProcessing *apm = webrtc::AudioProcessing::Create();
  if (!apm) return cc::fail("audio processing unavailable");
  const size_t frame = static_cast<size_t>(sample_rate / 100);
  std::unique_ptr<EchoCanceller> self(
      new EchoCanceller(apm, std::make_unique<EchoFilter>(frame, kLeadFrames + kFilterFrames), sample_rate));
  webrtc::ProcessingConfig streams;
  for (auto &s : streams.streams) s = webrtc::StreamConfig(sample_rate, 1);
  // The echo is cancelled by our own filter: WebRTC's canceller suppresses the microphone whenever the far end
  // talks, echo or not.
  int rc = apm->Initialize(streams);
  if (rc == webrtc::AudioProcessing::kNoError) rc = apm->echo_cancellation()->Enable(false);
  if (rc == webrtc::AudioProcessing::kNoError) rc = apm->gain_control()->Enable(false);
  if (rc == webrtc::AudioProcessing::kNoError) rc = apm->high_pass_filter()->Enable(true);
  if (rc != webrtc::AudioProcessing::kNoError) return cc::fail("audio processing error " + std::to_string(rc));
  return self;
}

EchoCanceller::EchoCanceller(webrtc::AudioProcessing *apm, std::unique_ptr<EchoFilter> filter, int sample_rate)
    : apm_(apm), filter_(std::move(filter)), rate_(sample_rate), frame_(static_cast<size_t>(sample_rate / 100)) {
  far_.data.assign(frame_ * kFarFrames, 0.f);
  near_.data.assign(frame_ * (kMaxWaitFrames + 4), 0.f);  // room for the padding of a flush
  scratch_.assign(frame_, 0.f);
}

EchoCanceller::~EchoCanceller() { delete apm_; }

void EchoCanceller::push_far(const float *mono, size_t count) { far_dropped_ += far_.put(mono, count); }

void EchoCanceller::feed_far(size_t frames) {
  for (size_t i = 0; i < frames; ++i) {
    const size_t silent = std::min(far_dropped_, frame_);
    std::fill_n(scratch_.begin(), silent, 0.f);
    far_dropped_ -= silent;
    far_.take(scratch_.data() + silent, frame_ - silent);
    filter_->push_far(scratch_.data());
    ++far_fed_;
  }
}

void EchoCanceller::skip_far(size_t samples) {
  const size_t silent = std::min(far_dropped_, samples);
  far_dropped_ -= silent;
  far_.drop(samples - silent);
}

size_t EchoCanceller::push_near(const float *mono, size_t count, float *out, size_t out_capacity) {
  if (!near_started_ && count > 0) {
    // What the far end delivered before the microphone started has no echo in it.
    near_started_ = true;
    const size_t keep = (count + frame_ - 1) / frame_ * frame_;
    if (far_samples() > keep) skip_far(far_samples() - keep);
  }
  size_t produced = 0;
  while (count > 0) {
    const size_t room = near_.data.size() - near_.count;
    if (room == 0) {
      const size_t got = process_ready(out + produced, out_capacity - produced);
      produced += got;
      if (got == 0) break;  // output full: the rest is lost
      continue;
    }
    const size_t take = std::min(count, room);
    near_.put(mono, take);
    mono += take;
    count -= take;
    produced += process_ready(out + produced, out_capacity - produced);
  }
  return produced;
}

size_t EchoCanceller::process_ready(float *out, size_t out_capacity, bool draining) {
  const webrtc::StreamConfig config(rate_, 1);
  size_t produced = 0;
  while (near_.count >= frame_ && out_capacity - produced >= frame_) {
    const unsigned long long wanted = near_done_ + 1 + kLeadFrames;
    const size_t missing = far_fed_ >= wanted ? 0 : static_cast<size_t>(wanted - far_fed_);
    if (far_owed_ > 0 && far_samples() > missing * frame_) {
      // The far end's late audio of a stall already bridged with silence: it belongs to frames already done.
      const size_t late = std::min(far_owed_, far_samples() - missing * frame_);
      skip_far(late);
      far_owed_ -= late;
    }
    const size_t available = far_samples() / frame_;
    if (available >= missing) {
      feed_far(missing);
    } else if (draining || near_.count >= frame_ * (kMaxWaitFrames + 1)) {
      // The far end stalled: go on as if the rest had been silent.
      const size_t bridged = missing - available;
      feed_far(available);
      std::fill(scratch_.begin(), scratch_.end(), 0.f);
      while (far_fed_ < wanted) {
        filter_->push_far(scratch_.data());
        ++far_fed_;
      }
      // A part frame already there is the start of what was bridged.
      far_owed_ += bridged * frame_ - far_samples();
      skip_far(far_samples());
    } else {
      break;
    }
    float *dest = out + produced;
    near_.take(dest, frame_);
    filter_->process(dest);
    apm_->ProcessStream(&dest, config, config, &dest);
    produced += frame_;
    ++near_done_;
  }
  return produced;
}

size_t EchoCanceller::flush(float *out, size_t out_capacity) {
  if (!near_started_) return 0;
  // The last part frame and the filter's overlap come out behind frames of silence.
  const size_t held = near_.count + kEchoLatencyFrames * frame_;
  std::fill(scratch_.begin(), scratch_.end(), 0.f);
  const size_t pad = (frame_ - near_.count % frame_) % frame_ + kEchoLatencyFrames * frame_;
  for (size_t done = 0; done < pad; done += frame_) near_.put(scratch_.data(), std::min(frame_, pad - done));
  const size_t produced = process_ready(out, out_capacity, true);
  return std::min(produced, held);
}

// ---- The adaptive filter ----
//
// Overlap-save with frames of n samples and transforms of 2n. The filter has `partitions` blocks of n taps; block
// k multiplies the far spectrum of k frames ago. The background filter adapts on every frame with a normalised
// step (the far power per bin summed over the history); the foreground filter, which makes the output, takes the
// background's coefficients when the background has cancelled clearly better for a few frames and a frozen copy
// of them goes on doing so on the 200 ms that follow, and gives its own back when the background has wandered off.
// Double talk disturbs an adapting filter: with no echo path at all, a filter of this length adapting every frame
// follows the talker's voice from the far end's for a moment (two sustained voices are briefly predictable from
// each other), so its own running error looks better than the foreground's; frozen, on frames it has not learnt
// from, such a fit falls apart, while an echo path's does not. So the voice over the echo, or a voice with no echo
// at all, is never what the filter subtracts, and a wrong filter never reaches the take.

namespace {

constexpr float kStep = 0.5f;              // background step (normalised)
constexpr double kSmooth = 0.8;            // energy smoothing per frame (about 50 ms)
constexpr double kCopyRatio = 0.7;         // background this much better (1.5 dB) ...
constexpr int kCopyFrames = 3;             // ... for this many frames: its coefficients go on trial
constexpr int kTrialFrames = 20;           // frames a candidate is judged on (200 ms)
constexpr double kResetRatio = 4.0;        // background this much worse (6 dB): it takes the foreground's
constexpr double kSilentFar = 1e-9;        // far power per sample below which nothing adapts (about -90 dBFS)
constexpr double kMinLeak = 0.005, kMaxLeak = 0.5;  // the residual's share of the echo estimate (-23 to -3 dB)
constexpr float kOverSuppress = 8.f;       // the residual estimate is taken this much larger
constexpr float kMinGain = 0.03f;          // the deepest suppression (-30 dB)

}  // namespace

EchoFilter::EchoFilter(size_t frame, size_t partitions)
    : n_(frame), bins_(frame + 1), parts_(partitions), fft_(2 * frame) {
  far_time_.assign(2 * n_, 0.f);
  far_.assign(parts_, Bins(bins_));
  far_power_.assign(bins_, 0.f);
  norm_.assign(bins_, 0.f);
  share_.assign(parts_, 0.f);
  background_.assign(parts_, Bins(bins_));
  foreground_.assign(parts_, Bins(bins_));
  candidate_.assign(parts_, Bins(bins_));
  trial_echo_.assign(n_, 0.f);
  estimate_.assign(bins_, {});
  gradient_.assign(bins_, {});
  echo_.assign(n_, 0.f);
  error_bg_.assign(n_, 0.f);
  error_fg_.assign(n_, 0.f);
  block_.assign(2 * n_, 0.f);
  error_hist_.assign(2 * n_, 0.f);
  echo_hist_.assign(2 * n_, 0.f);
  overlap_.assign(n_, 0.f);
  window_.resize(2 * n_);
  for (size_t i = 0; i < 2 * n_; ++i)
    window_[i] = static_cast<float>(std::sqrt(0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / (2.0 * n_))));
  residual_avg_.assign(bins_, 0.f);
  echo_avg_.assign(bins_, 0.f);
  power_y_.assign(bins_, 0.f);
}

EchoFilter::~EchoFilter() = default;

void EchoFilter::forward(const float *time, std::complex<float> *bins) { fft_.forward(time, bins); }

void EchoFilter::inverse(const std::complex<float> *bins, float *time) {
  fft_.inverse(bins, time);
  const float scale = 1.f / static_cast<float>(2 * n_);
  for (size_t i = 0; i < 2 * n_; ++i) time[i] *= scale;
}

void EchoFilter::push_far(const float *frame) {
  std::copy(far_time_.begin() + static_cast<ptrdiff_t>(n_), far_time_.end(), far_time_.begin());
  std::copy(frame, frame + n_, far_time_.begin() + static_cast<ptrdiff_t>(n_));
  far_head_ = (far_head_ + parts_ - 1) % parts_;
  forward(far_time_.data(), far_[far_head_].data());
  std::fill(far_power_.begin(), far_power_.end(), 0.f);
  for (const Bins &x : far_)
    for (size_t f = 0; f < bins_; ++f) far_power_[f] += std::norm(x[f]);
}

void EchoFilter::predict(const std::vector<Bins> &filter, Bins &estimate, std::vector<float> &echo) {
  std::fill(estimate.begin(), estimate.end(), std::complex<float>{});
  for (size_t k = 0; k < parts_; ++k) {
    const Bins &x = far_[(far_head_ + k) % parts_];
    const Bins &w = filter[k];
    for (size_t f = 0; f < bins_; ++f) estimate[f] += w[f] * x[f];
  }
  inverse(estimate.data(), block_.data());
  std::copy(block_.begin() + static_cast<ptrdiff_t>(n_), block_.end(), echo.begin());
}

void EchoFilter::adapt(const std::vector<float> &error) {
  double mean_power = 0;
  for (float p : far_power_) mean_power += p;
  mean_power /= static_cast<double>(bins_);
  // The far power per bin of a signal of power s over the history is about 2n * partitions * s.
  const double floor = kSilentFar * static_cast<double>(2 * n_ * parts_);
  if (mean_power < floor) return;  // nothing plays: there is nothing to learn
  // Proportionate steps: a partition that already holds much of the filter's energy (where the echo lies)
  // adapts faster than the empty ones, half of the step is shared evenly.
  double total = 0;
  for (size_t k = 0; k < parts_; ++k) {
    double e = 0;
    for (const auto &w : background_[k]) e += std::norm(w);
    share_[k] = e;
    total += e;
  }
  for (size_t k = 0; k < parts_; ++k)
    share_[k] = static_cast<float>(0.5 / static_cast<double>(parts_) +
                                   (total > 0 ? 0.5 * share_[k] / total : 0.5 / static_cast<double>(parts_)));
  std::fill(norm_.begin(), norm_.end(), 0.f);
  for (size_t k = 0; k < parts_; ++k) {
    const Bins &x = far_[(far_head_ + k) % parts_];
    for (size_t f = 0; f < bins_; ++f) norm_[f] += share_[k] * std::norm(x[f]);
  }
  const float delta = static_cast<float>((1e-3 * mean_power + floor) / static_cast<double>(parts_));
  std::fill(block_.begin(), block_.begin() + static_cast<ptrdiff_t>(n_), 0.f);
  std::copy(error.begin(), error.end(), block_.begin() + static_cast<ptrdiff_t>(n_));
  forward(block_.data(), estimate_.data());  // the error spectrum
  for (size_t f = 0; f < bins_; ++f) estimate_[f] *= kStep / (norm_[f] + delta);
  for (size_t k = 0; k < parts_; ++k) {
    const Bins &x = far_[(far_head_ + k) % parts_];
    for (size_t f = 0; f < bins_; ++f) gradient_[f] = share_[k] * std::conj(x[f]) * estimate_[f];
    // Keep the update to n taps (the second half of the circular result would wrap around).
    inverse(gradient_.data(), block_.data());
    std::fill(block_.begin() + static_cast<ptrdiff_t>(n_), block_.end(), 0.f);
    forward(block_.data(), gradient_.data());
    Bins &w = background_[k];
    for (size_t f = 0; f < bins_; ++f) w[f] += gradient_[f];
  }
}

void EchoFilter::process(float *near) {
  predict(background_, estimate_, echo_);
  for (size_t i = 0; i < n_; ++i) error_bg_[i] = near[i] - echo_[i];
  predict(foreground_, estimate_, echo_);
  double eb = 0, ef = 0;
  for (size_t i = 0; i < n_; ++i) {
    error_fg_[i] = near[i] - echo_[i];
    eb += static_cast<double>(error_bg_[i]) * error_bg_[i];
    ef += static_cast<double>(error_fg_[i]) * error_fg_[i];
  }
  energy_bg_ = kSmooth * energy_bg_ + (1 - kSmooth) * eb;
  energy_fg_ = kSmooth * energy_fg_ + (1 - kSmooth) * ef;

  const double tiny = 1e-12 * static_cast<double>(n_);
  if (trial_frames_ > 0) {
    // The candidate on frames it has not learnt from, against the foreground on the same frames.
    predict(candidate_, estimate_, trial_echo_);
    double ec = 0;
    for (size_t i = 0; i < n_; ++i) {
      const double e = static_cast<double>(near[i]) - trial_echo_[i];
      ec += e * e;
    }
    trial_candidate_ += ec;
    trial_foreground_ += ef;
    if (++trial_frames_ > kTrialFrames) {
      if (trial_candidate_ < kCopyRatio * trial_foreground_ && trial_foreground_ > tiny * kTrialFrames) {
        foreground_ = candidate_;
        energy_fg_ = energy_bg_;
      }
      trial_frames_ = 0;
    }
  }
  if (energy_bg_ < kCopyRatio * energy_fg_ && energy_fg_ > tiny) {
    if (++better_frames_ >= kCopyFrames && trial_frames_ == 0) {
      // Put the background's coefficients on trial: frozen, they must go on cancelling better on the frames that
      // follow before the foreground takes them.
      candidate_ = background_;
      trial_frames_ = 1;
      trial_candidate_ = trial_foreground_ = 0;
      better_frames_ = 0;
    }
  } else {
    better_frames_ = 0;
    if (energy_bg_ > kResetRatio * energy_fg_ && energy_bg_ > tiny) {
      background_ = foreground_;
      energy_bg_ = energy_fg_;
    }
  }
  adapt(error_bg_);
  suppress(near);
}

// What the linear filter leaves of the echo is taken out of the spectrum where it dominates. The residual is
// estimated as a share (the leak) of the filter's own echo estimate, the share found by how residual power and
// estimate power rise and fall together; the microphone's own voice does not rise and fall with the estimate, so
// it does not raise the share. Where the filter predicts no echo nothing is suppressed. Frames of 2n samples with
// a square-root Hann window, hop n: the output is one frame late.
void EchoFilter::suppress(float *out) {
  std::copy(error_hist_.begin() + static_cast<ptrdiff_t>(n_), error_hist_.end(), error_hist_.begin());
  std::copy(error_fg_.begin(), error_fg_.end(), error_hist_.begin() + static_cast<ptrdiff_t>(n_));
  std::copy(echo_hist_.begin() + static_cast<ptrdiff_t>(n_), echo_hist_.end(), echo_hist_.begin());
  std::copy(echo_.begin(), echo_.end(), echo_hist_.begin() + static_cast<ptrdiff_t>(n_));
  for (size_t i = 0; i < 2 * n_; ++i) block_[i] = window_[i] * echo_hist_[i];
  forward(block_.data(), gradient_.data());  // the echo estimate's spectrum
  for (size_t i = 0; i < 2 * n_; ++i) block_[i] = window_[i] * error_hist_[i];
  forward(block_.data(), estimate_.data());  // the residual's spectrum

  double pey = 0, pyy = 0;
  for (size_t f = 0; f < bins_; ++f) {
    const float pe = std::norm(estimate_[f]), py = std::norm(gradient_[f]);
    const float de = pe - residual_avg_[f], dy = py - echo_avg_[f];
    pey += static_cast<double>(de) * dy;
    pyy += static_cast<double>(dy) * dy;
    residual_avg_[f] += 0.1f * (pe - residual_avg_[f]);
    echo_avg_[f] += 0.1f * (py - echo_avg_[f]);
    power_y_[f] = py;
  }
  if (pyy > 0) {
    pey_ = 0.95 * pey_ + 0.05 * std::max(pey, 0.0);
    pyy_ = 0.95 * pyy_ + 0.05 * pyy;
  }
  const float leak = pyy_ > 0 ? static_cast<float>(std::clamp(pey_ / pyy_, kMinLeak, kMaxLeak)) : kMaxLeak;
  for (size_t f = 0; f < bins_; ++f) {
    const float pe = std::norm(estimate_[f]);
    const float residual = kOverSuppress * leak * power_y_[f];
    float gain = pe > 0 ? 1.f - residual / pe : 1.f;
    gain = std::clamp(gain, kMinGain, 1.f);
    estimate_[f] *= gain;
  }
  inverse(estimate_.data(), block_.data());
  for (size_t i = 0; i < n_; ++i) out[i] = overlap_[i] + window_[i] * block_[i];
  for (size_t i = 0; i < n_; ++i) overlap_[i] = window_[n_ + i] * block_[n_ + i];
}

}  // namespace cck

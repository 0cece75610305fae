/*
 * Builds the test signals (sines and seeded white and pink noise), writes them as WAV files with a
 * canonical header, and measures them by RMS, peak and best FFT cross-correlation. It also makes
 * spoken test audio by running external programs. Each generator sizes its buffer as round(seconds
 * × rate) samples. pink_noise depends on rms to set its level, and speech_wav depends on must_run,
 * which fails the current test through a gtest assertion.
 */
#include "tests/audio/fixtures.h"

#include "audio/fft.h"
#include "audio/wav.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <random>

namespace fixtures {

void must_run(const std::vector<std::string> &argv) {
  // ASSERT_EQ inside a void helper returns only from this helper, so the calling test keeps
  // running unless it checks for a fatal failure. The failure message is the command, each
  // argument followed by a space.
  const auto result = rig::run(argv);
  std::string line;
  for (const auto &a : argv) line += a + " ";
  ASSERT_EQ(result.status, 0) << line;
}

void write_wav(const std::string &path, const std::vector<float> &interleaved, int rate, int channels,
               bool float32) {
  const int bytes = float32 ? 4 : 2;
  // The stated data size is sample count × bytes per sample. For example, 1000 stereo 16-bit
  // frames give 2000 samples × 2 = 4000 bytes.
  const auto header = audio::wav::canonical_header(float32 ? audio::wav::kFormatFloat : audio::wav::kFormatPcm, uint16_t(channels),
                                            uint32_t(rate), uint16_t(bytes * 8),
                                            uint32_t(interleaved.size() * size_t(bytes)));
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(header.data()), std::streamsize(header.size()));
  for (float x : interleaved) {
    if (float32) {
      out.write(reinterpret_cast<const char *>(&x), 4);
    } else {
      // Clamping to [−1, 32767/32768] before scaling by 32768 keeps the result inside int16. For
      // example, −1 becomes −32768, 1.0 becomes 32767 and 0.5 becomes 16384.
      const auto v = int16_t(std::lround(std::clamp(x, -1.0f, 32767.0f / 32768.0f) * 32768.0f));
      out.write(reinterpret_cast<const char *>(&v), 2);
    }
  }
}

std::vector<float> sine(double freq, double amplitude, int rate, double seconds) {
  std::vector<float> x(size_t(std::llround(seconds * rate)));
  // The phase is computed from the index on every sample, so no error builds up over long signals.
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(amplitude * std::sin(2 * M_PI * freq * double(i) / rate));
  return x;
}

std::vector<float> noise(double amplitude, int rate, double seconds, uint32_t seed) {
  // A fixed seed gives the same samples on every run for that seed.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-float(amplitude), float(amplitude));
  std::vector<float> x(size_t(std::llround(seconds * rate)));
  for (float &v : x) v = dist(gen);
  return x;
}

std::vector<float> pink_noise(double target_rms, int rate, double seconds, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<float> x(size_t(std::llround(seconds * rate)));
  // Paul Kellet's refined pink filter over white noise.
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  for (float &v : x) {
    const double w = dist(gen);
    b0 = 0.99886 * b0 + w * 0.0555179;
    b1 = 0.99332 * b1 + w * 0.0750759;
    b2 = 0.96900 * b2 + w * 0.1538520;
    b3 = 0.86650 * b3 + w * 0.3104856;
    b4 = 0.55000 * b4 + w * 0.5329522;
    b5 = -0.7616 * b5 - w * 0.0168980;
    v = float(b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362);
    // b6 is set after it is used, so each output carries the previous white sample's term.
    b6 = w * 0.115926;
  }
  // Rescales so the RMS equals target_rms. For example, a measured 0.1 with a target of 0.02 gives
  // a scale of 0.2.
  const double scale = target_rms / rms(x);
  for (float &v : x) v = float(v * scale);
  return x;
}

double rms(const std::vector<float> &x, size_t from, size_t count) {
  // A start at or past the end gives 0. The count is clamped to what remains, so the default
  // SIZE_MAX means "to the end", and a count of 0 also gives 0.
  if (from >= x.size()) return 0;
  count = std::min(count, x.size() - from);
  double sum = 0;
  for (size_t i = from; i < from + count; ++i) sum += double(x[i]) * x[i];
  return count ? std::sqrt(sum / double(count)) : 0;
}

double peak(const std::vector<float> &x) {
  double p = 0;
  for (float v : x) p = std::max(p, double(std::fabs(v)));
  return p;
}

double best_correlation(const std::vector<float> &a, const std::vector<float> &b, int max_lag, int *lag_out) {
  size_t n = 1;
  while (n < a.size() + b.size()) n <<= 1;
  audio::fft::RealFft transform(n);
  std::vector<float> pa(n, 0.0f), pb(n, 0.0f), corr(n);
  std::copy(a.begin(), a.end(), pa.begin());
  std::copy(b.begin(), b.end(), pb.begin());
  std::vector<std::complex<float>> fa(transform.bins()), fb(transform.bins());
  transform.forward(pa.data(), fa.data());
  transform.forward(pb.data(), fb.data());
  // conj(A)·B in the frequency domain is the cross-correlation. The inverse is unscaled, but only
  // the position of the maximum is used from it.
  for (size_t i = 0; i < fa.size(); ++i) fa[i] = std::conj(fa[i]) * fb[i];
  transform.inverse(fa.data(), corr.data());  // corr[lag] = sum a[i] b[i + lag]
  int best_lag = 0;
  float best = -1e30f;
  // Lags outside what the two overlap would read the other end of the circular correlation.
  const int least = std::max(-max_lag, 1 - int(a.size())), most = std::min(max_lag, int(b.size()) - 1);
  for (int lag = least; lag <= most; ++lag) {
    // A negative lag is read from the top of the buffer. For example, lag −3 with n = 4096 reads
    // index 4093.
    const float v = corr[size_t((lag + int64_t(n)) % int64_t(n))];
    if (v > best) {
      best = v;
      best_lag = lag;
    }
  }
  if (lag_out) *lag_out = best_lag;
  // The lag is chosen by raw correlation, but the returned value is normalised over the
  // overlapping samples only, giving a value in [−1, 1]. It is 0 when either overlap is silent.
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const int64_t j = int64_t(i) + best_lag;
    if (j < 0 || j >= int64_t(b.size())) continue;
    ab += double(a[i]) * b[size_t(j)];
    aa += double(a[i]) * a[i];
    bb += double(b[size_t(j)]) * b[size_t(j)];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

std::string speech_wav(const rig::TempDir &dir, int rate) {
  const std::string raw = dir.file("espeak.wav");
  const std::string out = dir.file("speech-" + std::to_string(rate) + ".wav");
  // espeak-ng writes the phrase at 150 words per minute.
  must_run({"espeak-ng", "-w", raw, "-s", "150",
            "CorvoCast turns a recorded take into a finished episode, levelled and clean."});
  // sox converts the speech to 32-bit float at the requested rate with its very-high-quality
  // resampler. Because the rate is in the file name, outputs at several rates can share one
  // directory.
  must_run({"sox", raw, "-e", "floating-point", "-b", "32", out, "rate", "-v", std::to_string(rate)});
  return out;
}

}  // namespace fixtures

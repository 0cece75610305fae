/*
 * Turns raw interleaved input into one mono float stream. to_float scales each integer format to
 * about -1..1 and copies F32 bytes as they are, dropping a trailing partial sample. Downmix
 * watches only the frames that reach kGate; once kDecideFrames of them have passed, it keeps every
 * channel with at least a tenth of the loudest channel's energy and averages those for the rest of
 * the take. Until then each buffer yields the loudest channel so far, or the mean of all channels
 * while nothing has passed the gate. The pick is made once and is never revisited.
 */
#include "recorder/downmix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace recorder {

size_t sample_bytes(SampleFormat format) { return format == SampleFormat::S16 || format == SampleFormat::U16 ? 2 : 4; }

void to_float(SampleFormat format, const void *data, size_t bytes, std::vector<float> &out) {
  out.clear();
  // Counts whole samples only: 7 bytes of S16 give 3 samples and the odd byte is dropped.
  const size_t n = bytes / sample_bytes(format);
  out.resize(n);
  const auto *raw = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < n; ++i) {
    switch (format) {
      case SampleFormat::S16: {
        int16_t v;
        // memcpy avoids misaligned reads; the bytes are read in host byte order.
        std::memcpy(&v, raw + 2 * i, 2);
        out[i] = static_cast<float>(v) / 32768.0f;
        break;
      }
      case SampleFormat::U16: {
        uint16_t v;
        std::memcpy(&v, raw + 2 * i, 2);
        // Offset before scaling: 0 maps to -1, 32768 to 0 and 65535 to just under 1.
        out[i] = (static_cast<float>(v) - 32768.0f) / 32768.0f;
        break;
      }
      case SampleFormat::S32: {
        int32_t v;
        std::memcpy(&v, raw + 4 * i, 4);
        out[i] = static_cast<float>(v) / 2147483648.0f;
        break;
      }
      case SampleFormat::F32:
        std::memcpy(&out[i], raw + 4 * i, 4);
        break;
    }
  }
}

// A channel count of 0 is treated as 1; there is one energy slot per channel.
Downmix::Downmix(unsigned channels) : channels_(std::max(1u, channels)), energy_(channels_, 0.0) {}

void Downmix::push(const float *x, size_t count, std::vector<float> &out) {
  const unsigned c = channels_;
  if (c == 1) {
    out.insert(out.end(), x, x + count);
    return;
  }
  // 1025 stereo samples give 512 frames, and the odd sample is ignored.
  const size_t frames = count / c;
  if (!picked_) {
    for (size_t f = 0; f < frames; ++f) {
      const float *frame = x + f * c;
      float peak = 0.0f;
      for (unsigned ch = 0; ch < c; ++ch) {
        const float m = std::fabs(frame[ch]);
        if (m > peak) peak = m;  // NaN never wins
      }
      // Silence before the first sound does not dilute the measurement. The decision is checked
      // once per buffer, so it can land a few frames after 12000.
      if (peak >= kGate) {
        ++gated_frames_;
        for (unsigned ch = 0; ch < c; ++ch) energy_[ch] += static_cast<double>(frame[ch]) * frame[ch];
      }
    }
    if (gated_frames_ >= kDecideFrames) {
      double max = 0.0;
      for (double e : energy_)
        if (e > max) max = e;
      std::vector<unsigned> picked;
      for (unsigned ch = 0; ch < c; ++ch)
        if (energy_[ch] >= 0.1 * max) picked.push_back(ch);
      picked_ = std::move(picked);
    }
  }
  if (picked_) {
    const auto &picked = *picked_;
    // An all-NaN measurement picks nothing; fall back to the mean rather than divide by zero.
    for (size_t f = 0; f < frames; ++f) {
      const float *frame = x + f * c;
      float sum = 0.0f;
      if (picked.empty()) {
        for (unsigned ch = 0; ch < c; ++ch) sum += frame[ch];
        out.push_back(sum / static_cast<float>(c));
      } else {
        for (unsigned ch : picked) sum += frame[ch];
        out.push_back(sum / static_cast<float>(picked.size()));
      }
    }
    return;
  }
  // Before the decision, the loudest channel so far stands in; zero energy means nothing has
  // passed the gate yet, so the mean is used.
  unsigned best = 0;
  for (unsigned ch = 0; ch < c; ++ch)
    if (energy_[ch] >= energy_[best]) best = ch;  // a later channel wins a tie
  if (energy_[best] > 0.0) {
    for (size_t f = 0; f < frames; ++f) out.push_back(x[f * c + best]);
  } else {
    for (size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (unsigned ch = 0; ch < c; ++ch) sum += x[f * c + ch];
      out.push_back(sum / static_cast<float>(c));
    }
  }
}

}  // namespace recorder

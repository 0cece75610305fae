// The rough mix: a call's two takes lined up, summed and brought to a listenable level, written beside the
// microphone take so the editor has one file to show before any treatment.
#include "audio/limiter.h"
#include "audio/resample.h"
#include "audio/wav_writer.h"
#include "pipeline/pipeline.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace pipeline {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kOutRate = 48000;

std::optional<fs::path> real_path(const fs::path &path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

// Whether the folder that will hold the mix really lies inside the recordings folder, links resolved.
bool beside_takes(const std::string &mix_path, const std::string &recordings_dir) {
  const auto folder = real_path(fs::path(mix_path).parent_path().empty() ? "." : fs::path(mix_path).parent_path());
  const auto recordings = real_path(recordings_dir);
  if (!folder || !recordings) return false;
  auto f = folder->begin();
  for (const auto &part : *recordings) {
    if (f == folder->end() || *f != part) return false;
    ++f;
  }
  return true;
}

// Writes the 16-bit file under a fresh name in the same folder and renames it over the old mix, so a link at the
// mix's name is replaced rather than written through, and a reader never sees half a file.
cc::Status write_in_place(const std::string &path, const Samples &mix) {
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return cc::fail("err.saveFailed");
  ::close(fd);
  cc::Status status = audio::write_wav(temp, mix, kOutRate);
  if (status && std::rename(temp.c_str(), path.c_str()) != 0) status = cc::fail("err.saveFailed");
  if (!status) ::unlink(temp.c_str());
  return status;
}

}  // namespace

std::string rough_mix_path(const std::string &mic_path) {
  std::string stem = mic_path;
  while (stem.size() >= 4 && stem.compare(stem.size() - 4, 4, ".wav") == 0) stem.resize(stem.size() - 4);
  return stem + "_mix.wav";
}

cc::Result<std::string> run_rough_mix(const tracks::CallFiles &req, const std::optional<std::string> &recordings_dir) {
  if (!recordings_dir) return cc::fail("err.noHome");
  const std::string path = rough_mix_path(req.mic_path);
  if (!beside_takes(path, *recordings_dir)) return cc::fail("err.saveFailed");

  auto takes = tracks::decode_takes(req.mic_path, req.remote_path, req.mic_start_ms, req.remote_start_ms);
  if (!takes) return takes.failure();
  // Each take is freed once resampled: a call can be hours long.
  audio::Signal &mic = takes->mic, &remote = takes->remote;
  const Samples near = audio::resample(mic.samples, mic.rate, kOutRate);
  mic = audio::Signal();
  const Samples far = audio::resample(remote.samples, remote.rate, kOutRate);
  remote = audio::Signal();
  Samples mix = tracks::sum_tracks(near, far);

  // Quiet mixes are raised to 0.9; loud ones are only limited, never scaled down first.
  float peak = 0.0f;
  for (float v : mix)
    if (std::abs(v) > peak) peak = std::abs(v);  // false for NaN
  if (peak > 1e-6f) {
    const float gain = 0.9f / peak;
    if (gain > 1.0f) {
      for (float &v : mix) v *= gain;
    } else {
      audio::limit_peaks(mix, kOutRate, 0.999f);
    }
  }
  if (auto status = write_in_place(path, mix); !status) return status.failure();
  return path;
}

}  // namespace pipeline

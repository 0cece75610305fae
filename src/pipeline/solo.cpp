// The solo pipeline and the raw export: one file in, one export out.
#include "audio/decode.h"
#include "exports/exports.h"
#include "audio/jobs.h"
#include "audio/loudness.h"
#include "pipeline/pipeline.h"
#include "pipeline/shared.h"
#include "sidon/engine.h"
#include "tracks/tracks.h"
#include "side_by_side.h"
#include "utf8.h"

#include <algorithm>
#include <atomic>

#include <filesystem>
#include <sys/stat.h>

namespace pipeline {

namespace fs = std::filesystem;

namespace {

bool reachable(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The requested file of a solo run: outputPath, else "{stem}_corvocast.{format}" in outputDir or beside the input.
std::string requested_output(const EnhanceReq &req) {
  if (req.output_path) return *req.output_path;
  const fs::path input(req.input_path);
  const std::string suffix = "_corvocast." + req.format;
  fs::path folder = req.output_dir ? fs::path(*req.output_dir) : input.parent_path();
  if (folder.empty()) folder = ".";
  return (folder / (exports::export_stem(req.input_path, suffix) + suffix)).native();
}

}  // namespace

bool same_path(const std::string &a, const std::string &b) {
  // Split into components: separators collapse, "." steps drop out except a leading one, like a path comparison
  // that does not touch the disk.
  auto parts = [](const std::string &path) {
    std::vector<std::string> out;
    if (!path.empty() && path[0] == '/') out.emplace_back("/");
    size_t i = 0;
    while (i < path.size()) {
      const size_t j = path.find('/', i);
      const std::string part = path.substr(i, j == std::string::npos ? std::string::npos : j - i);
      if (!part.empty() && !(part == "." && !out.empty())) out.push_back(part);
      if (j == std::string::npos) break;
      i = j + 1;
    }
    return out;
  };
  return parts(a) == parts(b);
}

int clamp_bitrate(std::optional<uint32_t> kbps) { return kbps ? int(std::clamp<uint32_t>(*kbps, 64, 256)) : 192; }

cc::Status settle_loudness(std::vector<float> &samples) {
  if (audio::short_of_target(audio::settle_loudness(samples, 48000, -16.0), -16.0)) return cc::fail("err.badAudio");
  // Reaching the target is not enough when a short loud stretch set the level and left the speech far under it.
  if (audio::speech_far_under(samples, 48000)) return cc::fail("err.badAudio");
  return {};
}

exports::Progress export_progress(const Report &report, float from) {
  return [report, from](float fraction) {
    if (fraction < 1.0f) report("exporting", from + (100.0f - from) * fraction);
  };
}

cc::Result<EnhanceResult> run_pipeline(const EnhanceReq &req, const Report &report, const Recommender &recommend) {
  if (!reachable(req.input_path)) return cc::fail("err.fileMissing");
  audio::JobScope job{audio::JobScope::Shared{}};

  const std::string output = requested_output(req);
  if (same_path(output, req.input_path)) return cc::fail("err.outputIsInput");

  EnhanceResult result;
  float strength;
  std::optional<audio::Signal> take;  // decoded once: "auto" judges the same samples it then treats
  if (req.strength) {
    strength = *req.strength;
  } else {
    report("analysing", 1.0f);
    cc::Result<audio::Signal> decoded = audio::decode_mono(req.input_path);
    if (!decoded) return decoded.failure();
    take = std::move(*decoded);
    auto recommended = recommend(take->samples, take->rate);
    if (recommended) {
      strength = float(*recommended);
    } else {
      strength = 0.0f;
      result.auto_fallback = recommended.error();
    }
  }
  if (auto running = audio::check_cancel(); !running) return running.failure();

  const std::optional<double> trim_start = req.trim_start ? std::optional<double>(*req.trim_start) : std::nullopt;
  const std::optional<double> trim_end = req.trim_end ? std::optional<double>(*req.trim_end) : std::nullopt;
  const sidon::Progress progress = sidon::Progress::solo(report);
  auto treated = take ? sidon::enhance(std::move(*take), req.input_path, trim_start, trim_end, progress, strength)
                      : sidon::enhance(req.input_path, trim_start, trim_end, progress, strength);
  take.reset();
  if (!treated) return treated.failure();  // mastered and settled by the engine
  // Settled at the target, but perhaps by a short loud stretch that left the speech far under it. Judged while the
  // export is encoded (the samples are final): a take that fails leaves no file.
  std::atomic<int> judged{0};  // 0 while judging, 1 fine, 2 far under
  auto judge = [&] { judged = audio::speech_far_under(*treated, 48000) ? 2 : 1; };
  cc::SideBySide beside;
  if (!beside.start(judge)) beside.run(judge);
  auto check = [&](bool wait) -> cc::Status {
    if (wait && !beside.join()) judge();  // the judging thread failed: judged here instead
    return judged == 2 ? cc::fail("err.badAudio") : cc::Status{};
  };

  report("exporting", 96.0f);
  auto written = exports::export_atomic(*treated, 48000, cc::utf8_sanitize(output), req.format,
                                        clamp_bitrate(req.bitrate), export_progress(report, 96.0f), check);
  if (auto verdict = check(true); !verdict) return verdict.failure();  // answered first, as if judged before
  if (!written) return written.failure();
  report("done", 100.0f);
  result.output_path = std::move(*written);
  return result;
}

cc::Result<EnhanceResult> run_raw_export(const RawExportReq &req, const Report &report) {
  if (!reachable(req.input_path)) return cc::fail("err.fileMissing");
  audio::JobScope job{audio::JobScope::Shared{}};
  report("loading", 10.0f);
  cc::Result<audio::Signal> decoded = audio::decode_mono(req.input_path);
  if (!decoded) return decoded.failure();
  if (auto running = audio::check_cancel(); !running) return running.failure();

  const uint32_t rate = decoded->rate;
  Samples samples = std::move(decoded->samples);
  if (!req.trim_start && !req.trim_end && samples.empty()) return cc::fail("err.emptyAudio");
  auto kept = tracks::trim_samples(std::move(samples), rate, req.trim_start, req.trim_end);
  if (!kept) return kept.failure();
  samples = std::move(*kept);
  tracks::fade_edges(samples, tracks::edge_fade_length(samples.size(), rate));

  if (same_path(req.output_path, req.input_path)) return cc::fail("err.outputIsInput");
  report("exporting", 60.0f);
  auto written =
      exports::export_atomic(samples, rate, req.output_path, req.format, 256, export_progress(report, 60.0f));
  if (!written) return written.failure();
  report("done", 100.0f);
  return EnhanceResult{std::move(*written), std::nullopt};
}

}  // namespace pipeline

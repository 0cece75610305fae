// From a take to a finished file: the solo pipeline (one take through the engine to an export), the call pipeline
// (two takes aligned, each voice treated, balanced, mixed and exported with the extra files asked for), the raw
// export (a take cut and exported untreated) and the rough mix (a quick listenable mix beside a call's takes).
//
// Every run blocks its worker thread. The solo and call pipelines and the raw export take a job id of their own
// (cancel_job stops them at their next check); the rough mix takes none. Nothing is kept between runs.
#pragma once

#include "json.h"
#include "result.h"
#include "tracks/tracks.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pipeline {

using Samples = std::vector<float>;

// The request's progress channel: one Progress message per call (stage word, percent).
using Report = std::function<void(const std::string &stage, float progress)>;

// The automatic strength of a take: 0, 50 or 100 for the samples at their rate, or the reason it cannot tell.
using Recommender = std::function<cc::Result<uint8_t>(const Samples &, uint32_t)>;

// The recommender the commands use (one place, so the analysis can be wired in without touching the pipelines).
Recommender auto_recommender();

struct EnhanceReq {
  std::string input_path;
  std::optional<float> strength;  // none: automatic
  std::string format;
  std::optional<std::string> output_path, output_dir;
  std::optional<float> trim_start, trim_end;
  std::optional<uint32_t> bitrate;
};

struct EnhanceResult {
  std::string output_path;
  // The recommendation's error key when "auto" could not use it and strength 0 ran instead.
  std::optional<std::string> auto_fallback;
};

struct CallReq {
  std::string mic_path, remote_path;
  double mic_start_ms = 0, remote_start_ms = 0;
  std::string output_path;
  std::optional<float> trim_start, trim_end;
  std::optional<uint32_t> bitrate;
  std::optional<float> strength;
  bool ai = false;
  std::optional<float> strength_mic, strength_remote;
  std::optional<std::string> mic_out, remote_out, raw_mix_out, raw_mic_out, raw_remote_out;
};

struct CallResult {
  std::string output_path;
  std::vector<std::string> extra_paths;  // in the order written
  std::optional<std::string> auto_fallback;
};

struct RawExportReq {
  std::string input_path, output_path, format;
  std::optional<float> trim_start, trim_end;
};

// The request readers: the object by key or an array of the values in field order. On failure a message naming
// the field (shown by the page as its generic error, so it is no error key).
cc::Result<EnhanceReq> read_enhance_request(const cc::json &value);
cc::Result<CallReq> read_call_request(const cc::json &value);
cc::Result<RawExportReq> read_raw_export_request(const cc::json &value);
// The takes of the rough mix and the call analysis; the messages are the record reader's own, without the
// "invalid request" framing of the others.
cc::Result<tracks::CallFiles> read_call_files(const cc::json &value);

// The answers as the page reads them; "autoFallback" only when the fallback happened.
cc::json to_json(const EnhanceResult &result);
cc::json to_json(const CallResult &result);

// The solo pipeline. Errors: "err.fileMissing" (before any report), "err.outputIsInput", "err.cancelled", the
// decoder's and the engine's keys, the export's keys.
cc::Result<EnhanceResult> run_pipeline(const EnhanceReq &req, const Report &report, const Recommender &recommend);

// The call pipeline. On any failure every file it wrote is removed again.
cc::Result<CallResult> run_call_pipeline(const CallReq &req, const Report &report, const Recommender &recommend);

// The untreated export at the file's own rate. Errors: "err.fileMissing", the decoder's keys, "err.cancelled",
// "err.emptyAudio", "err.invalidTrim", "err.outputIsInput", the export's keys.
cc::Result<EnhanceResult> run_raw_export(const RawExportReq &req, const Report &report);

// The rough mix of a call, written beside the microphone take, replacing an earlier one; answers its path. Only
// inside the recordings folder (links resolved): elsewhere "err.saveFailed", without one "err.noHome". Errors
// besides: the decoder's keys, "err.saveFailed".
cc::Result<std::string> run_rough_mix(const tracks::CallFiles &req, const std::optional<std::string> &recordings_dir);

// The file the rough mix of a microphone take goes to: every trailing ".wav" removed, then "_mix.wav".
std::string rough_mix_path(const std::string &mic_path);

// Whether two paths name the same file as written: component by component, repeated and trailing separators and
// "." steps not counting, nothing resolved on disk.
bool same_path(const std::string &a, const std::string &b);

}  // namespace pipeline

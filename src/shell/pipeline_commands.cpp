// The pipeline commands: the solo and call treatment, the raw export and the rough mix.
#include "shell/commands.h"
#include "shell/folders.h"

#include "pipeline/pipeline.h"

using shell::App;
using shell::Outcome;

namespace audio {

namespace {

pipeline::Report reporter(shell::Channel channel) {
  return [channel](const std::string &stage, float progress) { shell::send(channel, stage, progress); };
}

// Reads the request, runs the work on this (pool) thread and turns its result into the answer. Whatever escapes
// the work is the worker ending without a result.
template <typename Req, typename Work>
Outcome answer(const cc::json &request, Work work) {
  Req req;
  if (std::string message = pipeline::read_request(request, req); !message.empty()) return Outcome::fail(message);
  try {
    return work(req);
  } catch (const std::exception &) {
    return Outcome::fail("err.startFailed");
  }
}

}  // namespace

Outcome enhance_audio(App &, const cc::json &request, shell::Channel channel) {
  return answer<pipeline::EnhanceReq>(request, [&](const pipeline::EnhanceReq &req) -> Outcome {
    auto result = pipeline::run_pipeline(req, reporter(channel), pipeline::auto_recommender());
    if (!result) return Outcome::fail(result.error);
    return pipeline::to_json(result.value);
  });
}

Outcome enhance_call(App &, const cc::json &request, shell::Channel channel) {
  return answer<pipeline::CallReq>(request, [&](const pipeline::CallReq &req) -> Outcome {
    auto result = pipeline::run_call_pipeline(req, reporter(channel), pipeline::auto_recommender());
    if (!result) return Outcome::fail(result.error);
    return pipeline::to_json(result.value);
  });
}

Outcome export_raw(App &, const cc::json &request, shell::Channel channel) {
  return answer<pipeline::RawExportReq>(request, [&](const pipeline::RawExportReq &req) -> Outcome {
    auto result = pipeline::run_raw_export(req, reporter(channel));
    if (!result) return Outcome::fail(result.error);
    return pipeline::to_json(result.value);
  });
}

Outcome call_rough_mix(App &, const cc::json &request) {
  tracks::RoughMixReq req;
  if (std::string message = tracks::read_request(request, req); !message.empty()) return Outcome::fail(message);
  try {
    auto result = pipeline::run_rough_mix(req, shell::folders::recordings_dir());
    if (!result) return Outcome::fail(result.error);
    return Outcome(result.value);
  } catch (const std::exception &) {
    return Outcome::fail("err.startFailed");
  }
}

}  // namespace audio

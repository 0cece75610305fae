// The pipeline commands: the solo and call treatment, the raw export and the rough mix.
#include "shell/commands.h"
#include "shell/folders.h"

#include "audio/jobs.h"
#include "pipeline/pipeline.h"

using shell::App;
using shell::Outcome;

namespace shell {

namespace {

pipeline::Report reporter(shell::Channel channel) {
  return [channel](const std::string &stage, float progress) { shell::send(channel, stage, progress); };
}

// Reads the request, runs the work on this (pool) thread and turns its result into the answer. Whatever escapes
// the work is the worker ending without a result.
template <typename Read, typename Work>
Outcome run_request(const cc::json &request, Read read, Work work) {
  auto req = read(request);
  if (!req) return Outcome::fail(req.error());
  try {
    return work(*req);
  } catch (const std::exception &) {
    return Outcome::fail("err.startFailed");
  }
}

// The pipelines' answers as the page reads them.
const auto page_json = [](const auto &result) { return pipeline::to_json(result); };

}  // namespace

Outcome enhance_audio(App &, const cc::json &request, shell::Channel channel, const cc::CancelToken &job) {
  audio::JobScope scope(job);
  return run_request(request, pipeline::read_enhance_request, [&](const pipeline::EnhanceReq &req) {
    return answer(pipeline::run_pipeline(req, reporter(channel), pipeline::auto_recommender()), page_json);
  });
}

Outcome enhance_call(App &, const cc::json &request, shell::Channel channel, const cc::CancelToken &job) {
  audio::JobScope scope(job);
  return run_request(request, pipeline::read_call_request, [&](const pipeline::CallReq &req) {
    return answer(pipeline::run_call_pipeline(req, reporter(channel), pipeline::auto_recommender()), page_json);
  });
}

Outcome export_raw(App &, const cc::json &request, shell::Channel channel, const cc::CancelToken &job) {
  audio::JobScope scope(job);
  return run_request(request, pipeline::read_raw_export_request, [&](const pipeline::RawExportReq &req) {
    return answer(pipeline::run_raw_export(req, reporter(channel)), page_json);
  });
}

Outcome call_rough_mix(App &, const cc::json &request) {
  return run_request(request, pipeline::read_call_files, [](const tracks::CallFiles &files) {
    return answer(pipeline::run_rough_mix(files, shell::folders::recordings_dir()));
  });
}

}  // namespace shell

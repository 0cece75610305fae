// The pipeline commands: the solo and call treatment, the raw export and the rough mix.
#include "shell/commands.h"
#include "shell/folders.h"

#include "audio/jobs.h"
#include "pipeline/pipeline.h"

#include <cstdio>
#include <mutex>

using shell::App;
using shell::Outcome;

namespace shell {

namespace {

// The error key of the stage a run had reached when something escaped it (memory running out, above all): the
// page then says what failed, not that nothing started.
const char *stage_key(const std::string &stage) {
  if (stage.empty() || stage == "loading" || stage == "analysing") return "err.decodeFailed";
  if (stage == "preparing") return "err.prepFailed";
  if (stage == "exporting" || stage == "done") return "err.encodeFailed";
  return "err.inferenceFailed";  // the engine's stages: restoring, mastering, finishing
}

// Reports on the channel and remembers the stage last reported.
struct Stages {
  explicit Stages(shell::Channel channel) : channel(channel) {}
  shell::Channel channel;
  pipeline::Report report() {
    return [this](const std::string &stage, float progress) {
      {
        std::lock_guard guard(lock);
        last_ = stage;
      }
      shell::send(channel, stage, progress);
    };
  }
  std::string last() const {
    std::lock_guard guard(lock);
    return last_;
  }

 private:
  mutable std::mutex lock;
  std::string last_;
};

// Reads the request, runs the work on this (pool) thread and turns its result into the answer. Whatever escapes
// the work answers the key of the stage it escaped from.
template <typename Read, typename Work>
Outcome run_request(const cc::json &request, Read read, Work work, const Stages *stages = nullptr) {
  auto req = read(request);
  if (!req) return Outcome::fail(req.error());
  try {
    return work(*req);
  } catch (const std::exception &e) {
    const std::string stage = stages ? stages->last() : std::string();
    std::fprintf(stderr, "[pipeline] failed while %s: %s\n", stage.empty() ? "starting" : stage.c_str(), e.what());
    return Outcome::fail(stage_key(stage));
  }
}

// The pipelines' answers as the page reads them.
const auto page_json = [](const auto &result) { return pipeline::to_json(result); };

}  // namespace

Outcome enhance_audio(App &, const cc::json &request, shell::Channel channel, const cc::CancelToken &job) {
  audio::JobScope scope(job);
  Stages stages{channel};
  return run_request(request, pipeline::read_enhance_request, [&](const pipeline::EnhanceReq &req) {
    return answer(pipeline::run_pipeline(req, stages.report(), pipeline::auto_recommender()), page_json);
  }, &stages);
}

Outcome enhance_call(App &, const cc::json &request, shell::Channel channel, const cc::CancelToken &job) {
  audio::JobScope scope(job);
  Stages stages{channel};
  return run_request(request, pipeline::read_call_request, [&](const pipeline::CallReq &req) {
    return answer(pipeline::run_call_pipeline(req, stages.report(), pipeline::auto_recommender()), page_json);
  }, &stages);
}

Outcome export_raw(App &, const cc::json &request, shell::Channel channel, const cc::CancelToken &job) {
  audio::JobScope scope(job);
  Stages stages{channel};
  return run_request(request, pipeline::read_raw_export_request, [&](const pipeline::RawExportReq &req) {
    return answer(pipeline::run_raw_export(req, stages.report()), page_json);
  }, &stages);
}

Outcome call_rough_mix(App &, const cc::json &request) {
  return run_request(request, pipeline::read_call_files, [](const tracks::CallFiles &files) {
    auto recordings = shell::folders::recordings_dir();
    return answer(pipeline::run_rough_mix(files, recordings ? std::optional<std::string>(*recordings) : std::nullopt));
  });
}

}  // namespace shell

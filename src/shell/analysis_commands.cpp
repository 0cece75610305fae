// The analyses' commands: the single-take quality analysis and the call analysis (both run the enhancement
// engine).
#include "shell/commands.h"

#include "quality/call_analysis.h"
#include "quality/quality.h"
#include "tracks/tracks.h"

#include <exception>

using shell::App;
using shell::Outcome;

namespace audio {

namespace {

// A worker that ends abnormally answers what a task without a result answers.
template <typename Work>
Outcome on_worker(Work work) {
  try {
    auto result = work();
    if (!result) return Outcome::fail(result.error);
    return Outcome(std::move(result.value));
  } catch (const std::exception &) {
    return Outcome::fail("err.startFailed");
  }
}

}  // namespace

Outcome analyze_quality(App &, const std::string &path, bool listen) {
  return on_worker([&] { return quality::run_quality_analysis(path, listen); });
}

Outcome analyze_call(App &, const cc::json &req) {
  tracks::RoughMixReq request;
  if (std::string error = tracks::read_request(req, request); !error.empty()) return Outcome::fail(error);
  return on_worker([&] { return quality::run_call_analysis(request); });
}

}  // namespace audio

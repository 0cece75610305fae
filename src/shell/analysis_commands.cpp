// The analyses' commands: the single-take quality analysis and the call analysis (both run the enhancement
// engine).
#include "shell/commands.h"

#include "quality/call_analysis.h"
#include "quality/quality.h"
#include "pipeline/pipeline.h"

#include <exception>

using shell::App;
using shell::Outcome;

namespace shell {

namespace {

// A worker that ends abnormally answers what a task without a result answers.
template <typename Work>
Outcome on_worker(Work work) {
  try {
    return answer(work());
  } catch (const std::exception &) {
    return Outcome::fail("err.startFailed");
  }
}

}  // namespace

Outcome analyze_quality(App &, const std::string &path, bool listen) {
  return on_worker([&] { return quality::run_quality_analysis(path, listen); });
}

Outcome analyze_call(App &, const cc::json &req) {
  auto files = pipeline::read_call_files(req);
  if (!files) return Outcome::fail(files.error());
  return on_worker([&] { return quality::run_call_analysis(*files); });
}

}  // namespace shell

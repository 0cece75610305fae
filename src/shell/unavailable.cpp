// Placeholder bodies for the commands whose modules have not landed. Each answers kNotAvailable; a module that
// lands defines its bodies in its own sources and deletes its block here.
#include "shell/commands.h"

using shell::App;
using shell::Outcome;
using shell::kNotAvailable;

namespace audio {
// Weak: the pipeline bodies are compiled into the programs (pipeline_commands.cpp).
__attribute__((weak)) Outcome call_rough_mix(App &, const json &) { return Outcome::fail(kNotAvailable); }
__attribute__((weak)) Outcome export_raw(App &, const json &, shell::Channel) { return Outcome::fail(kNotAvailable); }
__attribute__((weak)) Outcome enhance_audio(App &, const json &, shell::Channel) { return Outcome::fail(kNotAvailable); }
__attribute__((weak)) Outcome enhance_call(App &, const json &, shell::Channel) { return Outcome::fail(kNotAvailable); }
// Weak: the programs link the engine's bodies (engine_commands.cpp, analysis_commands.cpp), which replace these;
// binaries without the model runner (the registry's own tests) keep the placeholders.
__attribute__((weak)) Outcome analyze_quality(App &, const std::string &, bool) {
  return Outcome::fail(kNotAvailable);
}
__attribute__((weak)) Outcome analyze_call(App &, const json &) { return Outcome::fail(kNotAvailable); }
__attribute__((weak)) Outcome engine_ready(App &) { return Outcome::fail(kNotAvailable); }
__attribute__((weak)) Outcome prewarm_engine(App &) { return Outcome::fail(kNotAvailable); }
}  // namespace audio



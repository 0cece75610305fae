// The audio commands that need no engine: the waveform overview, the listening excerpts' bytes and the cancel of
// running jobs.
#include "shell/commands.h"
#include "shell/registry.h"

#include "audio/jobs.h"
#include "audio/waveform.h"
#include "listen/listen.h"

#include <cmath>
#include <cstdint>
#include <limits>

using shell::App;
using shell::Outcome;

namespace shell {

Outcome waveform_data(App &, const std::string &path, double buckets) {
  // The page asks for a whole count; anything else is a bad argument, not a count to round.
  if (!(buckets >= 0 && buckets <= std::numeric_limits<uint32_t>::max() && std::floor(buckets) == buckets))
    return invalid_args("buckets", "waveform_data",
                        "invalid value: " + cc::json(buckets).dump() + ", expected an unsigned 32-bit integer");
  return answer(audio::waveform_data(path, static_cast<uint32_t>(buckets)));
}

Outcome listen_audio(App &, const std::string &path) {
  return answer(listen::read(path), [](std::string bytes) { return Outcome::binary(std::move(bytes)); });
}

Outcome cancel_job(App &) {
  audio::cancel_job();
  return nullptr;
}

}  // namespace shell

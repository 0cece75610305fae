// The enhancement engine's commands: whether the models are usable, and the one-time preparation and load.
#include "shell/commands.h"

#include "sidon/provisioning.h"

using shell::App;
using shell::Outcome;

namespace audio {

Outcome engine_ready(App &) { return Outcome(sidon::engine_ready()); }

Outcome prewarm_engine(App &) {
  const sidon::Error error = sidon::prewarm();
  if (!error.empty()) return Outcome::fail(error);
  return nullptr;
}

}  // namespace audio

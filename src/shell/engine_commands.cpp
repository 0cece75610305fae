// The enhancement engine's commands: whether the models are usable, and the one-time preparation and load.
#include "shell/commands.h"

#include "sidon/provisioning.h"

using shell::App;
using shell::Outcome;

namespace shell {

Outcome engine_ready(App &) { return Outcome(sidon::engine_ready()); }

Outcome prewarm_engine(App &) { return answer(sidon::prewarm()); }

}  // namespace shell

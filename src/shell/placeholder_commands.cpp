// Placeholder bodies for the commands whose modules have not landed. Each answers kNotAvailable; a module that
// lands defines its bodies in src/shell/<module>_commands.cpp and deletes its block here.
#include "shell/commands.h"

using shell::App;
using shell::Outcome;
using shell::kNotAvailable;

namespace corvohub {
Outcome ch_list_shows(App &) { return Outcome::fail(kNotAvailable); }
Outcome ch_write_text(App &, const std::string &, Opt, Opt) { return Outcome::fail(kNotAvailable); }
Outcome ch_publish_episode(App &, const shell::json &) { return Outcome::fail(kNotAvailable); }
Outcome ch_cancel_publish(App &) { return Outcome::fail(kNotAvailable); }
}  // namespace corvohub

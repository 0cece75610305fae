// The command registry and dispatcher: the one table of the 63 commands the page may call, with the reader of
// each command's arguments and where its body runs.
#pragma once

#include "shell/app.h"
#include "shell/outcome.h"

#include "cancel.h"

#include <functional>
#include <memory>
#include <span>
#include <string>

namespace shell {

enum class Runs {
  Loop,  // synchronously on the main loop
  Task,  // as a task on the worker pool
  Job,   // a cancellable task: its ticket is taken from its slot when the request arrives, so a cancel reaches it
         // even before a worker has picked it up
};

struct Call;
struct Command {
  const char *name;
  Runs runs;
  Outcome (*run)(Call &);  // reads the arguments in order, then calls the body
  cc::JobSlot &(*jobs)() = nullptr;  // a Job's slot
};

// Every command, in the order of the command index.
std::span<const Command> commands();
const Command *find_command(std::string_view name);

// Delivers one answer on the main loop. Called exactly once per request.
using Responder = std::function<void(const Outcome &)>;

// Answers through `respond` and empties it, so a second answer goes nowhere.
void respond_once(Responder &respond, Outcome outcome);

// Runs one request. False for a name not in the table (nothing runs; the caller answers not_found_text).
// Loop commands run before this returns, tasks on the worker pool; every answer is delivered through the main
// loop's queue, after whatever the body emitted.
bool dispatch_command(App &app, const std::string &name, const cc::json &args, Responder respond);

std::string not_found_text(const std::string &name);

// The answer to arguments a command cannot use: "invalid args `KEY` for command `NAME`: REASON", or without a
// command name (a service outside the table) "invalid args `KEY`: REASON".
Outcome invalid_args(const std::string &key, const std::string &command, const std::string &reason);

}  // namespace shell

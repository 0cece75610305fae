// Test hooks: inert unless CORVOCAST_TEST_HOOKS names a folder (Shell::hooks_dir). They log events, inject the
// tests' scripts, let a test mark a take as recording, and answer the "test_" services.
#pragma once

#include "shell/window.h"

namespace shell {

// Reads CORVOCAST_TEST_HOOKS and, when it names a folder, hooks the recording check and the exit into it.
void install_test_hooks(Shell &s);

// One line of <hooks>/events.jsonl.
void hook_log(Shell &s, const cc::json &line);

// The tests' start.js (before the page's own scripts) and inject.js (once the document is parsed).
void add_hook_scripts(Shell &s, WebKitUserContentManager *content);

// Answers a "test_" service; false when the hooks are off or the name is none of them.
bool test_service(Shell &s, const std::string &name, const cc::json &args, Responder &respond);

}  // namespace shell

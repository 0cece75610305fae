// Close and quit protection, and documents the system asks the application to open.
#pragma once

#include "shell/app.h"

#include <optional>
#include <string>

namespace shell {

// The single close check of the window's close, the menu's quit and the terminate signals. False when a take
// records ("close-blocked") or the page reports busy ("quit-requested"); the event says why.
bool may_close(App &app);

// A file URL as a local path: the host must be empty or "localhost"; segments are percent-decoded; invalid UTF-8
// becomes U+FFFD. nullopt for anything that is not a local file URL.
std::optional<std::string> file_url_to_path(const std::string &url);

// One document the system asked to open: it becomes the pending path and is announced with "open-file".
// Answers false (and does nothing) for a URL that is not a local file.
bool open_document(App &app, const std::string &url);

}  // namespace shell

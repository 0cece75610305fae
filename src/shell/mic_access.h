// The microphone gate. Linux has no per-application microphone permission, so the status is always authorised
// and a request answers at once; a sound server that cannot be reached is the recorder's "no microphone", never
// a denial.
#pragma once

#include <optional>
#include <string>

namespace mic_access {

// 0 not determined, 1 restricted, 2 denied, 3 authorised.
namespace platform {
int status();
bool request();
}  // namespace platform

// nullopt on success, else "err.micDenied". May ask the user (never does on Linux).
std::optional<std::string> ensure();
// nullopt, "err.micDenied" or "err.micNotAsked"; never asks.
std::optional<std::string> may_open_without_asking(int status);

}  // namespace mic_access

// The microphone gate. Linux has no per-application microphone permission, so the status is always authorised
// and a request answers at once; a sound server that cannot be reached is the recorder's "no microphone", never
// a denial.
#pragma once

#include "result.h"

namespace shell::mic_access {

// 0 not determined, 1 restricted, 2 denied, 3 authorised.
namespace platform {
int status();
bool request();
}  // namespace platform

// Success, else "err.micDenied". May ask the user (never does on Linux).
cc::Status ensure();
// Success, "err.micDenied" or "err.micNotAsked"; never asks.
cc::Status may_open_without_asking(int status);

}  // namespace shell::mic_access

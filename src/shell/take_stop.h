// A Stop the window carries out itself: when the page does not answer soon after the record key, the take is
// stopped here rather than left running until the page is back, and its outcome waits for the page. The page's own
// late rec_stop (the key it handles once it runs again) answers that outcome, and a page loaded after its web
// process was ended takes it at start and opens the take.
#pragma once

#include "shell/outcome.h"

#include <optional>

namespace shell {

class App;

// Main loop: stops the recorder's take on the pool, when one records; its outcome is kept for the page. A take
// already stopping (by the page itself) is left to that stop.
void stop_take_for_page(App &app);

// The kept outcome of such a stop, taken once (waiting while that stop is still finalising); none when the window
// stopped nothing, or while a newer take records.
std::optional<Outcome> take_kept_stop(App &app);

}  // namespace shell

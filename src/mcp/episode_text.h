// The texts an assistant sends with set_episode_text: bounded in length and free of control characters, checked
// before the call reaches the page (a huge title slows every later read of the episode; a NUL breaks every export).
#pragma once

#include "json.h"
#include "result.h"

#include <cstddef>

namespace mcp {

inline constexpr std::size_t kTitleLimit = 300;
inline constexpr std::size_t kDescriptionLimit = 4000;
inline constexpr std::size_t kShowNotesLimit = 20000;

// Success when every text field given (title, description, show_notes) is within its limit in characters and
// holds no control character (description and show_notes may hold line breaks and tabs); else the English
// refusal naming the field. Fields that are not strings are the page's to ignore.
cc::Status check_episode_text(const cc::json &arguments);

}  // namespace mcp

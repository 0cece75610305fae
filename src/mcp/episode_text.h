// What an assistant sends with set_episode_text, checked before the call reaches the page: the texts are bounded
// in length and free of control characters (a huge title slows every later read of the episode; a NUL breaks every
// export) and of the characters that steer text direction (a title that draws the text after it backwards could
// make the approval question read as another show); the numbers are ones the service takes and the page shows as
// they are sent.
#pragma once

#include "json.h"
#include "result.h"

#include <cstddef>
#include <cstdint>

namespace mcp {

inline constexpr std::size_t kTitleLimit = 300;
inline constexpr std::size_t kDescriptionLimit = 4000;
inline constexpr std::size_t kShowNotesLimit = 20000;
// The largest whole number the page holds exactly; the service takes numbers from 1 up.
inline constexpr std::int64_t kLargestNumber = 9007199254740991;

// Success when every text field given (title, description, show_notes) is within its limit in characters, holds no
// control character (description and show_notes may hold line breaks, line and paragraph separators and tabs) and
// no direction control (U+202A–U+202E, U+2066–U+2069), and when episode_number and season, where they are whole
// numbers, lie within 1..kLargestNumber; else the English refusal naming the field. Other values (a number with a
// fraction, a text where a number belongs) are the page's to ignore.
cc::Status check_episode_text(const cc::json &arguments);

}  // namespace mcp

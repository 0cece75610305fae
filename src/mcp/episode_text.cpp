/*
 * Checks the text and number arguments of set_episode_text before they reach the episode. Each of
 * title, description and show_notes that is present as a string is counted in characters against
 * its limit, then scanned code point by code point for control and direction characters, the title
 * allowing no line breaks. episode_number and season, when whole numbers, must lie from 1 to
 * kLargestNumber. The first problem found ends the check with a message meant for the assistant.
 */
#include "mcp/episode_text.h"

#include <cmath>
#include <string>

namespace mcp {
namespace {

// Characters of valid UTF-8 text (every byte that does not continue a sequence).
std::size_t characters(const std::string &text) {
  std::size_t count = 0;
  for (unsigned char byte : text)
    if ((byte & 0xC0) != 0x80) ++count;
  return count;
}

// The code points of valid UTF-8 text, one at a time.
template <typename Visit>
void each_code_point(const std::string &text, Visit visit) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: below 0x80 one byte, below 0xE0 two, below 0xF0
    // three, else four.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    // Stops at the end of the text, so a cut-off sequence yields a partial value rather than
    // reading past it.
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
      point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    visit(point);
    i += length;
  }
}

bool direction_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

bool line_break(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

bool control(char32_t c, bool multiline) {
  // Multiline fields allow \n, \r, U+2028, U+2029 and tab.
  if (multiline && (line_break(c) || c == '\t')) return false;
  // C0 controls, DEL and C1 controls, plus line breaks when they are not allowed.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || line_break(c);
}

// An episode or season number: a refusal when it is a whole number the service cannot take or the page cannot
// hold exactly; null, fractions and other types pass (the page ignores them).
cc::Status check_number(const cc::json &arguments, const std::string &name) {
  // An absent field passes.
  if (!arguments.contains(name)) return {};
  const cc::json &value = arguments[name];
  bool inside = true;
  if (value.is_number_unsigned()) {
    inside = value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(kLargestNumber);
  } else if (value.is_number_integer()) {
    inside = value.get<std::int64_t>() >= 1 && value.get<std::int64_t>() <= kLargestNumber;
  } else if (value.is_number_float()) {
    const double x = value.get<double>();
    // Only finite whole values are range-checked; e.g. 2.0 is checked and 2.5 passes untouched.
    if (std::isfinite(x) && std::floor(x) == x) inside = x >= 1 && x <= static_cast<double>(kLargestNumber);
  }
  if (inside) return {};
  return cc::fail(name + " is a whole number from 1 to " + std::to_string(kLargestNumber) +
                  ", or null to empty the field.");
}

}  // namespace

cc::Status check_episode_text(const cc::json &arguments) {
  // Non-object arguments pass; other checks handle their shape.
  if (!arguments.is_object()) return {};
  struct Field {
    const char *name;
    std::size_t limit;
    bool multiline;
  };
  for (const Field &field : {Field{"title", kTitleLimit, false}, Field{"description", kDescriptionLimit, true},
                             Field{"show_notes", kShowNotesLimit, true}}) {
    // Absent or non-string fields are skipped, so null passes here.
    if (!arguments.contains(field.name) || !arguments[field.name].is_string()) continue;
    const std::string &text = arguments[field.name].get_ref<const std::string &>();
    const std::string name = field.name;
    // Length is checked before content, so an overlong text is refused for its length first.
    if (characters(text) > field.limit)
      return cc::fail(name + " is at most " + std::to_string(field.limit) + " characters.");
    bool controls = false, directions = false;
    // Scans the whole text and sets both flags; the control refusal is reported ahead of the
    // direction one.
    each_code_point(text, [&](char32_t c) {
      controls = controls || control(c, field.multiline);
      directions = directions || direction_control(c);
    });
    if (controls)
      return cc::fail(name + (field.multiline ? " is plain text: line breaks and tabs, but no other control characters."
                                              : " is one line of plain text, without control characters."));
    if (directions)
      return cc::fail(name + " holds a character that turns the direction of the text around it (U+202A to U+202E, "
                             "U+2066 to U+2069). Send the text without it.");
  }
  // Numbers are checked only after all three texts pass.
  for (const char *name : {"episode_number", "season"})
    if (auto number = check_number(arguments, name); !number) return number;
  return {};
}

}  // namespace mcp

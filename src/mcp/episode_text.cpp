#include "mcp/episode_text.h"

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

bool has_control(const std::string &text, bool multiline) {
  for (unsigned char byte : text) {
    if (multiline && (byte == '\n' || byte == '\r' || byte == '\t')) continue;
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

}  // namespace

cc::Status check_episode_text(const cc::json &arguments) {
  if (!arguments.is_object()) return {};
  struct Field {
    const char *name;
    std::size_t limit;
    bool multiline;
  };
  for (const Field &field : {Field{"title", kTitleLimit, false}, Field{"description", kDescriptionLimit, true},
                             Field{"show_notes", kShowNotesLimit, true}}) {
    if (!arguments.contains(field.name) || !arguments[field.name].is_string()) continue;
    const std::string &text = arguments[field.name].get_ref<const std::string &>();
    const std::string name = field.name;
    if (characters(text) > field.limit)
      return cc::fail(name + " is at most " + std::to_string(field.limit) + " characters.");
    if (has_control(text, field.multiline))
      return cc::fail(name + (field.multiline ? " is plain text: line breaks and tabs, but no other control characters."
                                              : " is one line of plain text, without control characters."));
  }
  return {};
}

}  // namespace mcp

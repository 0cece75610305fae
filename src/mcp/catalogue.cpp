/*
 * Builds the descriptors of the assistant tools as JSON. Each entry comes from `tool`, which wraps
 * a property map in a closed object schema with read-only and destructive hints. `tools` assembles
 * the list in a fixed order and passes it through `ascending_keys`, so every object's keys go out
 * sorted whatever order they were built in. The list is rebuilt on each call, and `is_tool`
 * searches that fresh list by name. Text caps come from the episode_text limits, so a schema's
 * maxLength matches what check_episode_text refuses.
 */
#include "mcp/catalogue.h"

#include "mcp/episode_text.h"

namespace mcp {

// additionalProperties false tells the assistant that no argument outside `properties` is
// accepted, and `required` names those that must be present; the keys are written ascending here,
// though tools() sorts them again.
cc::json tool(const std::string &name, const std::string &description, cc::json properties,
              const std::vector<std::string> &required, bool read_only, bool destructive) {
  return cc::json{
      {"annotations", {{"destructiveHint", destructive}, {"readOnlyHint", read_only}}},
      {"description", description},
      {"inputSchema",
       {{"additionalProperties", false},
        {"properties", std::move(properties)},
        {"required", required},
        {"type", "object"}}},
      {"name", name},
  };
}

namespace {

// A schema with only a type, for fields whose meaning the tool's description carries.
cc::json typed(cc::json type) { return cc::json{{"type", std::move(type)}}; }
// A schema with a type and a line of explanation for the assistant.
cc::json described(cc::json type, const char *description) {
  return cc::json{{"description", description}, {"type", std::move(type)}};
}
// A text with the cap the server holds it to, so an assistant learns the cap before it is refused.
cc::json capped(std::size_t limit) { return cc::json{{"maxLength", limit}, {"type", "string"}}; }
// A JSON Schema type list that also admits null, used where null clears or resets a value, as in
// set_trim and the numbers of set_episode_text.
cc::json either(const char *type) { return cc::json::array({type, "null"}); }

// Shared by every editing tool that takes a revision, so the refusal rule reads the same in each.
cc::json expected_revision() {
  return described("integer",
                   "Optional: the revision you last read. The call is refused if the episode changed since (she "
                   "edits too).");
}

}  // namespace

cc::json tools() {
  // An empty property map; with additionalProperties false and nothing required, such a tool's
  // schema accepts only {}.
  const cc::json none = cc::json::object();
  cc::json list = cc::json::array();
  // Read-only and not destructive, like get_status and check_audio; every other tool is marked as
  // changing something.
  list.push_back(tool(
      "get_episode",
      "The episode open in CorvoCast: phase (record screen, episode page, saving, done), the take (path, length in "
      "seconds, call or solo), the trim, the sound choice and what the analysis heard, title, description, show "
      "notes, episode and season number, the show it publishes to (and the shows available), and the revision.",
      none, {}, true, false));
  list.push_back(tool("get_status",
                      "What CorvoCast is doing right now: idle, recording (by her), saving or publishing, with "
                      "progress 0\u2013100 when known.",
                      none, {}, true, false));
  // Takes no arguments; the refusals it describes are stated to the assistant, not encoded in the
  // schema.
  list.push_back(tool("new_episode",
                      "Go back to the record screen for a new episode. Refused while she records or while an episode "
                      "is being saved. Her takes stay recoverable.",
                      none, {}, false, false));
  // The app's own build reads any file in her home folder; Linux has no store build that limits this.
  list.push_back(tool("import_audio",
                      "Open an audio or video file (wav, m4a, mp3, flac, aiff, mp4, mov \u2026) as the episode's "
                      "take. Absolute path in her home folder. If the file cannot be read, ask her to drop the file "
                      "on the window instead.",
                      {{"path", described("string", "Absolute path to the file.")}}, {"path"}, false, false));
  // Its only argument is an optional enum of two language codes.
  list.push_back(tool("get_transcript",
                      "Transcribe the take on this computer (the speech model downloads once, ~1.5 GB) and return "
                      "the text with speaker labels for a call. Uses the episode's language (the show's, or the "
                      "app's).",
                      {{"language",
                        {{"description", "Optional: override the language."},
                         {"enum", cc::json::array({"sv", "en"})},
                         {"type", "string"}}}},
                      {}, false, false));
  // Both start and end are required but may be null, which is how the whole take is kept.
  list.push_back(tool("set_trim",
                      "Trim the start and end of the take, in seconds on the original take. Pass null for both to "
                      "keep the whole take.",
                      {{"start", described(either("number"), "Seconds from the start of the take.")},
                       {"end", described(either("number"), "Seconds from the start of the take; must be after start.")},
                       {"expected_revision", expected_revision()}},
                      {"start", "end"}, false, false));
  // The level must be one of five names; expected_revision stays optional.
  list.push_back(tool("set_sound",
                      "How much CorvoCast cleans the sound when the episode is saved: auto (the analysis picks), "
                      "volume_only (loudness and safe peaks, no AI), light (light AI cleanup), strong (strong AI "
                      "cleanup) or rebuild (the voice rebuilt by AI).",
                      {{"level",
                        {{"enum", cc::json::array({"auto", "volume_only", "light", "strong", "rebuild"})},
                         {"type", "string"}}},
                       {"expected_revision", expected_revision()}},
                      {"level"}, false, false));
  // Nothing is required, so any subset of fields may be sent; the text caps here match those
  // check_episode_text enforces.
  list.push_back(tool("set_episode_text",
                      "Set the episode's title, description, show notes, episode number or season. Only the fields "
                      "you pass change. Plain text; line breaks are kept.",
                      {{"title", capped(kTitleLimit)},
                       {"description", capped(kDescriptionLimit)},
                       {"show_notes", capped(kShowNotesLimit)},
                       {"episode_number", typed(either("integer"))},
                       {"season", typed(either("integer"))},
                       {"expected_revision", expected_revision()}},
                      {}, false, false));
  // show_id is a plain string here; the description points the assistant to get_episode for valid
  // ids.
  list.push_back(tool("set_show",
                      "Choose which of her Corvo Hub shows the episode publishes to (ids from get_episode).",
                      {{"show_id", typed("string")}, {"expected_revision", expected_revision()}}, {"show_id"}, false,
                      false));
  // No arguments; the description warns that the current text is replaced.
  list.push_back(tool("write_with_ai",
                      "Let Corvo Hub's AI write title suggestions, a description and show notes from the transcript, "
                      "in the show's voice. Needs a connection. Replaces the current text (undo brings it back).",
                      none, {}, false, false));
  // `which` is optional, and its enum allows only the take or the last export.
  list.push_back(tool("check_audio",
                      "Measure a file: integrated loudness (LUFS), true peak (dBTP), sample peak (dBFS), share of "
                      "clipped samples, noise floor between the words (dBFS), share with speech or sound, and "
                      "silences longer than 1.5 s (start and end in seconds). Default: the take; `which: \"export\"` "
                      "measures the last saved episode file.",
                      {{"which", {{"enum", cc::json::array({"take", "export"})}, {"type", "string"}}}}, {}, true,
                      false));
  // No arguments; the description promises the saved file's path in the answer.
  list.push_back(tool("export",
                      "Save the finished episode file (m4a) with the chosen sound and trim to her episodes folder, "
                      "and return its path.",
                      none, {}, false, false));
  // The only descriptor marked destructive; confirmed and content_hash are optional in the schema,
  // so the two-step confirmation is described to the assistant rather than enforced here.
  list.push_back(tool("publish_to_corvo",
                      "Publish the episode to her show on Corvo Hub, or upload it as a draft. Always asks first: the "
                      "first call returns needs_confirmation with a preview and a content_hash, and CorvoCast shows "
                      "her a confirmation. When she approves in the chat, call again with confirmed: true and the "
                      "same content_hash. If the episode changed since, start over.",
                      {{"mode", {{"enum", cc::json::array({"publish", "draft"})}, {"type", "string"}}},
                       {"confirmed", typed("boolean")},
                       {"content_hash", typed("string")}},
                      {"mode"}, false, true));
  // Takes no arguments and is not marked read-only.
  list.push_back(tool("cancel", "Stop a save or a publish that is running. Nothing half-written is kept.", none, {},
                      false, false));
  // Undo and redo take no arguments.
  list.push_back(tool("undo", "Undo the last change an AI tool made to the episode (text, trim, sound, show).", none,
                      {}, false, false));
  list.push_back(tool("redo", "Redo the change undo took back.", none, {}, false, false));
  // Sorting runs once over the whole list and reaches the nested schemas, so the hand-written key
  // order above does not matter.
  return ascending_keys(list);
}

// Builds and sorts the whole catalogue on each call and compares names one by one; a name absent
// from the list returns false.
bool is_tool(const std::string &name) {
  for (const auto &t : tools())
    if (t["name"] == name) return true;
  return false;
}

}  // namespace mcp

// Speech models, transcription and episode text. The recogniser is not wired in yet: status reports no model,
// downloads and transcriptions answer a failure, and no on-device language model exists on Linux.
#include "cckit.h"
#include "request.h"

extern "C" {

char *cck_podtext(const char *json_text) {
  (void)json_text;
  return cck::make_reply({{"available", false}, {"titles", cck::json::array()}, {"description", ""}});
}

char *cck_stt_status(const char *json_text) {
  (void)json_text;
  return cck::make_reply({{"cached", false}, {"sizeMb", 0}, {"aiAvailable", false}});
}

char *cck_stt_download(const char *json_text, CCProgress) {
  (void)json_text;
  return cck::make_reply({{"error", "speech models are not available in this build"}});
}

char *cck_models_bytes(void) { return cck::make_reply({{"bytes", 0}}); }

char *cck_models_remove(void) { return cck::make_reply({{"ok", true}}); }

// No app-group containers on Linux.
char *cck_shared_group_dir(void) { return cck::make_reply_text("{}"); }

char *cck_transcribe(const char *json_text) {
  if (!cck::string_key(cck::read_request(json_text), "path")) return cck::make_reply_text("{\"error\":\"no path\"}");
  return cck::make_reply({{"error", "transcription is not available in this build"}});
}

}  // extern "C"

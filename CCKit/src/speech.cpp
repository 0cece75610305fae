// The speech functions of the C boundary: model status, download and removal, and transcription. No on-device
// language model exists on Linux, so episode text always answers "available" false.
#include "cckit.h"
#include "model_store.h"
#include "request.h"
#include "transcriber.h"

namespace {

std::string request_lang(const cc::json &request) { return cck::string_key(request, "lang").value_or("sv"); }

}  // namespace

extern "C" {

char *cck_podtext(const char *json_text) {
  (void)json_text;
  return cck::make_reply({{"available", false}, {"titles", cc::json::array()}, {"description", ""}});
}

char *cck_stt_status(const char *json_text) {
  const cck::ModelRow &row = cck::model_row(request_lang(cck::read_request(json_text)));
  return cck::make_reply({{"cached", cck::is_cached(row)}, {"sizeMb", row.size_mb}, {"aiAvailable", false}});
}

char *cck_stt_download(const char *json_text, CCProgress progress) {
  const std::string lang = request_lang(cck::read_request(json_text));
  const std::string error = cck::block_on<std::string>([lang, progress](const cck::JobToken &token) {
    auto model = cck::ensure_model(lang, token, [progress](double fraction) {
      if (progress) progress(static_cast<float>(fraction));
    });
    return model ? std::string() : model.error();
  });
  if (!error.empty()) return cck::make_reply({{"error", error}});
  return cck::make_reply_text("{\"ok\":true}");
}

char *cck_models_bytes(void) { return cck::make_reply({{"bytes", cck::models_bytes()}}); }

char *cck_models_remove(void) { return cck::make_reply({{"ok", cck::remove_models()}}); }

// No app-group containers on Linux.
char *cck_shared_group_dir(void) { return cck::make_reply_text("{}"); }

char *cck_transcribe(const char *json_text) {
  const cc::json request = cck::read_request(json_text);
  const auto path = cck::string_key(request, "path");
  if (!path) return cck::make_reply_text("{\"error\":\"no path\"}");
  const std::string lang = request_lang(request);
  const bool diarize = cck::bool_key(request, "diarize").value_or(true);
  const std::string label = cck::string_key(request, "speakerLabel").value_or("Talare");
  using Outcome = cc::Result<cck::Transcript>;
  Outcome outcome = cck::block_on<Outcome>([path = *path, lang, diarize, label](const cck::JobToken &token) {
    return cck::transcribe(path, lang, diarize, label, token);
  });
  if (!outcome) return cck::make_reply({{"error", outcome.error()}});
  const cc::json reply = cck::transcript_reply(*outcome);
  return cck::make_reply(reply);
}

}  // extern "C"

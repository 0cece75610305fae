/*
 * Answers the boundary's speech calls as JSON replies. Each call reads its language from the
 * request, with "sv" when it is absent. Download and transcription hand their work to block_on
 * together with a cancel token and wait for it. A failed Result becomes {"error": its text}.
 */
#include "speech.h"

#include "model_store.h"
#include "request.h"
#include "result.h"
#include "transcriber.h"

namespace cck::speech {

namespace {

std::string request_lang(const cc::json &request) { return string_key(request, "lang").value_or("sv"); }

}  // namespace

cc::json podtext(const cc::json &) {
  return {{"available", false}, {"titles", cc::json::array()}, {"description", ""}};
}

cc::json status(const cc::json &request) {
  const ModelRow &row = model_row(request_lang(request));
  return {{"cached", is_cached(row)}, {"sizeMb", row.size_mb}, {"aiAvailable", false}};
}

cc::json download(const cc::json &request, CCProgress progress) {
  const std::string lang = request_lang(request);
  // The lambda takes copies of lang and the progress callback, so it owns what it uses while
  // block_on runs it. The model path ensure_model returns is dropped: only success or the failure
  // travels back.
  const cc::Status done = block_on<cc::Status>([lang, progress](const cc::CancelToken &token) -> cc::Status {
    auto model = ensure_model(lang, token, [progress](double fraction) {
      // A null progress callback is allowed, and fractions are narrowed to float for the C
      // callback.
      if (progress) progress(static_cast<float>(fraction));
    });
    if (!model) return model.failure();
    return {};
  });
  if (!done) return {{"error", done.error()}};
  return {{"ok", true}};
}

cc::json models_bytes() { return {{"bytes", cck::models_bytes()}}; }

cc::json models_remove() { return {{"ok", remove_models()}}; }

cc::json shared_group_dir() { return cc::json::object(); }

cc::json transcribe(const cc::json &request) {
  const auto path = string_key(request, "path");
  if (!path) return {{"error", "no path"}};
  const std::string lang = request_lang(request);
  // Diarization is on unless the request sends false. A non-boolean value counts as absent, so it
  // also leaves diarization on.
  const bool diarize = bool_key(request, "diarize").value_or(true);
  const std::string label = string_key(request, "speakerLabel").value_or("Talare");
  using Outcome = cc::Result<Transcript>;
  const Outcome outcome = block_on<Outcome>([path = *path, lang, diarize, label](const cc::CancelToken &token) {
    return cck::transcribe(path, lang, diarize, label, token);
  });
  if (!outcome) return {{"error", outcome.error()}};
  return transcript_reply(*outcome);
}

}  // namespace cck::speech

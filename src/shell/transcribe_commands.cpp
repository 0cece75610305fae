// The speech commands: model status, download, cancel and removal, and the transcription export. The registry
// runs stt_status, stt_download, transcribe_export and clear_transcription_models on the worker pool (the removal
// may walk large folders) and stt_cancel on the main loop.
#include "shell/commands.h"

#include "cckit.h"
#include "transcribe/transcribe.h"

using shell::App;
using shell::Outcome;

namespace transcribe {

namespace {

Emit emitter(App &app) {
  return [&app](const std::string &event, const cc::json &payload) { app.emit(event, payload); };
}

}  // namespace

Outcome stt_status(App &, const std::string &lang) { return Outcome(stt_status_record(bridge_status(lang))); }

Outcome stt_download(App &app, const std::string &lang) {
  set_progress_app(emitter(app));
  return shell::answer(download(lang));
}

Outcome stt_cancel(App &) {
  cck_cancel_job();
  return nullptr;
}

Outcome transcribe_export(App &app, const ExportArgs &args) {
  set_progress_app(emitter(app));
  return shell::answer(run_export(args, native_library()));
}

Outcome clear_transcription_models(App &) {
  return shell::answer(remove_models());
}

}  // namespace transcribe

// The speech commands: model status, download, cancel and removal, and the transcription export. The registry
// runs stt_status, stt_download, transcribe_export and clear_transcription_models on the worker pool (the removal
// may walk large folders) and stt_cancel on the main loop.
#include "shell/commands.h"

#include "transcribe/transcribe.h"

namespace shell {

namespace {

transcribe::Emit emitter(App &app) {
  return [&app](const std::string &event, const cc::json &payload) { app.emit(event, payload); };
}

}  // namespace

Outcome stt_status(App &, const std::string &lang) {
  return Outcome(transcribe::stt_status_record(transcribe::bridge_status(lang)));
}

Outcome stt_download(App &app, const std::string &lang, const cc::CancelToken &job) {
  transcribe::set_progress_app(emitter(app));
  return answer(transcribe::download(lang, job));
}

Outcome stt_cancel(App &) {
  transcribe::cancel();
  return nullptr;
}

Outcome transcribe_export(App &app, const transcribe::ExportRequest &args, const cc::CancelToken &job) {
  transcribe::set_progress_app(emitter(app));
  return answer(transcribe::run_export(args, transcribe::native_library(), job));
}

Outcome clear_transcription_models(App &) { return answer(transcribe::remove_models()); }

}  // namespace shell

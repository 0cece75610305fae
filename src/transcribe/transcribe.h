// Transcription and episode text on the program's side: requests to libCCKit's speech functions, the model
// status, download and removal, and the transcription export that writes the transcript and episode-info files.
//
// Process-wide state: PROGRESS_APP — where "stt-progress" events go: the emitter of the latest download or export
// command, behind its own mutex (the library calls dl_progress on a thread of its own); the speech slot (jobs()):
// a download or export takes its ticket when its request arrives, and cancel() cancels every ticket taken so far.
#pragma once

#include "cancel.h"
#include "json.h"
#include "result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace transcribe {

using Emit = std::function<void(const std::string &event, const cc::json &payload)>;

// A request for a cck_ function: compact JSON with a NUL terminator; text that would hold a NUL byte goes as "".
std::unique_ptr<char[]> creq(const cc::json &value);

// PROGRESS_APP: replaced by each download or export command before its work starts; never emptied.
void set_progress_app(Emit emit);
// Emits "stt-progress" through PROGRESS_APP when it holds an emitter; failures are ignored.
void emit_progress(const cc::json &payload);
// The download's progress callback (any thread): {"stage":"downloading","frac": fraction}.
void dl_progress(float fraction);

// The slot of speech jobs (downloads and exports): the commands take a job's ticket when its request arrives.
cc::JobSlot &jobs();
// The stop button: cancels every speech job asked for so far, and the one in the library's slot. A job that has
// not reached the library yet never starts its next library call; one whose call the library had not registered
// yet when the cancel came gets the cancel again until that call returns.
void cancel();

// Runs one blocking library call of `job`: none, without calling, when the job is already cancelled, and none when
// it is cancelled before the call returns (whatever the library answered then does not count).
std::optional<cc::json> call_for(const cc::CancelToken &job, const std::function<cc::json()> &call);

// The parsed reply of cck_stt_status for the language.
cc::json bridge_status(const std::string &lang);
// The SttStatus record {cached, sizeMb, aiAvailable} read leniently from a status reply.
cc::json stt_status_record(const cc::json &reply);
// Downloads the language's model, progress through dl_progress; "err.sttDownload" on failure or when `job` is
// cancelled.
cc::Status download(const std::string &lang, const cc::CancelToken &job = {});
// Removes every downloaded speech model; "err.saveFailed" when the library says it did not.
cc::Status remove_models();

// A recognised stretch of one track: start and end in seconds, the text, the speaker number the library gave.
struct Segment {
  double start = 0, end = 0;
  std::string text;
  std::optional<int64_t> speaker;
};

// Items [start, end, text, speaker?] of a reply's "segments"; anything else is skipped.
std::vector<Segment> parse_segments(const cc::json &value);

// The library's transcription and episode-text calls, replaceable in tests.
struct Native {
  std::function<cc::json(const cc::json &request)> transcribe;
  std::function<cc::json(const cc::json &request)> podtext;
};
Native native_library();

// cck_transcribe with {"path","lang","diarize","speakerLabel"}; an "error" string in the reply is written to
// standard error and answers "err.sttFailed", as does a cancel of `job`.
cc::Result<cc::json> run_whisper(const Native &native, const std::string &path, const std::string &lang,
                                 bool diarize, const std::string &speaker_label, const cc::CancelToken &job = {});

struct ExportRequest {
  std::string audio_path, lang, episode, speaker_label;
  std::optional<std::string> mic_path, remote_path;
  std::optional<double> mic_start_ms, remote_start_ms, trim_start, trim_end;
  std::optional<std::string> host_label, guest_label;
  bool local_text = true;
};

// The transcript of a call: the two tracks' kept segments in time order (the microphone first on ties), one
// paragraph per run of one track headed by its name, paragraphs separated by an empty line.
std::string merge_call_tracks(const std::vector<Segment> &mic, double mic_offset, const std::vector<Segment> &remote,
                              double remote_offset, const std::string &host, const std::string &guest);

// The episode-info file's text: title, title ideas and description with Swedish or English headings.
std::string podinfo_text(const std::string &episode, const std::string &lang, const std::vector<std::string> &titles,
                         const std::string &description);

// The whole export: transcribes, asks for episode text when wanted, writes the files and answers PodExport
// {transcriptPath, podinfoPath, transcript, titles, description, aiAvailable, speakers}. A cancel of `job` before
// the last track is recognised answers "err.sttFailed"; after that it only drops the episode text.
cc::Result<cc::json> run_export(const ExportRequest &request, const Native &native, const cc::CancelToken &job = {});

}  // namespace transcribe
